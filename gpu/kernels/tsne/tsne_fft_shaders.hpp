// Metal Shading Language source of the FFT t-SNE iteration, compiled at run time without a
// language version: the attraction and KL passes (one SIMD group per cell), the placement of cells
// in the interpolation grid, the spreading of charges (one threadgroup per box, reduced in a fixed
// order, no atomics), the gather of potentials, the gain-and-momentum update, and a radix-2 FFT of
// the charge fields (rows in threadgroup memory, square transposes between the row passes).
//
// Every dispatch is one-dimensional: kernels over a two-dimensional field decode (column, row)
// from the thread or threadgroup index.
#pragma once

#include <string_view>

namespace tessaloom_gpu::kernels::tsne_fft_gpu {

// The kernels assume 32-lane SIMD groups. The attraction and KL passes give cell group * 8 +
// simd_group to each SIMD group, so their threadgroups hold 8 x 32 = 256 threads. Spread counts
// width / 32 SIMD groups, each owning 36 partial floats: 3 x 3 node pairs times 4 moments (weight,
// w x, w y, w (x^2 + y^2)). fft_rows needs 2n floats of threadgroup memory (real half, then
// imaginary half) and n = 2^log2n, and it never divides by n; fft_unpack applies scale instead.
// transpose_square needs 4 x 33 x 32 floats. Pair 0 carries moments 0 and 1 as real and imaginary
// parts, and pair 1 carries moments 2 and 3.
inline constexpr std::string_view kSource = R"tsne_fft(
#include <metal_stdlib>
using namespace metal;

#define NODES 3
#define ROWS_PER_GROUP 8
#define EPSILON 2.220446049250313e-16f

kernel void tsne_fft_attraction(device const uint* indptr [[buffer(0)]],
                                device const uint* indices [[buffer(1)]],
                                device const float* values [[buffer(2)]],
                                device const float* layout [[buffer(3)]],
                                device float* out [[buffer(4)]],
                                constant float& exaggeration [[buffer(5)]],
                                constant uint& n_cells [[buffer(6)]],
                                uint group [[threadgroup_position_in_grid]],
                                uint simd_group [[simdgroup_index_in_threadgroup]],
                                uint lane [[thread_index_in_simdgroup]]) {
    const uint i = group * ROWS_PER_GROUP + simd_group;
    if (i >= n_cells) {
        return;
    }
    const float xi = layout[2 * i];
    const float yi = layout[2 * i + 1];
    float a0 = 0.0f;
    float a1 = 0.0f;
    for (uint e = indptr[i] + lane; e < indptr[i + 1]; e += 32) {
        const uint j = indices[e];
        const float p = values[e] * exaggeration;
        const float d0 = xi - layout[2 * j];
        const float d1 = yi - layout[2 * j + 1];
        const float w = 1.0f / (1.0f + d0 * d0 + d1 * d1);
        a0 = fma(p * w, d0, a0);
        a1 = fma(p * w, d1, a1);
    }
    a0 = simd_sum(a0);
    a1 = simd_sum(a1);
    if (lane == 0) {
        out[2 * i] = a0;
        out[2 * i + 1] = a1;
    }
}

kernel void tsne_fft_kl(device const uint* indptr [[buffer(0)]],
                        device const uint* indices [[buffer(1)]],
                        device const float* values [[buffer(2)]],
                        device const float* layout [[buffer(3)]],
                        device float* kl_out [[buffer(4)]],
                        constant float& exaggeration [[buffer(5)]],
                        constant float& normaliser [[buffer(6)]],
                        constant uint& n_cells [[buffer(7)]],
                        uint group [[threadgroup_position_in_grid]],
                        uint simd_group [[simdgroup_index_in_threadgroup]],
                        uint lane [[thread_index_in_simdgroup]]) {
    const uint i = group * ROWS_PER_GROUP + simd_group;
    if (i >= n_cells) {
        return;
    }
    const float xi = layout[2 * i];
    const float yi = layout[2 * i + 1];
    float kl = 0.0f;
    for (uint e = indptr[i] + lane; e < indptr[i + 1]; e += 32) {
        const float p = values[e] * exaggeration;
        if (p > 0.0f) {
            const uint j = indices[e];
            const float d0 = xi - layout[2 * j];
            const float d1 = yi - layout[2 * j + 1];
            const float w = 1.0f / (1.0f + d0 * d0 + d1 * d1);
            const float q = max(w / normaliser, EPSILON);
            kl += p * log(max(p, EPSILON) / q);
        }
    }
    kl = simd_sum(kl);
    if (lane == 0) {
        kl_out[i] = kl;
    }
}

kernel void tsne_fft_placement(device const float* layout [[buffer(0)]],
                               device uint* boxes [[buffer(1)]],
                               device float* weights [[buffer(2)]],
                               constant float& lo [[buffer(3)]],
                               constant float& box_width [[buffer(4)]],
                               constant uint& n_boxes [[buffer(5)]],
                               constant float* nodes [[buffer(6)]],
                               constant float* denominators [[buffer(7)]],
                               constant uint& n_cells [[buffer(8)]],
                               uint i [[thread_position_in_grid]]) {
    if (i >= n_cells) {
        return;
    }
    for (uint axis = 0; axis < 2; ++axis) {
        const float v = layout[2 * i + axis];
        const uint b = min(uint(max((v - lo) / box_width, 0.0f)), n_boxes - 1);
        const float fraction = (v - lo - float(b) * box_width) / box_width;
        boxes[2 * i + axis] = b;
        for (uint k = 0; k < NODES; ++k) {
            float weight = 1.0f;
            for (uint m = 0; m < NODES; ++m) {
                if (m != k) {
                    weight *= fraction - nodes[m];
                }
            }
            weights[(2 * i + axis) * NODES + k] = weight / denominators[k];
        }
    }
}

kernel void tsne_fft_spread(device const float* layout [[buffer(0)]],
                            device const float* weights [[buffer(1)]],
                            device const uint* order [[buffer(2)]],
                            device const uint* offsets [[buffer(3)]],
                            device float* charges [[buffer(4)]],
                            constant uint& n_boxes [[buffer(5)]],
                            threadgroup float* partials [[threadgroup(0)]],
                            uint box [[threadgroup_position_in_grid]],
                            uint simd_group [[simdgroup_index_in_threadgroup]],
                            uint lane [[thread_index_in_simdgroup]],
                            uint thread_index [[thread_position_in_threadgroup]],
                            uint width [[threads_per_threadgroup]]) {
    const uint n_nodes = n_boxes * NODES;
    const uint bx = box / n_boxes;
    const uint by = box % n_boxes;
    float acc[36];
    for (uint s = 0; s < 36; ++s) {
        acc[s] = 0.0f;
    }
    for (uint at = offsets[box] + thread_index; at < offsets[box + 1]; at += width) {
        const uint i = order[at];
        const float x = layout[2 * i];
        const float y = layout[2 * i + 1];
        const float q3 = x * x + y * y;
        for (uint a = 0; a < NODES; ++a) {
            for (uint b = 0; b < NODES; ++b) {
                const float w = weights[(2 * i) * NODES + a] * weights[(2 * i + 1) * NODES + b];
                const uint s = (a * NODES + b) * 4;
                acc[s] += w;
                acc[s + 1] = fma(w, x, acc[s + 1]);
                acc[s + 2] = fma(w, y, acc[s + 2]);
                acc[s + 3] = fma(w, q3, acc[s + 3]);
            }
        }
    }
    for (uint s = 0; s < 36; ++s) {
        const float total = simd_sum(acc[s]);
        if (lane == 0) {
            partials[simd_group * 36 + s] = total;
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (thread_index == 0) {
        const uint simd_groups = width / 32;
        for (uint a = 0; a < NODES; ++a) {
            for (uint b = 0; b < NODES; ++b) {
                for (uint c = 0; c < 4; ++c) {
                    const uint s = (a * NODES + b) * 4 + c;
                    float sum = 0.0f;
                    for (uint g = 0; g < simd_groups; ++g) {
                        sum += partials[g * 36 + s];
                    }
                    charges[((bx * NODES + a) * n_nodes + by * NODES + b) * 4 + c] = sum;
                }
            }
        }
    }
}

kernel void tsne_fft_gather(device const float* layout [[buffer(0)]],
                            device const uint* boxes [[buffer(1)]],
                            device const float* weights [[buffer(2)]],
                            device const float* potentials [[buffer(3)]],
                            device float* phi_out [[buffer(4)]],
                            device float* zterm [[buffer(5)]],
                            constant uint& n_nodes [[buffer(6)]],
                            constant uint& n_cells [[buffer(7)]],
                            uint i [[thread_position_in_grid]]) {
    if (i >= n_cells) {
        return;
    }
    const uint bx = boxes[2 * i];
    const uint by = boxes[2 * i + 1];
    float phi[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (uint a = 0; a < NODES; ++a) {
        for (uint b = 0; b < NODES; ++b) {
            const float w = weights[(2 * i) * NODES + a] * weights[(2 * i + 1) * NODES + b];
            const uint node = ((bx * NODES + a) * n_nodes + by * NODES + b) * 4;
            for (uint k = 0; k < 4; ++k) {
                phi[k] = fma(w, potentials[node + k], phi[k]);
            }
        }
    }
    const float x = layout[2 * i];
    const float y = layout[2 * i + 1];
    for (uint k = 0; k < 4; ++k) {
        phi_out[4 * i + k] = phi[k];
    }
    zterm[i] = (1.0f + x * x + y * y) * phi[0] - 2.0f * (x * phi[1] + y * phi[2]) + phi[3];
}

kernel void tsne_fft_update(device float* layout [[buffer(0)]],
                            device float* step [[buffer(1)]],
                            device float* gains [[buffer(2)]],
                            device const float* attraction [[buffer(3)]],
                            device const float* phi [[buffer(4)]],
                            device float* norm_out [[buffer(5)]],
                            constant float& normaliser [[buffer(6)]],
                            constant float& momentum [[buffer(7)]],
                            constant float& learning_rate [[buffer(8)]],
                            constant float& min_gain [[buffer(9)]],
                            constant uint& n_cells [[buffer(10)]],
                            uint i [[thread_position_in_grid]]) {
    if (i >= n_cells) {
        return;
    }
    const float x = layout[2 * i];
    const float y = layout[2 * i + 1];
    const float rep[2] = {(x * phi[4 * i] - phi[4 * i + 1]) / normaliser,
                          (y * phi[4 * i] - phi[4 * i + 2]) / normaliser};
    float norm = 0.0f;
    for (uint axis = 0; axis < 2; ++axis) {
        const uint k = 2 * i + axis;
        const float g = 4.0f * (attraction[k] - rep[axis]);
        const bool overshooting = step[k] * g < 0.0f;
        float gain = overshooting ? gains[k] + 0.2f : gains[k] * 0.8f;
        gain = max(gain, min_gain);
        gains[k] = gain;
        const float scaled = g * gain;
        const float u = momentum * step[k] - learning_rate * scaled;
        step[k] = u;
        layout[k] += u;
        norm = fma(scaled, scaled, norm);
    }
    norm_out[i] = norm;
}

kernel void fft_rows(device float* re [[buffer(0)]],
                     device float* im [[buffer(1)]],
                     device const float* twiddle_re [[buffer(2)]],
                     device const float* twiddle_im [[buffer(3)]],
                     constant uint& n [[buffer(4)]],
                     constant uint& log2n [[buffer(5)]],
                     constant uint& inverse [[buffer(6)]],
                     threadgroup float* shared [[threadgroup(0)]],
                     uint row [[threadgroup_position_in_grid]],
                     uint thread_index [[thread_position_in_threadgroup]],
                     uint width [[threads_per_threadgroup]]) {
    device float* r = re + row * n;
    device float* i = im + row * n;
    for (uint k = thread_index; k < n; k += width) {
        const uint at = reverse_bits(k) >> (32 - log2n);
        shared[at] = r[k];
        shared[n + at] = i[k];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    const float sign = inverse != 0 ? -1.0f : 1.0f;
    for (uint len = 2; len <= n; len <<= 1) {
        const uint span = len / 2;
        const uint stride = n / len;
        for (uint b = thread_index; b < n / 2; b += width) {
            const uint group = b / span;
            const uint k = b - group * span;
            const uint idx = group * len + k;
            const float wr = twiddle_re[k * stride];
            const float wi = sign * twiddle_im[k * stride];
            const float ur = shared[idx];
            const float ui = shared[n + idx];
            const float xr = shared[idx + span];
            const float xi = shared[n + idx + span];
            const float vr = xr * wr - xi * wi;
            const float vi = xr * wi + xi * wr;
            shared[idx] = ur + vr;
            shared[n + idx] = ui + vi;
            shared[idx + span] = ur - vr;
            shared[n + idx + span] = ui - vi;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    for (uint k = thread_index; k < n; k += width) {
        r[k] = shared[k];
        i[k] = shared[n + k];
    }
}

// Threadgroup g handles tile (column g % tiles, row g / tiles); its 256 threads are 32 columns by
// 8 rows.
kernel void transpose_square(device float* re [[buffer(0)]],
                             device float* im [[buffer(1)]],
                             constant uint& n [[buffer(2)]],
                             threadgroup float* shared [[threadgroup(0)]],
                             uint group [[threadgroup_position_in_grid]],
                             uint thread_index [[thread_position_in_threadgroup]]) {
    const uint tiles = (n + 31) / 32;
    const uint tile_column = group % tiles;
    const uint tile_row = group / tiles;
    if (tile_row < tile_column) {
        return;
    }
    const uint tx = thread_index % 32;
    const uint ty = thread_index / 32;
    const uint x0 = tile_column * 32;
    const uint y0 = tile_row * 32;
    threadgroup float* a_re = shared;
    threadgroup float* a_im = shared + 33 * 32;
    threadgroup float* b_re = shared + 2 * 33 * 32;
    threadgroup float* b_im = shared + 3 * 33 * 32;
    for (uint j = ty; j < 32; j += 8) {
        const bool a_inside = y0 + j < n && x0 + tx < n;
        const bool b_inside = x0 + j < n && y0 + tx < n;
        a_re[j * 33 + tx] = a_inside ? re[(y0 + j) * n + x0 + tx] : 0.0f;
        a_im[j * 33 + tx] = a_inside ? im[(y0 + j) * n + x0 + tx] : 0.0f;
        b_re[j * 33 + tx] = b_inside ? re[(x0 + j) * n + y0 + tx] : 0.0f;
        b_im[j * 33 + tx] = b_inside ? im[(x0 + j) * n + y0 + tx] : 0.0f;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint j = ty; j < 32; j += 8) {
        if (x0 + j < n && y0 + tx < n) {
            re[(x0 + j) * n + y0 + tx] = a_re[tx * 33 + j];
            im[(x0 + j) * n + y0 + tx] = a_im[tx * 33 + j];
        }
        if (tile_row != tile_column && y0 + j < n && x0 + tx < n) {
            re[(y0 + j) * n + x0 + tx] = b_re[tx * 33 + j];
            im[(y0 + j) * n + x0 + tx] = b_im[tx * 33 + j];
        }
    }
}

// Thread t handles element (column t % size, row t / size).
kernel void fft_pack(device const float* charges [[buffer(0)]],
                     device float* re [[buffer(1)]],
                     device float* im [[buffer(2)]],
                     constant uint& n_nodes [[buffer(3)]],
                     constant uint& size [[buffer(4)]],
                     constant uint& pair [[buffer(5)]],
                     uint position [[thread_position_in_grid]]) {
    const uint px = position % size;
    const uint py = position / size;
    if (py >= size) {
        return;
    }
    const uint at = py * size + px;
    if (px < n_nodes && py < n_nodes) {
        const uint node = (py * n_nodes + px) * 4 + 2 * pair;
        re[at] = charges[node];
        im[at] = charges[node + 1];
    } else {
        re[at] = 0.0f;
        im[at] = 0.0f;
    }
}

kernel void fft_multiply(device float* re [[buffer(0)]],
                         device float* im [[buffer(1)]],
                         device const float* kernel_re [[buffer(2)]],
                         constant uint& count [[buffer(3)]],
                         uint i [[thread_position_in_grid]]) {
    if (i >= count) {
        return;
    }
    re[i] *= kernel_re[i];
    im[i] *= kernel_re[i];
}

// Thread t handles node (column t % n_nodes, row t / n_nodes).
kernel void fft_unpack(device const float* re [[buffer(0)]],
                       device const float* im [[buffer(1)]],
                       device float* potentials [[buffer(2)]],
                       constant uint& n_nodes [[buffer(3)]],
                       constant uint& size [[buffer(4)]],
                       constant uint& pair [[buffer(5)]],
                       constant float& scale [[buffer(6)]],
                       uint position [[thread_position_in_grid]]) {
    const uint px = position % n_nodes;
    const uint py = position / n_nodes;
    if (py >= n_nodes) {
        return;
    }
    const uint node = (py * n_nodes + px) * 4 + 2 * pair;
    potentials[node] = re[py * size + px] * scale;
    potentials[node + 1] = im[py * size + px] * scale;
}
)tsne_fft";

}  // namespace tessaloom_gpu::kernels::tsne_fft_gpu
