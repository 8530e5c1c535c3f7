#include "bindings/metrics/metrics.hpp"

namespace _tessaloom::metrics {

void register_group(PyObject* module) {
  // morans_i and gearys_c come first once they are built; modularity last, replacing the one module
  // initialisation added (so __all__ names it twice).
  const FunctionDef functions[] = {
      modularity_def(),
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::metrics
