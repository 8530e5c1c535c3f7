// The diffusion group: the diffusion map of a connectivity graph and the pseudotime built on it.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::diffusion {

FunctionDef diffmap_def();
FunctionDef dpt_def();

}  // namespace _tessaloom::diffusion
