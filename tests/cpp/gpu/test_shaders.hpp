// Shaders of the software device's own tests: a kernel for the pipeline cache, and one that uses a
// threadgroup barrier, SIMD-group operations and relaxed atomic adds.
#pragma once

#include <string_view>

namespace gpu_test {

inline constexpr std::string_view kSquareSource = R"test_square(
#include <metal_stdlib>
using namespace metal;

kernel void square(device float* values [[buffer(0)]], uint position [[thread_position_in_grid]]) {
    values[position] = values[position] * values[position];
}
)test_square";

inline constexpr std::string_view kLaneProbeSource = R"test_lane_probe(
#include <metal_stdlib>
using namespace metal;

kernel void lane_probe(device const float* input [[buffer(0)]],
                       device float* out [[buffer(1)]],
                       device atomic_float* total [[buffer(2)]],
                       threadgroup float* shared [[threadgroup(0)]],
                       uint lane [[thread_position_in_threadgroup]],
                       uint tile [[threads_per_threadgroup]],
                       uint position [[thread_position_in_grid]]) {
    const float value = input[position];
    shared[lane] = value;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    out[position * 4 + 0] = shared[tile - 1 - lane];
    out[position * 4 + 1] = simd_sum(value);
    out[position * 4 + 2] = simd_shuffle_down(value, 1);
    out[position * 4 + 3] = simd_prefix_exclusive_sum(value);
    atomic_fetch_add_explicit(total, value, memory_order_relaxed);
}
)test_lane_probe";

}  // namespace gpu_test
