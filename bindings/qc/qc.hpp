// The qc group: quality-control metrics and the square-root transform of a whole CSR matrix.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::qc {

FunctionDef qc_metrics_def();
FunctionDef sqrt_def();

}  // namespace _tessaloom::qc
