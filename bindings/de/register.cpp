/*
 * Adds the de group to a module: the WilcoxonStream class first, then the dense and CSR Wilcoxon
 * functions. It also defines comparison_to_py, with a body identical to the one in
 * de/comparison_to_py.cpp.
 */
#include "bindings/de/de.hpp"

namespace _tessaloom::de {

PyObject* comparison_to_py(tessaloom_core::markers::Comparison&& comparison) {
  const auto rows = static_cast<npy_intp>(comparison.n_groups());
  const auto cols = static_cast<npy_intp>(comparison.n_genes());
  auto table = [&](auto&& values) { return to_numpy(std::move(values).into_vector(), {rows, cols}); };
  PyRef dict = PyRef::steal(check(PyDict_New()));
  set_new_item(dict.get(), "scores", table(std::move(comparison.scores)));
  set_new_item(dict.get(), "p_values", table(std::move(comparison.p_values)));
  set_new_item(dict.get(), "adjusted_p_values", table(std::move(comparison.adjusted_p_values)));
  set_new_item(dict.get(), "log2_fold_changes", table(std::move(comparison.log2_fold_changes)));
  return dict.release();
}

void register_group(PyObject* module) {
  // wilcoxon_stream_type makes the type object on its first call, so this registration may be what
  // creates it.
  add_object(module, "WilcoxonStream", reinterpret_cast<PyObject*>(wilcoxon_stream_type()));
  const FunctionDef functions[] = {
      rank_genes_groups_wilcoxon_dense_def(),
      rank_genes_groups_wilcoxon_def(),
  };
  // Each definition is added under its own name, in the order listed above.
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::de
