/*
 * Packs a marker test's four tables into a new dict. Each table is moved out of the record into an
 * (n_groups, n_genes) numpy array without a copy.
 */
#include "bindings/de/comparison_to_py.hpp"

#include "bindings/common/convert.hpp"

namespace _tessaloom::de {

PyObject* comparison_to_py(tessaloom_core::markers::Comparison&& comparison) {
  const auto rows = static_cast<npy_intp>(comparison.n_groups());
  const auto cols = static_cast<npy_intp>(comparison.n_genes());
  // rows and cols are read once above, before any table is moved out of the record.
  auto table = [&](auto&& values) { return to_numpy(std::move(values).into_vector(), {rows, cols}); };
  // If a later step throws, the PyRef releases the partly filled dict.
  PyRef dict = PyRef::steal(check(PyDict_New()));
  set_new_item(dict.get(), "scores", table(std::move(comparison.scores)));
  set_new_item(dict.get(), "p_values", table(std::move(comparison.p_values)));
  set_new_item(dict.get(), "adjusted_p_values", table(std::move(comparison.adjusted_p_values)));
  set_new_item(dict.get(), "log2_fold_changes", table(std::move(comparison.log2_fold_changes)));
  return dict.release();
}

}  // namespace _tessaloom::de
