// Registration functions of the binding groups, called in this order after the direct functions:
// embedding, raster, de, diffusion, metrics, parametric, paga, qc, sampling, batch, scoring, layout.
// Each adds its functions in its own fixed order; a group whose functions are not built is absent.
#pragma once

#include "bindings/python.hpp"

namespace _tessaloom {

namespace embedding {
void register_group(PyObject* module);
}
namespace diffusion {
void register_group(PyObject* module);
}
namespace qc {
void register_group(PyObject* module);
}
namespace sampling {
void register_group(PyObject* module);
}

}  // namespace _tessaloom
