// filter_cells_mask and filter_genes_mask: the filters' keep-masks straight off a block's arrays.
#include "bindings/common/block_arrays.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/preprocess/preprocess.hpp"
#include "core/preprocess/filter_mask.hpp"

namespace _tessaloom::preprocess {

namespace block = tessaloom_core::preprocess::block;
namespace filter = tessaloom_core::preprocess::filter;

namespace {

// `indptr` stays a raw object because its integer type is found later by `take_index_array`, while
// `values` is declared as a one-dimensional float argument.
struct FilterCellsMaskArguments {
  PyObject* indptr = nullptr;
  ArrayArgument<float, 1> values{};
  // These defaults come from `filter::Thresholds`: `min_genes` maps to `min_count` and
  // `min_counts` to `min_total`.
  std::optional<std::uint64_t> min_genes = filter::Thresholds{}.min_count;
  std::optional<float> min_counts = filter::Thresholds{}.min_total;
};

// The trailing "None" is the default text shown for the two optional thresholds.
constexpr auto kFilterCellsMask = function_signature<FilterCellsMaskArguments>(
    "filter_cells_mask", parameter("indptr", &FilterCellsMaskArguments::indptr),
    parameter("values", &FilterCellsMaskArguments::values),
    parameter("min_genes", &FilterCellsMaskArguments::min_genes, "None"),
    parameter("min_counts", &FilterCellsMaskArguments::min_counts, "None"));

PyObject* filter_cells_mask(FilterCellsMaskArguments& a) {
  // The member order of `Thresholds` sets the mapping: count threshold first, then total.
  const filter::Thresholds thresholds{a.min_genes, a.min_counts};
  // `values` is borrowed read-only before `indptr` is dispatched. The cell filter reads only the
  // row offsets and the values, not the column indices.
  const BorrowedF32 values = ro_f32(a.values.array, "values");
  const IndexArray indptr = take_index_array(a.indptr, "indptr");
  // `with_index_span` calls the generic lambda with a span of `indptr`'s own integer type, so the
  // offsets reach core without a cast.
  auto mask = with_index_span(indptr, [&](auto offsets) {
    return without_gil(
        [&] { return block::filter_cells_mask(offsets, std::span<const float>(values.values), thresholds); });
  });
  return to_numpy_mask(unwrap(std::move(mask)));
}

struct FilterGenesMaskArguments {
  BlockCsrArguments csr;
  std::optional<std::uint64_t> min_cells = filter::Thresholds{}.min_count;
  std::optional<float> min_counts = filter::Thresholds{}.min_total;
};

constexpr auto kFilterGenesMask = function_signature<FilterGenesMaskArguments>(
    "filter_genes_mask", csr_parameters(&FilterGenesMaskArguments::csr),
    parameter("min_cells", &FilterGenesMaskArguments::min_cells, "None"),
    parameter("min_counts", &FilterGenesMaskArguments::min_counts, "None"));

PyObject* filter_genes_mask(FilterGenesMaskArguments& a) {
  // `min_cells` is the count threshold and `min_counts` the total, the same mapping as for cells.
  const filter::Thresholds thresholds{a.min_cells, a.min_counts};
  const BorrowedF32 values = ro_f32(a.csr.values.array, "values");
  const IndexArray indptr = take_index_array(a.csr.indptr, "indptr");
  const IndexArray indices = take_index_array(a.csr.indices, "indices");
  // Both index arrays are dispatched together, indptr first, because the gene filter reads each
  // entry's column and needs `n_cols` to size its per-gene tallies.
  auto mask = with_index_spans(indptr, indices, [&](auto offsets, auto columns) {
    return without_gil([&] {
      return block::filter_genes_mask(offsets, columns, std::span<const float>(values.values), a.csr.n_cols,
                                      thresholds);
    });
  });
  return to_numpy_mask(unwrap(std::move(mask)));
}

}  // namespace

FunctionDef filter_cells_mask_def() {
  return define<kFilterCellsMask, filter_cells_mask>(
      "`filter_cells` mask straight off numpy's CSR arrays: no index cast, no copy.");
}

FunctionDef filter_genes_mask_def() {
  return define<kFilterGenesMask, filter_genes_mask>(
      "`filter_genes` mask straight off numpy's CSR arrays: no index cast, no copy.");
}

}  // namespace _tessaloom::preprocess
