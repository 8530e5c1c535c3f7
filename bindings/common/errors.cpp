#include "bindings/common/errors.hpp"

namespace _tessaloom {

void PyErr::restore() const {
  PyObject* text = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace");
  if (text == nullptr) return;  // the decoding error is set instead
  PyErr_SetObject(type_, text);
  Py_DECREF(text);
}

PyErr to_py_error(tessaloom_core::Error error) {
  using Kind = tessaloom_core::Error::Kind;
  const bool value_error = error.kind() == Kind::Shape || error.kind() == Kind::InvalidParameter;
  return PyErr(value_error ? PyExc_ValueError : PyExc_RuntimeError, error.display());
}

PyObject* panic_exception_type() {
  // Made once, with the interpreter lock held, and kept for the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "tessaloom.PanicException",
      "A broken internal invariant of tessaloom's native code. Derived from BaseException, so that\n"
      "`except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  return type != nullptr ? type : PyExc_SystemError;
}

}  // namespace _tessaloom
