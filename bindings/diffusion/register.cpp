/*
 * Adds the diffusion group's functions to the module in table order: diffmap, then dpt.
 */
#include "bindings/diffusion/diffusion.hpp"

namespace _tessaloom::diffusion {

void register_group(PyObject* module) {
  const FunctionDef functions[] = {
      diffmap_def(),
      dpt_def(),
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::diffusion
