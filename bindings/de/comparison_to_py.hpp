// The result of every marker test as Python sees it, shared by the de and parametric groups.
#pragma once

#include "bindings/common/python.hpp"
#include "core/markers/comparison.hpp"

namespace _tessaloom::de {

// The dict of a marker test: "scores" (float32), "p_values", "adjusted_p_values" (float64) and
// "log2_fold_changes" (float32), each (n_groups, n_genes), inserted in this order; the arrays take
// over the record's buffers.
PyObject* comparison_to_py(tessaloom_core::markers::Comparison&& comparison);

}  // namespace _tessaloom::de
