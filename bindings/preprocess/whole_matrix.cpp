/*
 * Exposes the whole-matrix preprocess functions to Python. Each function's arguments struct is
 * filled from the call through its function_signature. The handler then copies the CSR arrays into
 * a core matrix, runs the core step with the GIL released, and converts the unwrapped core result
 * back. normalize_total and log1p return a new CSR matrix, filter_cells and filter_genes return a
 * numpy mask, and scale returns a numpy array. The two filters share one template handler, and
 * each registration picks the core filter function that handler calls. The device argument is
 * resolved before the core call, but neither normalize_total nor scale passes the resolved device
 * on.
 */
#include "bindings/preprocess/preprocess.hpp"

#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "core/preprocess/filter.hpp"
#include "core/preprocess/normalize.hpp"
#include "core/preprocess/scale.hpp"

namespace _tessaloom::preprocess {

namespace filter = tessaloom_core::preprocess::filter;
namespace normalize = tessaloom_core::preprocess::normalize;
namespace scaling = tessaloom_core::preprocess::scale;

namespace {

struct NormalizeTotalArguments {
  CsrArguments csr;
  std::optional<float> target_sum{};
  std::string device{};
};

constexpr auto kNormalizeTotal =
    function_signature<NormalizeTotalArguments>("normalize_total", csr_parameters(&NormalizeTotalArguments::csr),
                                                parameter("target_sum", &NormalizeTotalArguments::target_sum),
                                                parameter("device", &NormalizeTotalArguments::device));

// The copied matrix is moved into the core call and is not touched again here; the core returns a
// new CSR matrix, which is converted with csr_to_py.
PyObject* normalize_total(NormalizeTotalArguments& a) {
  auto matrix = csr_from_py(a.csr);
  // Resolved for its errors only: the normalisation itself always runs on the CPU.
  resolve_device(a.device);
  auto result = without_gil([&] { return normalize::normalize_total(std::move(matrix), a.target_sum); });
  return csr_to_py(unwrap(std::move(result)));
}

struct Log1pArguments {
  CsrArguments csr;
};

constexpr auto kLog1p = function_signature<Log1pArguments>("log1p", csr_parameters(&Log1pArguments::csr));

PyObject* log1p(Log1pArguments& a) {
  auto matrix = csr_from_py(a.csr);
  auto result = without_gil([&] { return normalize::log1p(std::move(matrix)); });
  return csr_to_py(unwrap(std::move(result)));
}

struct FilterCellsArguments {
  CsrArguments csr;
  // Both members start from the core Thresholds defaults, so these values match what the core
  // filter itself assumes.
  std::optional<std::uint64_t> min_genes = filter::Thresholds{}.min_count;
  std::optional<float> min_counts = filter::Thresholds{}.min_total;
};

constexpr auto kFilterCells =
    function_signature<FilterCellsArguments>("filter_cells", csr_parameters(&FilterCellsArguments::csr),
                                             parameter("min_genes", &FilterCellsArguments::min_genes),
                                             parameter("min_counts", &FilterCellsArguments::min_counts));

struct FilterGenesArguments {
  CsrArguments csr;
  std::optional<std::uint64_t> min_cells = filter::Thresholds{}.min_count;
  std::optional<float> min_counts = filter::Thresholds{}.min_total;
};

constexpr auto kFilterGenes =
    function_signature<FilterGenesArguments>("filter_genes", csr_parameters(&FilterGenesArguments::csr),
                                             parameter("min_cells", &FilterGenesArguments::min_cells),
                                             parameter("min_counts", &FilterGenesArguments::min_counts));

// The count threshold of each filter: genes per cell, or cells per gene.
std::optional<std::uint64_t> minimum_count(const FilterCellsArguments& a) { return a.min_genes; }
// This overload and the one above are picked by argument type inside filter_mask, so a single
// template body serves both filters.
std::optional<std::uint64_t> minimum_count(const FilterGenesArguments& a) { return a.min_cells; }

// filter_cells and filter_genes: the same arguments, a different core filter.
template <tessaloom_core::Result<filter::Mask> (*Filter)(const tessaloom_core::sparse::CsrMatrix&,
                                                         const filter::Thresholds&),
          class Arguments>
PyObject* filter_mask(Arguments& a) {
  // Thresholds is built from the arguments before the matrix copy; its count field comes from the
  // overload, min_genes for cells and min_cells for genes.
  const filter::Thresholds thresholds{minimum_count(a), a.min_counts};
  auto matrix = csr_from_py(a.csr);
  // The matrix is passed by reference rather than moved, because the filter only reads it; the
  // core returns a mask, which is converted to a numpy mask.
  auto mask = without_gil([&] { return Filter(matrix, thresholds); });
  return to_numpy_mask(unwrap(std::move(mask)));
}

struct ScaleArguments {
  CsrArguments csr;
  // Both members start from the core ScaleParams defaults.
  bool zero_center = scaling::ScaleParams{}.zero_center;
  std::optional<float> max_value = scaling::ScaleParams{}.max_value;
  std::string device{};
};

constexpr auto kScale = function_signature<ScaleArguments>(
    "scale", csr_parameters(&ScaleArguments::csr), parameter("zero_center", &ScaleArguments::zero_center),
    parameter("max_value", &ScaleArguments::max_value), parameter("device", &ScaleArguments::device));

PyObject* scale(ScaleArguments& a) {
  const scaling::ScaleParams options{a.zero_center, a.max_value};
  auto matrix = csr_from_py(a.csr);
  // The element-wise steps run on the resolved device; the host is the only one this build can
  // resolve to, so the value itself is not needed.
  resolve_device(a.device);
  // scale reads the matrix by reference and returns a dense result, so the output goes through
  // to_numpy and not csr_to_py.
  auto result = without_gil([&] { return scaling::scale(matrix, options); });
  return to_numpy(unwrap(std::move(result)));
}

}  // namespace

FunctionDef normalize_total_def() { return define<kNormalizeTotal, normalize_total>(); }
FunctionDef log1p_def() { return define<kLog1p, log1p>(); }
// The template is instantiated with the core filter and its own arguments struct, which selects
// the matching minimum_count overload.
FunctionDef filter_cells_def() {
  return define<kFilterCells, filter_mask<filter::filter_cells, FilterCellsArguments>>();
}
FunctionDef filter_genes_def() {
  return define<kFilterGenes, filter_mask<filter::filter_genes, FilterGenesArguments>>();
}
FunctionDef scale_def() { return define<kScale, scale>(); }

}  // namespace _tessaloom::preprocess
