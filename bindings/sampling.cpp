// The sampling group: subsample and downsample_counts.
#include <cstdint>
#include <optional>

#include "bindings/args.hpp"
#include "bindings/convert.hpp"
#include "bindings/gil.hpp"
#include "bindings/groups.hpp"
#include "core/sampling/sampling.hpp"

namespace _tessaloom::sampling {

namespace core = tessaloom_core::sampling;

namespace {

// Parameters are named in position order, and the handler reads them back by index, so this list
// and the indices below must agree.
constexpr auto kSubsample = signature("subsample", "n_cells", "n_keep", "replace", "seed");

// The indices 0 to 3 follow the order of kSubsample.
PyObject* subsample(Arguments<4>& a) {
  const std::uint64_t n_cells = arg_u64(a, 0);
  const std::uint64_t n_keep = arg_u64(a, 1);
  const bool replace = arg_bool(a, 2);
  const std::uint64_t seed = arg_u64(a, 3);
  auto indices = without_gil([&] { return core::subsample(n_cells, n_keep, replace, seed); });
  return to_numpy(unwrap(std::move(indices)));
}

constexpr auto kDownsampleCounts = signature("downsample_counts", "indptr", "indices", "values", "n_cols",
                                             "counts_per_cell", "total_counts", "replace", "seed");

// Positions 0 to 2 are the CSR arrays, read as raw objects; n_cols at position 3 is needed first
// because csr_from_py takes it.
PyObject* downsample_counts(Arguments<8>& a) {
  const std::uint64_t n_cols = arg_u64(a, 3);
  const std::optional<float> counts_per_cell = arg_opt_f32(a, 4);
  const std::optional<float> total_counts = arg_opt_f32(a, 5);
  const bool replace = arg_bool(a, 6);
  const std::uint64_t seed = arg_u64(a, 7);
  auto matrix = csr_from_py(a.object(0), a.object(1), a.object(2), n_cols);
  auto result = without_gil(
      [&] { return core::downsample_counts(matrix, counts_per_cell, total_counts, replace, seed); });
  return csr_to_py(unwrap(std::move(result)));
}

}  // namespace

void register_group(PyObject* module) {
  // The first template argument must equal the parameter count of the signature and the N of the
  // handler's Arguments.
  add_function(module, define<4, kSubsample, subsample>());
  add_function(module, define<8, kDownsampleCounts, downsample_counts>());
}

}  // namespace _tessaloom::sampling
