// The device group: whether a usable GPU exists.
#pragma once

#include "bindings/common/python.hpp"

namespace _tessaloom::device {

// gpu_available() takes no arguments; its definition lives for the process.
PyMethodDef* gpu_available_def();

}  // namespace _tessaloom::device
