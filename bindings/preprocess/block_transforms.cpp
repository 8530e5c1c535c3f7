// log1p_inplace and column_nnz: a block's stored values transformed where they lie, and its
// stored entries counted per column.
#include "bindings/common/block_arrays.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/preprocess/preprocess.hpp"
#include "core/preprocess/column_nnz.hpp"
#include "core/preprocess/log1p_inplace.hpp"

namespace _tessaloom::preprocess {

namespace block = tessaloom_core::preprocess::block;

namespace {

struct Log1pInplaceArguments {
  // Only the stored values are needed: the transform works on each value alone, so no index arrays
  // are taken.
  ArrayArgument<float, 1> values{};
};

constexpr auto kLog1pInplace =
    function_signature<Log1pInplaceArguments>("log1p_inplace", parameter("values", &Log1pInplaceArguments::values));

PyObject* log1p_inplace(Log1pInplaceArguments& a) {
  // `values_mut` gives a writable borrow; core transforms `values.values` in place, and the call
  // returns None.
  BorrowedF32 values = values_mut(a.values.array);
  without_gil([&] { tessaloom_core::preprocess::log1p_inplace(values.values); });
  Py_RETURN_NONE;
}

struct ColumnNnzArguments {
  PyObject* indices = nullptr;
  std::uint64_t n_cols{};
};

constexpr auto kColumnNnz = function_signature<ColumnNnzArguments>(
    "column_nnz", parameter("indices", &ColumnNnzArguments::indices), parameter("n_cols", &ColumnNnzArguments::n_cols));

PyObject* column_nnz(ColumnNnzArguments& a) {
  // Only the column indices are read; row structure does not affect per-column counts.
  IndexArray indices = take_index_array(a.indices, "indices");
  auto counts = with_index_span(
      indices, [&](auto span) { return without_gil([&] { return block::column_nnz(span, a.n_cols); }); });
  return to_numpy(unwrap(std::move(counts)));
}

}  // namespace

FunctionDef log1p_inplace_def() {
  return define<kLog1pInplace, log1p_inplace>("`log1p` on the stored values, in place.");
}

FunctionDef column_nnz_def() { return define<kColumnNnz, column_nnz>("Stored entries per column of a block."); }

}  // namespace _tessaloom::preprocess
