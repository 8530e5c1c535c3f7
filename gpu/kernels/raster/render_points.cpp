// Host side of the point renderer: the checks, the thread's render pipeline, the render target
// cleared to the background, the 32-byte uniform record mapping data to clip space, one draw call of
// all points, and the read-back of the texture.
//
// Clip space runs from -1 to 1 over [x_min, x_max] and [y_min, y_max] (y_max at the top row), so a
// point lands at the CPU rasteriser's pixel position; its sprite is point_size + 1 pixels wide and
// the fragment function covers the same disc as the CPU, with the same edge.
#include "gpu/kernels/raster/render_points.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/checked.hpp"
#include "gpu/kernels/raster/render_points_shader.hpp"

namespace tessaloom_gpu::kernels::raster {

using tessaloom_core::Error;
namespace checked = tessaloom_core::checked;
namespace raster_core = tessaloom_core::raster;

namespace {

constexpr const char* kVertex = "point_vertex";

// The last render pipeline built on this thread, and the context it was built for.
struct ThreadPipeline {
  std::uint64_t context = 0;  // MetalContext::identity; 0 for none
  std::shared_ptr<metal::RenderPipelineState> pipeline;
};
thread_local ThreadPipeline PIPELINE;

Result<std::shared_ptr<metal::RenderPipelineState>> build_pipeline(metal::Device& device) {
  auto library = device.new_library_with_source(kPointSource, std::nullopt);
  if (auto* message = std::get_if<std::string>(&library)) return Error::kernel(kVertex, std::move(*message));
  metal::RenderPipelineDescriptor descriptor;
  for (auto [name, slot] : {std::pair{"point_vertex", &descriptor.vertex_function},
                            std::pair{"point_fragment", &descriptor.fragment_function}}) {
    *slot = std::get<0>(library)->function(name);
    if (!*slot) return Error::kernel(kVertex, std::string("Function '") + name + "' does not exist");
  }
  descriptor.blending_enabled = true;
  descriptor.source_rgb = metal::BlendFactor::SourceAlpha;
  descriptor.destination_rgb = metal::BlendFactor::OneMinusSourceAlpha;
  descriptor.source_alpha = metal::BlendFactor::One;
  descriptor.destination_alpha = metal::BlendFactor::OneMinusSourceAlpha;
  auto pipeline = device.new_render_pipeline_state(descriptor);
  if (auto* message = std::get_if<std::string>(&pipeline)) return Error::kernel(kVertex, std::move(*message));
  return std::get<0>(std::move(pipeline));
}

Result<std::shared_ptr<metal::RenderPipelineState>> thread_pipeline(context::MetalContext& context) {
  if (PIPELINE.pipeline && PIPELINE.context == context.identity()) return PIPELINE.pipeline;
  TL_TRY_ASSIGN(auto pipeline, build_pipeline(context.device()));
  PIPELINE = ThreadPipeline{context.identity(), pipeline};
  return pipeline;
}

// The record the shader reads as Uniforms: 32 bytes, the last 12 zero.
struct Uniforms {
  float scale[2];
  float offset[2];
  float point_size;
  float pad[3];
};
static_assert(sizeof(Uniforms) == 32);

// A data range as the mapping uses it: at least 1e-12, a NaN range being 1e-12.
float usable_range(float low, float high) {
  const float range = high - low;
  return std::isnan(range) ? 1e-12f : std::max(range, 1e-12f);
}

Uniforms uniforms_of(const RenderParams& params) {
  const float range_x = usable_range(params.x_min, params.x_max);
  const float range_y = usable_range(params.y_min, params.y_max);
  Uniforms u{};
  u.scale[0] = 2.0f / range_x;
  u.scale[1] = 2.0f / range_y;
  u.offset[0] = -1.0f - (params.x_min + params.x_min) / range_x;
  u.offset[1] = -1.0f - (params.y_min + params.y_min) / range_y;
  u.point_size = std::isnan(params.point_size) ? 1.0f : std::max(params.point_size, 1.0f);
  return u;
}

template <class T>
Result<std::shared_ptr<metal::Buffer>> padded_buffer(metal::Device& device, std::span<const T> values,
                                                     std::size_t at_least) {
  // The buffer comes zero-filled, so only the values are copied and the padding stays zero.
  TL_TRY_ASSIGN(auto buffer, context::new_buffer(device, kVertex, std::max(values.size(), at_least) * sizeof(T)));
  if (!values.empty()) std::memcpy(buffer->contents(), values.data(), values.size_bytes());
  return buffer;
}

}  // namespace

Result<std::vector<std::uint8_t>> render_points(context::MetalContext& context, std::span<const float> xy,
                                                std::span<const std::uint32_t> rgba, const RenderParams& params) {
  TL_TRY(raster_core::check_render_inputs(xy.size(), rgba.size(), params));
  const std::size_t n = xy.size() / 2;
  const std::size_t bytes = checked::alloc_size(checked::alloc_size(params.width, params.height), 4);
  TL_TRY_ASSIGN(auto pipeline, thread_pipeline(context));

  metal::Device& device = context.device();
  auto target = device.new_render_target(params.width, params.height);
  if (!target) {
    return Error::kernel(kVertex, "could not create a render target of " + std::to_string(params.width) + " x " +
                                      std::to_string(params.height) + " pixels");
  }
  metal::RenderPassDescriptor pass;
  pass.target = target;
  for (int c = 0; c < 4; ++c)
    pass.clear_colour[c] = static_cast<double>((params.background >> (24 - 8 * c)) & 0xFFu) / 255.0;

  const Uniforms uniforms = uniforms_of(params);
  TL_TRY_ASSIGN(auto points, padded_buffer(device, xy, 2));
  TL_TRY_ASSIGN(auto colours, padded_buffer(device, rgba, 1));

  auto commands = context.queue().command_buffer();
  auto encoder = commands->render_command_encoder(pass);
  encoder->set_pipeline(std::move(pipeline));
  encoder->set_vertex_buffer(points, 0, 0);
  encoder->set_vertex_buffer(colours, 0, 1);
  encoder->set_vertex_bytes(&uniforms, sizeof(uniforms), 2);
  encoder->set_fragment_bytes(&uniforms, sizeof(uniforms), 2);
  if (n > 0) encoder->draw_points(0, n);
  encoder->end_encoding();
  TL_TRY(context::commit_and_wait(*commands, kVertex, "render"));
  std::vector<std::uint8_t> image(bytes, 0);
  target->get_bytes(image.data(), checked::alloc_size(params.width, 4));
  return image;
}

}  // namespace tessaloom_gpu::kernels::raster
