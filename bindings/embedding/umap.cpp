// The embedding group's UMAP layouts of a connectivity graph: the serial optimiser (`umap`), the
// multi-core Hogwild optimiser (`umap_parallel`) and the GPU optimiser (`umap_metal`). The last two
// come earlier in the registration table than `umap`, at their places in __all__.
#include <cstdint>
#include <string>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/embedding/embedding.hpp"
#include "core/umap/layout_problem.hpp"
#include "core/umap/umap.hpp"
#include "gpu/routing.hpp"

namespace _tessaloom::embedding {

namespace umap_core = tessaloom_core::umap;

namespace {

// The arguments all three share; `device` is read by `umap` only.
struct UmapArguments {
  CsrArguments csr;
  std::uint64_t n_components = umap_core::UmapParams{}.n_components;
  std::uint64_t n_epochs = umap_core::UmapParams{}.n_epochs;
  float min_dist = umap_core::UmapParams{}.min_dist;
  float spread = umap_core::UmapParams{}.spread;
  float learning_rate = umap_core::UmapParams{}.learning_rate;
  std::uint64_t negative_sample_rate = umap_core::UmapParams{}.negative_sample_rate;
  std::uint64_t seed = umap_core::UmapParams{}.seed;
  std::string device;

  umap_core::UmapParams params() const {
    return {n_components, n_epochs, negative_sample_rate, seed, min_dist, spread, learning_rate};
  }
};

template <class... Extra>
constexpr auto umap_signature(std::string_view name, Extra... extra) {
  return function_signature<UmapArguments>(
      name, csr_parameters(&UmapArguments::csr), parameter("n_components", &UmapArguments::n_components),
      parameter("n_epochs", &UmapArguments::n_epochs), parameter("min_dist", &UmapArguments::min_dist),
      parameter("spread", &UmapArguments::spread), parameter("learning_rate", &UmapArguments::learning_rate),
      parameter("negative_sample_rate", &UmapArguments::negative_sample_rate), parameter("seed", &UmapArguments::seed),
      extra...);
}

constexpr auto kUmap = umap_signature("umap", parameter("device", &UmapArguments::device));
constexpr auto kUmapParallel = umap_signature("umap_parallel");
constexpr auto kUmapMetal = umap_signature("umap_metal");

PyObject* umap(UmapArguments& a) {
  const auto graph = csr_from_py(a.csr);
  // The device is checked (a missing GPU for "gpu" is an error) but the serial optimiser always runs
  // on the calling thread.
  (void)resolve_device(a.device);
  auto layout = without_gil([&] { return umap_core::umap(graph, a.params()); });
  return to_numpy(unwrap(std::move(layout)));
}

PyObject* umap_parallel(UmapArguments& a) {
  const auto graph = csr_from_py(a.csr);
  auto layout = without_gil([&] { return umap_core::umap_parallel(graph, a.params()); });
  return to_numpy(unwrap(std::move(layout)));
}

// No CPU fallback: without a Metal context the call fails after the layout problem's checks.
PyObject* umap_metal(UmapArguments& a) {
  const auto graph = csr_from_py(a.csr);
  auto layout = without_gil([&] { return tessaloom_gpu::routing::umap_metal(graph, a.params()); });
  return to_numpy(unwrap(std::move(layout)));
}

}  // namespace

FunctionDef umap_def() { return define<kUmap, umap>(); }

FunctionDef umap_parallel_def() {
  return define<kUmapParallel, umap_parallel>(
      "UMAP with the opt-in multi-core Hogwild optimiser (`tl.umap(..., parallel=True)`).");
}

FunctionDef umap_metal_def() {
  return define<kUmapMetal, umap_metal>(
      "UMAP with the layout optimised on the GPU (Hogwild kernel, all epochs resident), the\n"
      "Metal path of `tl.umap(..., parallel=True)`. Same edge list and initial layout as\n"
      "`umap_parallel`.");
}

}  // namespace _tessaloom::embedding
