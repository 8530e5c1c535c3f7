// The sampling group: subsample and downsample_counts.
#include <cstdint>
#include <optional>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/sampling/sampling.hpp"
#include "core/sampling/sampling.hpp"

namespace _tessaloom::sampling {

namespace core = tessaloom_core::sampling;

namespace {

// True selects drawing with replacement.
core::Replacement replacement_of(bool replace) {
  // This maps the Python bool to the core enum; subsample and downsample_counts both use it.
  return replace ? core::Replacement::With : core::Replacement::Without;
}

// All members are value-initialised to zero or false.
struct SubsampleArguments {
  std::uint64_t n_cells{};
  std::uint64_t n_keep{};
  bool replace{};
  std::uint64_t seed{};
};

constexpr auto kSubsample = function_signature<SubsampleArguments>(
    "subsample", parameter("n_cells", &SubsampleArguments::n_cells), parameter("n_keep", &SubsampleArguments::n_keep),
    parameter("replace", &SubsampleArguments::replace), parameter("seed", &SubsampleArguments::seed));

PyObject* subsample(SubsampleArguments& a) {
  const core::Replacement replacement = replacement_of(a.replace);
  auto indices = without_gil([&] { return core::subsample(a.n_cells, a.n_keep, replacement, a.seed); });
  return to_numpy(unwrap(std::move(indices)));
}

// Members start from the core defaults (every parameter is still required).
struct DownsampleCountsArguments {
  CsrArguments csr;
  std::optional<float> counts_per_cell = core::DownsampleParams{}.counts_per_cell;
  std::optional<float> total_counts = core::DownsampleParams{}.total_counts;
  // The default bool is derived by comparing the core enum with With, so passing it through
  // replacement_of gives back the core default.
  bool replace = core::DownsampleParams{}.replacement == core::Replacement::With;
  std::uint64_t seed = core::DownsampleParams{}.seed;
};

constexpr auto kDownsampleCounts = function_signature<DownsampleCountsArguments>(
    "downsample_counts", csr_parameters(&DownsampleCountsArguments::csr),
    parameter("counts_per_cell", &DownsampleCountsArguments::counts_per_cell),
    parameter("total_counts", &DownsampleCountsArguments::total_counts),
    parameter("replace", &DownsampleCountsArguments::replace), parameter("seed", &DownsampleCountsArguments::seed));

PyObject* downsample_counts(DownsampleCountsArguments& a) {
  // Each of the four arguments overwrites its field of a default-constructed DownsampleParams.
  core::DownsampleParams options;
  options.counts_per_cell = a.counts_per_cell;
  options.total_counts = a.total_counts;
  options.replacement = replacement_of(a.replace);
  options.seed = a.seed;
  auto matrix = csr_from_py(a.csr);
  // The matrix is passed by reference, and the core returns a new CSR matrix.
  auto result = without_gil([&] { return core::downsample_counts(matrix, options); });
  return csr_to_py(unwrap(std::move(result)));
}

}  // namespace

FunctionDef subsample_def() { return define<kSubsample, subsample>(); }
FunctionDef downsample_counts_def() { return define<kDownsampleCounts, downsample_counts>(); }

}  // namespace _tessaloom::sampling
