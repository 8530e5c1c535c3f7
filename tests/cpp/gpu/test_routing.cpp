// The routes between the CPU and the own kernels, with a software-device context or a refused one:
// which side runs, the fallbacks without a context, and that a failed dispatch is returned.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/neighbors/connectivities.hpp"
#include "core/neighbors/exact_knn.hpp"
#include "core/tsne/tsne.hpp"
#include "core/umap/layout_problem.hpp"
#include "gpu/routing.hpp"
#include "tests/cpp/gpu/gpu_test_support.hpp"

namespace core = tessaloom_core;
namespace routing = tessaloom_gpu::routing;
using core::Array2;
using core::tensor::Device;
using gpu_test::failure;
using gpu_test::GivenContext;
using gpu_test::random_points;
using gpu_test::SoftwareContext;

namespace {

// Copies the flat contents into a vector so that EXPECT_EQ compares element by element and prints
// the difference.
template <class T>
std::vector<T> values(const Array2<T>& array) {
  return {array.flat().begin(), array.flat().end()};
}

core::tsne::TsneParams fft_params() {
  core::tsne::TsneParams params;
  params.method = core::tsne::TsneMethod::Fft;
  params.perplexity = 5.0f;
  // Five iterations keep each layout run short.
  params.n_iterations = 5;
  return params;
}

// The t-SNE engine dispatches 256 threads per threadgroup.
SoftwareContext wide_context() {
  tessaloom_software::SoftwareDeviceParams params;
  // 256 threads per group, above the 64 a default software device allows; the t-SNE engine refuses
  // narrower groups.
  params.max_threads_per_threadgroup = 256;
  return SoftwareContext(params);
}

}  // namespace

TEST(Routing, KnnReadsInPlaceOnlyOnAMetalDeviceWithinTheTiledLimitsWithAContext) {
  SoftwareContext gpu;
  const Device metal = gpu_test::metal_tensor_device();
  // One routing condition per field, plus the expected outcome, `in_place`.
  struct Case {
    bool on_metal;
    std::size_t dimensions;
    std::size_t k;
    bool with_context;
    bool in_place;
  };
  // The first case sits at the tiled limits (128 dimensions, k 64). Each later case breaks exactly
  // one condition: 129 dimensions, k 65, no context, or the CPU device.
  for (const Case c :
       {Case{true, 128, 64, true, true}, Case{true, 129, 64, true, false}, Case{true, 128, 65, true, false},
        Case{true, 3, 5, false, false}, Case{false, 3, 5, true, false}}) {
    GivenContext source(c.with_context ? gpu.context.get() : nullptr);
    const auto route = routing::knn_in_place(c.on_metal ? metal : Device::cpu(), c.dimensions, c.k, source);
    EXPECT_EQ(route.has_value(), c.in_place) << c.dimensions << " dimensions, k " << c.k;
  }

  const Array2<float> points = random_points(40, 3, 1);
  GivenContext source(gpu.context.get());
  const auto in_place = routing::knn_in_place(metal, 3, 15, source);
  ASSERT_TRUE(in_place);
  // The route accepts k 15 at setup, but run still checks the k it is given; k 0 is refused with
  // the tiled kernel's range message.
  EXPECT_EQ(failure(in_place->run(points.view(), 0)), "k must be between 1 and 64 for the tiled kernel, got 0");
  ASSERT_TRUE(in_place->run(points.view(), 15));
  // The dispatched pipeline's name carries the dimension count and k, here 3 and 15.
  EXPECT_EQ(gpu.device->dispatches().back().pipeline, "knn_tiled_d3_k15");
}

TEST(Routing, KnnTakesTheOwnKernelsWithAContextAndTheDevicesEngineWithout) {
  const Array2<float> points = random_points(40, 3, 2);
  const Device metal = gpu_test::metal_tensor_device();
  SoftwareContext gpu;
  GivenContext with_context(gpu.context.get());
  ASSERT_TRUE(routing::knn(points, 15, metal, with_context));
  // With a context the search on the Metal device is a single dispatch of the own kernel.
  EXPECT_EQ(gpu.device->dispatches().size(), 1u);

  // Without a context the tensor engine runs on the Metal device (which this platform's tensor layer
  // cannot hold tensors on), and the CPU device never asks for a context.
  GivenContext refused(nullptr);
  // With the context refused, the result is exactly what the core neighbour search returns for the
  // Metal device, error text included.
  EXPECT_EQ(failure(routing::knn(points, 15, metal, refused)), failure(core::neighbors::knn(points.view(), 15, metal)));
  GivenContext unused(gpu.context.get());
  const auto on_cpu = routing::knn(points, 15, Device::cpu(), unused);
  ASSERT_TRUE(on_cpu);
  EXPECT_EQ(values(on_cpu.value().indices), values(core::neighbors::knn_cpu(points.view(), 15).value().indices));
  // `requests` counts how often the routing asked the source for a context; on the CPU device it
  // never asks.
  EXPECT_EQ(unused.requests, 0);
}

