#include "bindings/metrics/metrics.hpp"

namespace _tessaloom::metrics {

void register_group(PyObject* module) {
  const FunctionDef functions[] = {
      morans_i_def(),
      gearys_c_def(),
      // modularity (the n_cells form, replacing the clustering one) comes third.
  };
  for (const FunctionDef& def : functions) add_function(module, def);
}

}  // namespace _tessaloom::metrics
