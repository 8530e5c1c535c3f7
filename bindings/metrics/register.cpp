#include "bindings/metrics/metrics.hpp"

namespace _tessaloom::metrics {

void register_group(PyObject* module) {
  // modularity last, replacing the one module initialisation added (so __all__ names it twice).
  const FunctionDef functions[] = {
      morans_i_def(),
      gearys_c_def(),
      modularity_def(),
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::metrics
