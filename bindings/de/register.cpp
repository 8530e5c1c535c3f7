#include "bindings/de/de.hpp"

namespace _tessaloom::de {

PyObject* comparison_to_py(tessaloom_core::markers::Comparison&& comparison) {
  const auto rows = static_cast<npy_intp>(comparison.n_groups());
  const auto cols = static_cast<npy_intp>(comparison.n_genes());
  PyRef dict = PyRef::steal(check(PyDict_New()));
  auto insert = [&](const char* key, PyObject* array) {
    PyRef owned = PyRef::steal(check(array));
    if (PyDict_SetItemString(dict.get(), key, owned.get()) < 0) throw PyErrorAlreadySet{};
  };
  insert("scores", to_numpy(std::move(comparison.scores).into_vector(), {rows, cols}));
  insert("p_values", to_numpy(std::move(comparison.p_values).into_vector(), {rows, cols}));
  insert("adjusted_p_values", to_numpy(std::move(comparison.adjusted_p_values).into_vector(), {rows, cols}));
  insert("log2_fold_changes", to_numpy(std::move(comparison.log2_fold_changes).into_vector(), {rows, cols}));
  return dict.release();
}

void register_group(PyObject* module) {
  add_object(module, "WilcoxonStream", reinterpret_cast<PyObject*>(wilcoxon_stream_type()));
  const FunctionDef functions[] = {
      rank_genes_groups_wilcoxon_dense_def(),
      rank_genes_groups_wilcoxon_def(),
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::de
