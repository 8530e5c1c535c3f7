// The sampling group.
#pragma once

#include "bindings/common/python.hpp"

namespace _tessaloom::sampling {

// Adds the group's functions in their fixed order.
void register_group(PyObject* module);

}  // namespace _tessaloom::sampling
