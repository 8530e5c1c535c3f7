// The parametric marker tests: Welch t-tests and logistic-regression markers. Their results are the
// dict of every marker test (de/comparison_to_py.hpp).
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::parametric {

FunctionDef rank_genes_groups_t_test_def();
FunctionDef rank_genes_groups_t_test_overestim_var_def();
FunctionDef rank_genes_groups_logreg_def();

}  // namespace _tessaloom::parametric
