// Exceptions at the binding boundary: the lazily made Python exception, the conversion of core
// errors, and the guard that turns every C++ failure into a Python exception.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bindings/common/python.hpp"
#include "core/base/error.hpp"

namespace _tessaloom {

// A Python exception not made yet: its class and text, turned into an exception object only when
// handed to the interpreter, with the lock held.
class PyErr {
 public:
  PyErr(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
  static PyErr type_error(std::string message) { return {PyExc_TypeError, std::move(message)}; }
  static PyErr value_error(std::string message) { return {PyExc_ValueError, std::move(message)}; }

  PyObject* type() const { return type_; }
  const std::string& message() const { return message_; }
  // Sets the interpreter's error indicator.
  void restore() const;

 private:
  PyObject* type_;
  std::string message_;
};

// Thrown when a C API call failed and left its exception set in the interpreter.
struct PyErrorAlreadySet {};

// Throws PyErrorAlreadySet when `object` is null (a failed C API call), else returns it.
inline PyObject* check(PyObject* object) {
  if (object == nullptr) throw PyErrorAlreadySet{};
  return object;
}

// The text in double quotes, with quotes, backslashes and control characters escaped: how option
// values appear in messages ("flavor must be 'seurat' or 'cell_ranger', got \"Seurat\"").
std::string quoted_text(std::string_view text);

// ValueError for Shape and InvalidParameter, RuntimeError for every other variant; the text is the
// error's display text.
PyErr to_py_error(tessaloom_core::Error error);

// The class raised for broken internal invariants: derived directly from BaseException.
PyObject* panic_exception_type();

// Runs a binding body and turns every escaping C++ failure into a Python exception: PyErr as itself,
// allocation failure as MemoryError, anything else as the panic exception. Returns null on failure.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const PyErr& error) {
    error.restore();
  } catch (const PyErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(panic_exception_type(), "a C API call failed without an exception");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    PyErr_SetString(panic_exception_type(), failure.what());
  } catch (...) {
    PyErr_SetString(panic_exception_type(), "unknown internal failure");
  }
  return nullptr;
}

// Unwraps a Result, raising its Error through to_py_error.
template <class T>
T unwrap(tessaloom_core::Result<T> result) {
  if (!result) throw to_py_error(std::move(result).error());
  return std::move(result).value();
}
inline void unwrap(tessaloom_core::Status status) {
  if (!status) throw to_py_error(std::move(status).error());
}

}  // namespace _tessaloom
