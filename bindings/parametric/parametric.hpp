// The parametric marker tests: Welch t-tests and logistic-regression markers. Their results are the
// dict of every marker test (de/de.hpp's comparison_to_py).
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::parametric {

FunctionDef rank_genes_groups_t_test_def();
FunctionDef rank_genes_groups_t_test_overestim_var_def();
FunctionDef rank_genes_groups_logreg_def();

// Adds the two t-tests, then the logistic regression.
void register_group(PyObject* module);

}  // namespace _tessaloom::parametric
