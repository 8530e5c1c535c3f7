/*
 * Registers the batch group's three functions on the module, in array order, through add_function.
 */
#include "bindings/batch/batch.hpp"

namespace _tessaloom::batch {

void register_group(PyObject* module) {
  const FunctionDef functions[] = {
      regress_out_def(),
      combat_def(),
      harmony_integrate_def(),
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::batch
