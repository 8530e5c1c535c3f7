// The qc group.
#pragma once

#include "bindings/common/python.hpp"

namespace _tessaloom::qc {

// Adds the group's functions in their fixed order.
void register_group(PyObject* module);

}  // namespace _tessaloom::qc
