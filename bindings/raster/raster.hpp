// The raster group: rendering of point clouds to RGBA images.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::raster {

FunctionDef render_points_def();

}  // namespace _tessaloom::raster
