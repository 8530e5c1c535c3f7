// normalize_total_inplace: a block's values rewritten in place, the target used returned.
#include "bindings/common/block_arrays.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/preprocess/preprocess.hpp"
#include "core/preprocess/normalize_inplace.hpp"

namespace _tessaloom::preprocess {

namespace block = tessaloom_core::preprocess::block;

namespace {

struct NormalizeTotalInplaceArguments {
  PyObject* indptr = nullptr;
  // `values` is rewritten in place, so it is borrowed for writing, not only read.
  ArrayArgument<float, 1> values{};
  std::optional<float> target_sum{};
};

constexpr auto kNormalizeTotalInplace = function_signature<NormalizeTotalInplaceArguments>(
    "normalize_total_inplace", parameter("indptr", &NormalizeTotalInplaceArguments::indptr),
    parameter("values", &NormalizeTotalInplaceArguments::values),
    parameter("target_sum", &NormalizeTotalInplaceArguments::target_sum, "None"));

PyObject* normalize_total_inplace(NormalizeTotalInplaceArguments& a) {
  // `values_mut` takes the write borrow that covers the in-place rewrite done by core below.
  const BorrowedF32 values = values_mut(a.values.array);
  const IndexArray indptr = take_index_array(a.indptr, "indptr");
  auto target = with_index_span(indptr, [&](auto offsets) {
    // Core reads the offsets and rewrites `values.values` directly; `a.target_sum` is passed as
    // given, empty when the caller gave None.
    return without_gil([&] { return block::normalize_total_inplace(offsets, values.values, a.target_sum); });
  });
  const std::optional<float> used = unwrap(std::move(target));
  // An empty optional from core returns Python None; otherwise the target, widened from float to
  // double for `PyFloat_FromDouble`.
  if (!used) Py_RETURN_NONE;
  return check(PyFloat_FromDouble(static_cast<double>(*used)));
}

}  // namespace

FunctionDef normalize_total_inplace_def() {
  return define<kNormalizeTotalInplace, normalize_total_inplace>(
      "Normalise the stored values of a CSR matrix in place; returns the target used.");
}

}  // namespace _tessaloom::preprocess
