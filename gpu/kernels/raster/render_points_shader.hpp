// Metal Shading Language source of the point renderer, compiled at run time: the vertex function
// places each point as a sprite one pixel wider than its disc, the fragment function covers the
// disc with an anti-aliased edge one pixel wide, and the pipeline's blending composites the
// fragments over the target in draw order.
#pragma once

#include <string_view>

namespace tessaloom_gpu::kernels::raster {

inline constexpr std::string_view kPointSource = R"point_render(
#include <metal_stdlib>
using namespace metal;

// 32 bytes, as the host binds them: only scale, offset and point_size are read.
struct Uniforms {
    float2 scale;
    float2 offset;
    float point_size;
    float pad[3];
};

struct PointOut {
    float4 position [[position]];
    float size [[point_size]];
    float4 colour;
};

vertex PointOut point_vertex(uint id [[vertex_id]],
                             const device float2* xy [[buffer(0)]],
                             const device uint* rgba [[buffer(1)]],
                             constant Uniforms& uniforms [[buffer(2)]]) {
    const float2 p = xy[id];
    PointOut out;
    out.position = float4(p * uniforms.scale + uniforms.offset, 0.0f, 1.0f);
    // The disc's outer edge (radius r + 0.5) just fits the sprite.
    out.size = uniforms.point_size + 1.0f;
    const uint c = rgba[id];
    out.colour = float4(float((c >> 24) & 0xFFu), float((c >> 16) & 0xFFu), float((c >> 8) & 0xFFu),
                        float(c & 0xFFu)) / 255.0f;
    if (!isfinite(p.x) || !isfinite(p.y)) {
        out.position = float4(2.0f, 2.0f, 0.0f, 1.0f);  // outside the clip volume: not drawn
    }
    return out;
}

fragment float4 point_fragment(PointOut point [[stage_in]],
                               float2 point_coord [[point_coord]],
                               constant Uniforms& uniforms [[buffer(2)]]) {
    const float r = max(uniforms.point_size * 0.5f, 0.5f);
    const float d = length((point_coord - 0.5f) * (uniforms.point_size + 1.0f));
    const float cover = clamp(r + 0.5f - d, 0.0f, 1.0f);
    const float a = cover * point.colour.w;
    if (a <= 0.0f) {
        discard_fragment();
    }
    return float4(point.colour.x, point.colour.y, point.colour.z, a);
}
)point_render";

}  // namespace tessaloom_gpu::kernels::raster
