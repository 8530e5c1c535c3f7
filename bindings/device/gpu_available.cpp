// gpu_available(): probes with the interpreter lock held, and releases the device at once.
#include "bindings/common/errors.hpp"
#include "bindings/device/device.hpp"
#include "core/device/device.hpp"

namespace _tessaloom::device {

namespace {

PyObject* gpu_available(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const bool available = tessaloom_core::device::metal_device().has_value();
    return PyBool_FromLong(available ? 1 : 0);
  });
}

PyMethodDef gpu_available_method{"gpu_available", gpu_available, METH_NOARGS, "gpu_available()\n--\n\n"};

}  // namespace

PyMethodDef* gpu_available_def() { return &gpu_available_method; }

}  // namespace _tessaloom::device
