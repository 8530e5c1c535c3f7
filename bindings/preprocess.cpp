/*
 * Python entry points for whole-matrix preprocessing, taking their arguments by position. Each
 * function reads its inputs from an `Arguments<N>` pack by index, builds a core CSR matrix from
 * the `indptr`, `indices` and `values` objects plus `n_cols`, and runs the core step with the GIL
 * released. The result goes back as a new CSR matrix, a dense array or a boolean mask. The indices
 * follow the order of names in each signature constant, so a signature and its function must
 * change together. In each `define<N, ...>` the `N` equals the number of parameter names after the
 * function name.
 */
#include "bindings/preprocess.hpp"

#include "bindings/convert.hpp"
#include "bindings/device.hpp"
#include "bindings/gil.hpp"
#include "core/preprocess/filter.hpp"
#include "core/preprocess/normalize.hpp"
#include "core/preprocess/scale.hpp"

namespace _tessaloom::preprocess {

namespace filter = tessaloom_core::preprocess::filter;
namespace normalize = tessaloom_core::preprocess::normalize;
namespace scaling = tessaloom_core::preprocess::scale;

namespace {

constexpr auto kNormalizeTotal = signature("normalize_total", "indptr", "indices", "values", "n_cols", "target_sum",
                                           "device");

PyObject* normalize_total(Arguments<6>& a) {
  // Positions 0 to 2 hold the three CSR arrays, so the scalar arguments start at position 3.
  const std::uint64_t n_cols = arg_u64(a, 3);
  // An absent target stays an empty optional and is passed to core as it is.
  const std::optional<float> target_sum = arg_opt_f32(a, 4);
  const std::string device = arg_text(a, 5);
  // The matrix is built before the device is resolved, so bad CSR arrays are reported first.
  auto matrix = csr_from_py(a.object(0), a.object(1), a.object(2), n_cols);
  // Resolved for its errors only: the normalisation itself always runs on the CPU.
  resolve_device(device);
  // The matrix is moved into core, which returns the normalised matrix; `matrix` is not read after
  // this.
  auto result = without_gil([&] { return normalize::normalize_total(std::move(matrix), target_sum); });
  return csr_to_py(unwrap(std::move(result)));
}

constexpr auto kLog1p = signature("log1p", "indptr", "indices", "values", "n_cols");

// No device argument here, unlike `normalize_total` and `scale`.
PyObject* log1p(Arguments<4>& a) {
  const std::uint64_t n_cols = arg_u64(a, 3);
  auto matrix = csr_from_py(a.object(0), a.object(1), a.object(2), n_cols);
  auto result = without_gil([&] { return normalize::log1p(std::move(matrix)); });
  return csr_to_py(unwrap(std::move(result)));
}

constexpr auto kFilterCells = signature("filter_cells", "indptr", "indices", "values", "n_cols", "min_genes",
                                        "min_counts");
constexpr auto kFilterGenes = signature("filter_genes", "indptr", "indices", "values", "n_cols", "min_cells",
                                        "min_counts");

// filter_cells and filter_genes: the same arguments, a different core filter.
template <tessaloom_core::Result<filter::Mask> (*Filter)(const tessaloom_core::sparse::CsrMatrix&,
                                                          const filter::Thresholds&)>
PyObject* filter_mask(Arguments<6>& a) {
  const std::uint64_t n_cols = arg_u64(a, 3);
  // Position 4 is the count threshold (`min_genes` or `min_cells`) and position 5 the `min_counts`
  // total, in the member order of `Thresholds`.
  const filter::Thresholds thresholds{arg_opt_u64(a, 4), arg_opt_f32(a, 5)};
  auto matrix = csr_from_py(a.object(0), a.object(1), a.object(2), n_cols);
  // `Filter` is the core filter bound by the template argument, so one body serves both
  // `filter_cells_def` and `filter_genes_def`; the matrix is passed by reference, not moved.
  auto mask = without_gil([&] { return Filter(matrix, thresholds); });
  return to_numpy_mask(unwrap(std::move(mask)));
}

constexpr auto kScale = signature("scale", "indptr", "indices", "values", "n_cols", "zero_center", "max_value",
                                  "device");

PyObject* scale(Arguments<7>& a) {
  const std::uint64_t n_cols = arg_u64(a, 3);
  // `zero_center` comes from position 4 and the optional `max_value` from position 5.
  const scaling::ScaleOptions options{arg_bool(a, 4), arg_opt_f32(a, 5)};
  const std::string device = arg_text(a, 6);
  auto matrix = csr_from_py(a.object(0), a.object(1), a.object(2), n_cols);
  // The element-wise steps run on the resolved device; the host is the only one this build can
  // resolve to, so the value itself is not needed.
  resolve_device(device);
  // Scaling yields a dense array, so the result goes through `to_numpy` rather than `csr_to_py`.
  auto result = without_gil([&] { return scaling::scale(matrix, options); });
  return to_numpy(unwrap(std::move(result)));
}

}  // namespace

FunctionDef normalize_total_def() { return define<6, kNormalizeTotal, normalize_total>(); }
FunctionDef log1p_def() { return define<4, kLog1p, log1p>(); }
// Same signature shape as `filter_genes` below; only the bound core filter differs.
FunctionDef filter_cells_def() { return define<6, kFilterCells, filter_mask<filter::filter_cells>>(); }
FunctionDef filter_genes_def() { return define<6, kFilterGenes, filter_mask<filter::filter_genes>>(); }
FunctionDef scale_def() { return define<7, kScale, scale>(); }

}  // namespace _tessaloom::preprocess
