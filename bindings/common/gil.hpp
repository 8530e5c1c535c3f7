// Runs a computation with the interpreter lock released. No Python object may be touched inside;
// the lock is taken back before anything (a result or an exception) leaves.
#pragma once

#include <utility>

#include "bindings/common/python.hpp"

namespace _tessaloom {

template <class F>
decltype(auto) without_gil(F&& computation) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
  } released;
  return std::forward<F>(computation)();
}

}  // namespace _tessaloom
