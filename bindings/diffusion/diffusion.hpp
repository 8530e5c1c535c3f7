// The diffusion group: the diffusion map of a connectivity graph and the pseudotime built on it.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::diffusion {

FunctionDef diffmap_def();
FunctionDef dpt_def();

// Adds the group's functions in their fixed order.
void register_group(PyObject* module);

}  // namespace _tessaloom::diffusion
