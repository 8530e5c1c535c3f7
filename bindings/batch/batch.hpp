// The batch group: corrections of batch effects and covariates in expression matrices and
// embeddings.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::batch {

FunctionDef regress_out_def();
FunctionDef combat_def();
FunctionDef harmony_integrate_def();

// Adds the group's functions in their fixed order: regress_out, combat, harmony_integrate.
void register_group(PyObject* module);

}  // namespace _tessaloom::batch
