// filter_cells_mask and filter_genes_mask: the filters' keep-masks straight off a block's arrays.
#include "bindings/fast.hpp"
#include "bindings/gil.hpp"
#include "core/preprocess/filter_mask.hpp"

namespace _tessaloom::fast {

namespace inplace = tessaloom_core::preprocess::inplace;
namespace filter = tessaloom_core::preprocess::filter;

namespace {

// The two thresholds are marked "=None" and are read below with arg_opt_u64 and arg_opt_f32 into
// optionals.
constexpr auto kFilterCellsMask = signature("filter_cells_mask", "indptr", "values", "min_genes=None",
                                            "min_counts=None");

// values is checked as a float32 vector and the thresholds are read before any borrow is taken. A
// read borrow on values is then held until return, and indptr is taken last.
PyObject* filter_cells_mask(Arguments<4>& a) {
  PyArrayObject* values_array = f32_vector_argument(a.object(1), a.name(1));
  const filter::Thresholds thresholds{arg_opt_u64(a, 2), arg_opt_f32(a, 3)};
  const BorrowedF32 values = ro_f32(values_array, "values");
  const IndexArray indptr = take_index_array(a.object(0), "indptr");
  // The lambda is generic because with_index_span calls it with a span of whichever index type
  // indptr holds. The mask is computed without the lock, reading values in place through the
  // borrow.
  auto mask = with_index_span(indptr, [&](auto offsets) {
    return without_gil([&] { return inplace::filter_cells_mask(offsets, std::span<const float>(values.values), thresholds); });
  });
  return to_numpy_mask(unwrap(std::move(mask)));
}

constexpr auto kFilterGenesMask = signature("filter_genes_mask", "indptr", "indices", "values", "n_cols",
                                            "min_cells=None", "min_counts=None");

// The steps follow filter_cells_mask, plus n_cols and a second index array. indptr is taken before
// indices, and both stay alive until the mask is built.
PyObject* filter_genes_mask(Arguments<6>& a) {
  PyArrayObject* values_array = f32_vector_argument(a.object(2), a.name(2));
  const std::uint64_t n_cols = arg_u64(a, 3);
  const filter::Thresholds thresholds{arg_opt_u64(a, 4), arg_opt_f32(a, 5)};
  const BorrowedF32 values = ro_f32(values_array, "values");
  const IndexArray indptr = take_index_array(a.object(0), "indptr");
  const IndexArray indices = take_index_array(a.object(1), "indices");
  // with_index_spans passes both arrays as typed spans, so the generic lambda is instantiated for
  // each pair of index types it may receive.
  auto mask = with_index_spans(indptr, indices, [&](auto offsets, auto columns) {
    return without_gil([&] {
      return inplace::filter_genes_mask(offsets, columns, std::span<const float>(values.values), n_cols, thresholds);
    });
  });
  return to_numpy_mask(unwrap(std::move(mask)));
}

}  // namespace

FunctionDef filter_cells_mask_def() {
  return define<4, kFilterCellsMask, filter_cells_mask>(
      "`filter_cells` mask straight off numpy's CSR arrays: no index cast, no copy.");
}

FunctionDef filter_genes_mask_def() {
  return define<6, kFilterGenesMask, filter_genes_mask>(
      "`filter_genes` mask straight off numpy's CSR arrays: no index cast, no copy.");
}

}  // namespace _tessaloom::fast
