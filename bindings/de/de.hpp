// The differential-expression group: the Wilcoxon rank-sum marker tests on CSR and dense matrices
// and the streamed test's class, and the conversion of a test's Comparison into its dict.
#pragma once

#include "bindings/common/args.hpp"
#include "core/markers/comparison.hpp"

namespace _tessaloom::de {

// The dict of a marker test: "scores" (float32), "p_values", "adjusted_p_values" (float64) and
// "log2_fold_changes" (float32), each (n_groups, n_genes), inserted in this order; the arrays take
// over the record's buffers.
PyObject* comparison_to_py(tessaloom_core::markers::Comparison&& comparison);

FunctionDef rank_genes_groups_wilcoxon_dense_def();
FunctionDef rank_genes_groups_wilcoxon_def();
// The type object of WilcoxonStream, made on first use.
PyTypeObject* wilcoxon_stream_type();

// Adds the class WilcoxonStream, then the dense and the CSR test.
void register_group(PyObject* module);

}  // namespace _tessaloom::de
