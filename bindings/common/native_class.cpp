/*
 * Out-of-line helpers of the wrapped-class machinery: the two thread errors, the heap-type
 * builder, and the conversion of a tuple-and-dict call into the vectorcall form that native_new
 * passes to bind_arguments.
 */
#include "bindings/common/native_class.hpp"

namespace _tessaloom::detail {

void throw_unsendable(std::string_view native_name) {
  throw PyErr(panic_exception_type(), std::string(native_name) + " is unsendable, but sent to another thread");
}

void report_foreign_release(std::string_view native_name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The pending exception is fetched first and restored last, so a report made from a deallocator
  // leaves an error already in flight untouched.
  PyErr_Fetch(&type, &value, &traceback);
  const std::string message = std::string(native_name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  // WriteUnraisable consumes the RuntimeError just set and reports it through the hook without
  // raising it.
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

PyTypeObject* make_type(const char* qualified_name, std::size_t basic_size, std::vector<PyType_Slot> slots) {
  // PyType_FromSpec reads slots up to a zeroed sentinel, so one is appended here.
  slots.push_back(PyType_Slot{0, nullptr});
  PyType_Spec spec{qualified_name, static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                   slots.data()};
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

VectorArguments vector_arguments(PyObject* args, PyObject* kwargs) {
  VectorArguments out;
  out.nargs = PyTuple_GET_SIZE(args);
  // Positional values stay borrowed from the tuple, which outlives the call.
  for (Py_ssize_t i = 0; i < out.nargs; ++i) out.values.push_back(PyTuple_GET_ITEM(args, i));
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    out.kwnames = PyRef::steal(check(PyTuple_New(PyDict_GET_SIZE(kwargs))));
    Py_ssize_t position = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so the key is increfed to leave the dict's own
      // reference in place.
      Py_INCREF(key);
      PyTuple_SET_ITEM(out.kwnames.get(), k++, key);
      out.values.push_back(value);
    }
  }
  return out;
}

}  // namespace _tessaloom::detail