TEST(Routing, TsneWithoutAContextOrOnTheCpuGivesTheHostLayout) {
  const Array2<float> points = random_points(60, 4, 3);
  // The CPU engine's layout is the reference, compared exactly below.
  const auto expected = core::tsne::tsne(points.view(), fft_params(), Device::cpu()).value();
  SoftwareContext gpu = wide_context();
  GivenContext refused(nullptr);
  GivenContext unused(gpu.context.get());
  // The Metal device with a refused context, and the CPU device with an available one. Both must
  // end on the host.
  for (auto [device, source] :
       {std::pair{gpu_test::metal_tensor_device(), &refused}, std::pair{Device::cpu(), &unused}}) {
    const auto layout = routing::tsne(points.view(), fft_params(), device, *source);
    ASSERT_TRUE(layout) << failure(layout);
    EXPECT_EQ(values(layout.value()), values(expected));
  }
  // The refused source is asked once, for the Metal case. The CPU case never asks, and nothing
  // reaches the software device.
  EXPECT_EQ(refused.requests, 1);
  EXPECT_EQ(unused.requests, 0);
  EXPECT_TRUE(gpu.device->dispatches().empty());
}

TEST(Routing, UmapMetalWithoutAContextIsNoGpuAfterTheLayoutChecks) {
  const Array2<float> points = random_points(30, 3, 4);
  const auto graph = core::neighbors::connectivities(core::neighbors::knn_cpu(points.view(), 5).value()).value();
  core::umap::UmapParams params;
  params.n_epochs = 5;
  GivenContext refused(nullptr);
  // With valid parameters and no context, the Metal UMAP reports that no device is available.
  EXPECT_EQ(failure(routing::umap_metal(graph, params, refused)), "no Metal device is available on this machine");
  core::umap::UmapParams no_epochs = params;
  no_epochs.n_epochs = 0;
  // With zero epochs the error is the layout problem's own. The layout checks therefore come
  // before the context is requested.
  EXPECT_EQ(failure(routing::umap_metal(graph, no_epochs, refused)),
            failure(core::umap::layout_problem(graph, no_epochs)));

  SoftwareContext gpu;
  GivenContext with_context(gpu.context.get());
  const auto layout = routing::umap_metal(graph, params, with_context);
  ASSERT_TRUE(layout) << failure(layout);
  // The device-run layout is only checked for finiteness and for having dispatched kernels, not
  // against a CPU layout.
  for (const float v : layout.value().flat()) EXPECT_TRUE(std::isfinite(v));
  EXPECT_FALSE(gpu.device->dispatches().empty());
}

TEST(Routing, AFailedDispatchIsReturnedNotRetriedOnTheCpu) {
  const Array2<float> points = random_points(60, 3, 5);
  const Device metal = gpu_test::metal_tensor_device();
  SoftwareContext gpu = wide_context();
  // Every command buffer fails from here on; 256-thread groups let the t-SNE engine be created
  // first.
  gpu.device->fail_command_buffers(true);
  GivenContext failing(gpu.context.get());

  // Each route returns the kernel's dispatch error instead of computing the result on the CPU.
  EXPECT_EQ(failure(routing::knn(points, 15, metal, failing)), "Metal kernel knn_tiled: dispatch ended in state Error");
  EXPECT_EQ(failure(routing::knn_in_place(metal, 3, 15, failing)->run(points.view(), 15)),
            "Metal kernel knn_tiled: dispatch ended in state Error");
  const auto layout = routing::tsne(points.view(), fft_params(), metal, failing);
  ASSERT_FALSE(layout);
  // The t-SNE failure keeps the Kernel kind. Its message is only checked for the dispatch state,
  // since other context may surround it.
  EXPECT_EQ(layout.error().kind(), core::Error::Kind::Kernel);
  EXPECT_NE(failure(layout).find("dispatch ended in state Error"), std::string::npos) << failure(layout);
  const auto graph = core::neighbors::connectivities(core::neighbors::knn_cpu(points.view(), 5).value()).value();
  // Default UMAP parameters reach the SGD epoch kernel, whose dispatch error is returned
  // unchanged.
  EXPECT_EQ(failure(routing::umap_metal(graph, core::umap::UmapParams{}, failing)),
            "Metal kernel umap_sgd_epoch: dispatch ended in state Error");
}
