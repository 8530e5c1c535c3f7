// diffmap and dpt.
#include <cstdint>
#include <string>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/diffusion/diffusion.hpp"
#include "core/diffusion/diffusion_map.hpp"
#include "core/diffusion/pseudotime.hpp"

namespace _tessaloom::diffusion {

namespace core = tessaloom_core::diffusion;

namespace {

// csr_parameters expands csr into the graph's sparse parameters, ahead of n_comps and device.
struct DiffmapArguments {
  CsrArguments csr;
  std::uint64_t n_comps = 0;
  std::string device;
};

constexpr auto kDiffmap = function_signature<DiffmapArguments>("diffmap", csr_parameters(&DiffmapArguments::csr),
                                                               parameter("n_comps", &DiffmapArguments::n_comps),
                                                               parameter("device", &DiffmapArguments::device));

// The graph is converted before the device is resolved, so a malformed graph raises first. The
// tuple comes back as (embedding, eigenvalues), although the eigenvalues are converted first.
PyObject* diffmap(DiffmapArguments& a) {
  const auto graph = csr_from_py(a.csr);
  // This build computes on the host for every device; resolving refuses a missing GPU.
  resolve_device(a.device);
  auto map = unwrap(without_gil([&] { return core::diffmap(graph, a.n_comps); }));
  // Each stolen reference is released if a later step throws; PyTuple_Pack takes references of its
  // own.
  PyRef eigenvalues = PyRef::steal(to_numpy(std::move(map.eigenvalues)));
  PyRef embedding = PyRef::steal(to_numpy(std::move(map.embedding)));
  return check(PyTuple_Pack(2, embedding.get(), eigenvalues.get()));
}

struct DptArguments {
  PyObject* embedding = nullptr;
  PyObject* eigenvalues = nullptr;
  std::uint64_t root = 0;
  std::uint64_t n_dcs = 0;
};

constexpr auto kDpt = function_signature<DptArguments>(
    "dpt", parameter("embedding", &DptArguments::embedding), parameter("eigenvalues", &DptArguments::eigenvalues),
    parameter("root", &DptArguments::root), parameter("n_dcs", &DptArguments::n_dcs));

// The embedding and eigenvalues are copied while the lock is held, and only core::dpt runs without
// it. root and n_dcs are passed on unchanged, so any range failure comes from core::dpt and is
// raised by unwrap.
PyObject* dpt(DptArguments& a) {
  core::DiffusionMap map{array2_from_py(a.embedding, "embedding"), vec_from_py<float>(a.eigenvalues, "eigenvalues")};
  auto distances = without_gil([&] { return core::dpt(map, a.root, a.n_dcs); });
  return to_numpy(unwrap(std::move(distances)));
}

}  // namespace

// The text passed to define is the function's docstring.
FunctionDef diffmap_def() {
  return define<kDiffmap, diffmap>(
      "The n_comps leading eigenvectors and eigenvalues of the graph's symmetric transition operator.");
}

FunctionDef dpt_def() {
  return define<kDpt, dpt>("Diffusion pseudotime of every cell from the root cell, scaled to [0, 1].");
}

}  // namespace _tessaloom::diffusion
