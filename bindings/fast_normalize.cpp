// normalize_total_inplace: a block's values rewritten in place, the target used returned.
#include "bindings/fast.hpp"
#include "bindings/gil.hpp"
#include "core/preprocess/normalize_inplace.hpp"

namespace _tessaloom::fast {

namespace inplace = tessaloom_core::preprocess::inplace;

namespace {

constexpr auto kNormalizeTotalInplace = signature("normalize_total_inplace", "indptr", "values", "target_sum=None");

// values_mut borrows values for writing, so normalize_total_inplace rewrites the caller's array
// rather than a copy. indptr is taken only after that borrow is held.
PyObject* normalize_total_inplace(Arguments<3>& a) {
  PyArrayObject* values_array = f32_vector_argument(a.object(1), a.name(1));
  const std::optional<float> target_sum = arg_opt_f32(a, 2);
  const BorrowedF32 values = values_mut(values_array);
  const IndexArray indptr = take_index_array(a.object(0), "indptr");
  auto target = with_index_span(indptr, [&](auto offsets) {
    return without_gil([&] { return inplace::normalize_total_inplace(offsets, values.values, target_sum); });
  });
  // unwrap raises any failure from the core. Otherwise its optional result decides the return:
  // None when empty, or the target as a Python float.
  const std::optional<float> used = unwrap(std::move(target));
  if (!used) Py_RETURN_NONE;
  return check(PyFloat_FromDouble(static_cast<double>(*used)));
}

}  // namespace

FunctionDef normalize_total_inplace_def() {
  return define<3, kNormalizeTotalInplace, normalize_total_inplace>(
      "Normalise the stored values of a CSR matrix in place; returns the target used.");
}

}  // namespace _tessaloom::fast
