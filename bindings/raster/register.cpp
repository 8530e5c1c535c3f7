#include "bindings/raster/raster.hpp"

namespace _tessaloom::raster {

void register_group(PyObject* module) { add_function(module, render_points_def()); }

}  // namespace _tessaloom::raster
