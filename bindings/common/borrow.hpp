// The registry of numpy buffers borrowed by running calls: any number of read borrows of a region,
// or one write borrow excluding all others. Arrays that view one buffer are matched by their base
// object and the byte ranges they span, so overlapping views conflict.
//
// The registry lives in a capsule on the numpy module, so extension modules that follow the same
// protocol share it. It is only touched with the interpreter lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/common/python.hpp"

namespace _tessaloom {

enum class BorrowMode { Read, Write };

// A registered borrow, released when the guard ends (with the interpreter lock held). It also holds
// a reference to the array.
class Borrow {
 public:
  Borrow() = default;
  Borrow(Borrow&& other) noexcept;
  Borrow& operator=(Borrow&& other) noexcept;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }

  // The borrow, or the ValueError "<name>: <reason>" with the reason "The given array is already
  // borrowed" or "The given array is not writeable".
  static Borrow acquire(PyArrayObject* array, BorrowMode mode, std::string_view name);

  PyArrayObject* array() const { return array_; }
  void release();

 private:
  PyArrayObject* array_ = nullptr;  // owned reference
  std::int64_t token_ = 0;
  BorrowMode mode_ = BorrowMode::Read;
};

}  // namespace _tessaloom
