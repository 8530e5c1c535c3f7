// Python and numpy headers, included in this order by every binding file.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// One numpy API table for the whole module; numpy.cpp owns it and imports it on first use.
#define PY_ARRAY_UNIQUE_SYMBOL TESSALOOM_ARRAY_API
#ifndef TESSALOOM_OWNS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <utility>

namespace _tessaloom {

// An owned reference.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* object) { return PyRef(object); }
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Imports numpy's C API on first use (with the interpreter lock held); throws when it cannot.
void ensure_numpy();

}  // namespace _tessaloom
