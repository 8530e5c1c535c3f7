#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/context.hpp"

namespace metal = tessaloom_gpu::metal;
using tessaloom_gpu::context::MetalContext;

namespace {

// A device that "compiles" sources by looking up kernel names written as "kernel <name>;" and fails
// on the text "syntax error".
struct FakeFunction : metal::Function {};
struct FakePipeline : metal::ComputePipelineState {
  explicit FakePipeline(std::string s) : source(std::move(s)) {}
  std::string source;
};
struct FakeLibrary : metal::Library {
  std::string source;
  std::shared_ptr<metal::Function> function(std::string_view name) override {
    if (source.find("kernel " + std::string(name) + ";") == std::string::npos) return nullptr;
    return std::make_shared<FakeFunction>();
  }
};
struct FakeDevice : metal::Device {
  int compilations = 0;
  std::string last_source;
  std::shared_ptr<metal::CommandQueue> new_command_queue() override { return std::make_shared<metal::CommandQueue>(); }
  metal::Outcome<metal::Library> new_library_with_source(std::string_view source,
                                                         std::optional<metal::LanguageVersion>) override {
    ++compilations;
    if (source.find("syntax error") != std::string_view::npos) return std::string("program_source:1: error: bad");
    auto library = std::make_shared<FakeLibrary>();
    library->source = std::string(source);
    last_source = library->source;
    return library;
  }
  metal::Outcome<metal::ComputePipelineState> new_compute_pipeline_state(const metal::Function&) override {
    return std::make_shared<FakePipeline>(last_source);
  }
};

}  // namespace

TEST(MetalContext, RefusedWithoutADeviceOrWhenTurnedOff) {
  ::unsetenv("TESSALOOM_DEVICE");
  auto context = MetalContext::create();
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().display(), "no Metal device is available on this machine");
  ::setenv("TESSALOOM_DEVICE", "cpu", 1);
  EXPECT_FALSE(MetalContext::create().ok());
  ::unsetenv("TESSALOOM_DEVICE");
}

TEST(MetalContext, PipelineCacheIsKeyedByName) {
  auto device = std::make_shared<FakeDevice>();
  auto context = MetalContext::with_device(device);
  auto first = context->pipeline_with_language("square", "kernel square; // v1", std::nullopt);
  ASSERT_TRUE(first.ok());
  auto second = context->pipeline_with_language("square", "kernel square; // v2", std::nullopt);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(device->compilations, 1);

  auto broken = context->pipeline_with_language("broken", "syntax error", std::nullopt);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display(), "Metal kernel broken: program_source:1: error: bad");
  EXPECT_FALSE(context->pipeline_with_language("broken", "syntax error", std::nullopt).ok());
  EXPECT_EQ(device->compilations, 3);  // a failure is not cached

  auto missing = context->pipeline_with_language("absent", "kernel other;", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Metal kernel absent: Function 'absent' does not exist");
}

TEST(MetalContext, PipelineCacheOwnsNamesBuiltAtRunTime) {
  auto device = std::make_shared<FakeDevice>();
  auto context = MetalContext::with_device(device);
  for (int round = 0; round < 2; ++round) {
    std::string name = "knn_tiled_d" + std::to_string(8) + "_k" + std::to_string(5);
    ASSERT_TRUE(context->pipeline_with_language(name, "kernel knn_tiled_d8_k5;", std::nullopt).ok());
    name.assign(name.size(), 'x');  // the caller's text changes once the call returns
  }
  EXPECT_EQ(device->compilations, 1);
  std::string failing = "missing_" + std::to_string(3);
  auto missing = context->pipeline_with_language(failing, "kernel other;", std::nullopt);
  failing.assign(failing.size(), 'x');
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Metal kernel missing_3: Function 'missing_3' does not exist");
}
