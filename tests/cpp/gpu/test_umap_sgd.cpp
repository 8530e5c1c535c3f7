#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/context.hpp"
#include "gpu/kernels/umap/umap_sgd.hpp"

namespace metal = tessaloom_gpu::metal;
using tessaloom_gpu::context::MetalContext;
using tessaloom_gpu::kernels::umap_sgd::umap_optimize;
using tessaloom_core::umap::UmapParams;

namespace {

// A device that compiles nothing: the checks before the kernel must decide every case here.
struct SilentDevice : metal::Device {
  std::shared_ptr<metal::CommandQueue> new_command_queue() override { return std::make_shared<metal::CommandQueue>(); }
  metal::Outcome<metal::Library> new_library_with_source(std::string_view,
                                                         std::optional<metal::LanguageVersion>) override {
    return std::string("no compiler");
  }
  metal::Outcome<metal::ComputePipelineState> new_compute_pipeline_state(const metal::Function&) override {
    return std::string("no pipeline");
  }
};

std::string failure(const tessaloom_core::Status& status) { return status ? "" : status.error().display(); }

}  // namespace

TEST(UmapOptimize, HostChecksInOrderBeforeAnyGpuWork) {
  auto context = MetalContext::with_device(std::make_shared<SilentDevice>());
  std::vector<float> layout(12, 1.0f);
  const std::vector<std::uint32_t> head{0, 1}, tail{1, 5}, short_tail{1};
  const std::vector<float> period{1.0f, 2.0f};
  UmapParams params;

  EXPECT_EQ(failure(umap_optimize(*context, layout, 17, head, short_tail, period, params)),
            "expected a row-major layout with 1..=16 columns, got 12 values in 17 columns");
  EXPECT_EQ(failure(umap_optimize(*context, layout, 5, head, short_tail, period, params)),
            "expected a row-major layout with 1..=16 columns, got 12 values in 5 columns");
  EXPECT_EQ(failure(umap_optimize(*context, layout, 2, head, short_tail, period, params)),
            "expected head, tail and epochs_per_sample of equal length, got 2, 1, 2");
  EXPECT_EQ(failure(umap_optimize(*context, layout, 3, head, tail, period, params)),
            "expected edge endpoints below 4, got an endpoint outside the embedding");
  // No edge, or no epoch: nothing to do, the layout untouched.
  EXPECT_TRUE(umap_optimize(*context, layout, 2, {}, {}, {}, params));
  params.n_epochs = 0;
  params.spread = -1.0f;
  EXPECT_TRUE(umap_optimize(*context, layout, 2, head, tail, period, params));
  EXPECT_EQ(layout, std::vector<float>(12, 1.0f));
  params.n_epochs = 3;
  EXPECT_EQ(failure(umap_optimize(*context, layout, 2, head, tail, period, params)),
            "spread must be greater than 0, got -1");
}
