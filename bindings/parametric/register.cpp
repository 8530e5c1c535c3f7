/*
 * Adds the parametric functions in a fixed order: the plain t-test, the overestimated-variance
 * t-test, then logistic regression.
 */
#include "bindings/parametric/parametric.hpp"

namespace _tessaloom::parametric {

void register_group(PyObject* module) {
  const FunctionDef functions[] = {
      rank_genes_groups_t_test_def(),
      rank_genes_groups_t_test_overestim_var_def(),
      rank_genes_groups_logreg_def(),
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::parametric
