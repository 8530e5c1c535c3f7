// The module `_tessaloom`: made once per process, refused in a second interpreter. Initialisation
// registers the rows of the registration table (bindings/registration_table.cpp) in order; every
// registration appends to __all__ before setting the attribute, so __all__ lists the names in table
// order. Nothing is computed at import.
#include <cstdint>

#include "bindings/common/errors.hpp"
#include "bindings/common/python.hpp"
#include "bindings/common/registration.hpp"
#include "bindings/registration_table.hpp"

namespace _tessaloom {

namespace {

// The first failure aborts the import.
void initialise(PyObject* module) {
  for (const Registration& row : registration_table()) register_row(module, row);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessaloom",
    "",
    0,  // no per-module state; m_size 0 makes every import call PyInit, so other interpreters are seen
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* the_module = nullptr;       // made once, kept for the process
std::int64_t first_interpreter = -1;  // the interpreter that made it

PyObject* create_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) throw PyErrorAlreadySet{};
  if (first_interpreter == -1) {
    first_interpreter = interpreter;
  } else if (interpreter != first_interpreter) {
    throw PyErr(PyExc_ImportError,
                "tessaloom._tessaloom does not support sub-interpreters: it was already "
                "imported by another interpreter of this process");
  }
  if (the_module != nullptr) {
    Py_INCREF(the_module);
    return the_module;
  }
  PyRef module = PyRef::steal(check(PyModule_Create(&module_def)));
  initialise(module.get());
  the_module = module.release();
  Py_INCREF(the_module);
  return the_module;
}

}  // namespace

}  // namespace _tessaloom

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tessaloom() {
  return _tessaloom::guarded([] { return _tessaloom::create_module(); });
}
