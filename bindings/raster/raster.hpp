// The raster group: rendering of point clouds to RGBA images.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::raster {

FunctionDef render_points_def();

// Adds the group's functions in their fixed order.
void register_group(PyObject* module);

}  // namespace _tessaloom::raster
