// The batch group: corrections of batch effects and covariates in expression matrices and
// embeddings.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::batch {

FunctionDef regress_out_def();
FunctionDef combat_def();
FunctionDef harmony_integrate_def();

}  // namespace _tessaloom::batch
