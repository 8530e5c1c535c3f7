// The differential-expression group: the Wilcoxon rank-sum marker tests on CSR and dense matrices
// and the streamed test's class. Their results are the dict of every marker test
// (de/comparison_to_py.hpp).
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::de {

FunctionDef rank_genes_groups_wilcoxon_dense_def();
FunctionDef rank_genes_groups_wilcoxon_def();
// The type object of WilcoxonStream, made on first use.
PyTypeObject* wilcoxon_stream_type();

}  // namespace _tessaloom::de
