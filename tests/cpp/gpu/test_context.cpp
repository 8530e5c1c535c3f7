// The Metal context's pipeline cache, and the software device's lanes, on the software device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/context.hpp"
#include "tests/cpp/gpu/gpu_test_support.hpp"
#include "tests/cpp/gpu/test_shaders.hpp"

namespace metal = tessaloom_gpu::metal;
using gpu_test::SoftwareContext;
using tessaloom_gpu::context::MetalContext;

// The inner block ends the unset variable's scope before the second check sets it to "cpu", so
// each of the two refusals is tested under its own environment.
TEST(MetalContext, RefusedWithoutADeviceOrWhenTurnedOff) {
  {
    const gpu_test::ScopedEnvironment unset("TESSALOOM_DEVICE", std::nullopt);
    auto context = MetalContext::create();
    ASSERT_FALSE(context.ok());
    EXPECT_EQ(context.error().display(), "no Metal device is available on this machine");
  }
  const gpu_test::ScopedEnvironment turned_off("TESSALOOM_DEVICE", "cpu");
  EXPECT_FALSE(MetalContext::create().ok());
}

TEST(MetalContext, PipelineCacheIsKeyedByName) {
  SoftwareContext gpu;
  // The first request compiles the square kernel; its pipeline is what the later same-name request
  // must return.
  auto first = gpu.context->pipeline_with_language("square", gpu_test::kSquareSource, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Same name, different text: the cache answers by name alone, so the text is never compiled and
  // the device still logs one compilation.
  auto second = gpu.context->pipeline_with_language("square", "a different text", std::nullopt);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(gpu.device->compilations().size(), 1u);

  // No compiled shader matches this text, so the device's compile fails and the context prefixes
  // the kernel name to the compiler's message.
  auto broken = gpu.context->pipeline_with_language("broken", "kernel void broken( {", std::nullopt);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display(),
            "Metal kernel broken: program_source: error: no compiled shader has this source text");
  EXPECT_FALSE(gpu.context->pipeline_with_language("broken", "kernel void broken( {", std::nullopt).ok());
  // One compilation for "square", then one for each of the two "broken" requests: 1 + 2 = 3.
  EXPECT_EQ(gpu.device->compilations().size(), 3u);  // a failure is not cached

  // The source does compile, so this error comes from looking up a function the library lacks, not
  // from the compiler.
  auto missing = gpu.context->pipeline_with_language("absent", gpu_test::kSquareSource, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Metal kernel absent: Function 'absent' does not exist");
}

TEST(MetalContext, PipelineCacheOwnsNamesBuiltAtRunTime) {
  SoftwareContext gpu;
  for (int round = 0; round < 2; ++round) {
    // The name is built at run time, so the cache must keep its own copy rather than point into
    // this string, which is overwritten below.
    std::string name = "squ" + std::string("are");
    ASSERT_TRUE(gpu.context->pipeline_with_language(name, gpu_test::kSquareSource, std::nullopt).ok());
    name.assign(name.size(), 'x');  // the caller's text changes once the call returns
  }
  // Both rounds found "square" in the cache even though the first round's string was turned into
  // "xxxxxx" afterwards.
  EXPECT_EQ(gpu.device->compilations().size(), 1u);
  std::string failing = "missing_" + std::to_string(3);
  auto missing = gpu.context->pipeline_with_language(failing, gpu_test::kSquareSource, std::nullopt);
  // The error is read only after the caller's string is overwritten, so its text must hold its own
  // copy of "missing_3".
  failing.assign(failing.size(), 'x');
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Metal kernel missing_3: Function 'missing_3' does not exist");
}

TEST(SoftwareDevice, LanesMeetAtBarriersAndShareSimdGroups) {
  SoftwareContext gpu;
  auto pipeline = gpu.context->pipeline_with_language("lane_probe", gpu_test::kLaneProbeSource, std::nullopt).value();
  // Groups start at threads 0, 48 and 96; within a group lanes 0–31 form one SIMD group and lanes
  // 32–47 the other.
  constexpr std::size_t kThreads = 48, kGrid = 100;  // groups of 48: SIMD groups of 32 and 16; the last group 4
  std::vector<float> input(kGrid);
  for (std::size_t i = 0; i < kGrid; ++i) input[i] = static_cast<float>(i % 7) + 0.25f;
  auto in = gpu.device->new_buffer_with_bytes(input.data(), input.size() * 4);
  // Four floats per thread: the reversed read, the SIMD sum, the next lane's value and the
  // exclusive prefix.
  auto out = gpu.device->new_buffer(kGrid * 4 * 4);
  auto total = gpu.device->new_buffer(4);
  auto commands = gpu.context->queue().command_buffer();
  auto encoder = commands->compute_command_encoder();
  encoder->set_pipeline(pipeline);
  encoder->set_buffer(in, 0, 0);
  encoder->set_buffer(out, 0, 1);
  encoder->set_buffer(total, 0, 2);
  // One float per lane of threadgroup memory at index 0.
  encoder->set_threadgroup_memory_length(kThreads * 4, 0);
  encoder->dispatch_threads(kGrid, kThreads);
  encoder->end_encoding();
  commands->commit();
  commands->wait_until_completed();
  ASSERT_EQ(commands->status(), metal::CommandBufferStatus::Completed);

  const auto result = MetalContext::read(*out, kGrid * 4);
  float expected_total = 0.0f;
  for (std::size_t p = 0; p < kGrid; ++p) {
    // For p = 97: group_start 96, in_group 4, lane 1, simd_start 96, simd_end 100.
    const std::size_t group_start = p / kThreads * kThreads;
    const std::size_t in_group = std::min(kThreads, kGrid - group_start);
    const std::size_t lane = p - group_start;
    const std::size_t simd_start = group_start + lane / 32 * 32;
    const std::size_t simd_end = std::min(simd_start + 32, group_start + in_group);
    float sum = 0.0f, prefix = 0.0f;
    for (std::size_t q = simd_start; q < simd_end; ++q) {
      sum += input[q];
      if (q < p) prefix += input[q];
    }
    // Threads beyond the last group's end are not launched; the reversed read of the group's
    // first lanes then meets memory no lane wrote (all-ones bytes).
    if (group_start + kThreads - 1 - lane < kGrid) {
      EXPECT_EQ(result[p * 4 + 0], input[group_start + kThreads - 1 - lane]) << p;
    }
    EXPECT_FLOAT_EQ(result[p * 4 + 1], sum) << p;
    // The last lane of a SIMD group has no next lane and reads its own value.
    EXPECT_EQ(result[p * 4 + 2], p + 1 < simd_end ? input[p + 1] : input[p]) << p;
    // Exclusive prefix: only lanes before p in the same SIMD group count, so the first lane gets
    // 0.
    EXPECT_FLOAT_EQ(result[p * 4 + 3], prefix) << p;
    expected_total += input[p];
  }
  // The total spans every thread of every group, so it equals the sum of all 100 inputs.
  EXPECT_FLOAT_EQ(MetalContext::read(*total, 1)[0], expected_total);
}
