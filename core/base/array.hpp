// Owned and borrowed two-dimensional arrays, row-major, addressed by (row, column).
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/checked.hpp"

namespace tessaloom_core {

// ArrayView2 is a non-owning view over a row-major buffer that the caller must keep alive; neither
// operator() nor row checks bounds.
template <class T>
class ArrayView2 {
 public:
  ArrayView2() = default;
  ArrayView2(const T* data, std::size_t rows, std::size_t cols) : data_(data), rows_(rows), cols_(cols) {}

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  // rows times cols is multiplied without an overflow check.
  std::size_t size() const { return rows_ * cols_; }
  const T* data() const { return data_; }
  // Element (r, c) lives at r * cols + c; with 3 columns, (1, 2) is index 5.
  const T& operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }
  std::span<const T> row(std::size_t r) const { return {data_ + r * cols_, cols_}; }
  std::span<const T> flat() const { return {data_, size()}; }

 private:
  const T* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

// Array2 owns its values in a vector, so copying an Array2 copies the whole buffer.
template <class T>
class Array2 {
 public:
  Array2() = default;
  // The element count is computed through checked::alloc_size rather than a plain product, and
  // every element is set to fill.
  Array2(std::size_t rows, std::size_t cols, T fill = T{})
      : values_(checked::alloc_size(rows, cols), fill), rows_(rows), cols_(cols) {}
  // Takes over a row-major buffer of rows x cols values; a buffer of any other length is a broken
  // invariant (std::logic_error), never an array whose rows reach past it.
  Array2(std::vector<T> values, std::size_t rows, std::size_t cols)
      : values_(std::move(values)), rows_(rows), cols_(cols) {
    const auto expected = checked::checked_mul<std::size_t>(rows, cols);
    // An empty result from checked_mul means rows times cols overflowed, so an overflowing shape
    // throws just as a wrong length does.
    if (!expected || *expected != values_.size()) {
      throw std::logic_error("Array2: " + std::to_string(values_.size()) + " values for " + std::to_string(rows) +
                             " x " + std::to_string(cols));
    }
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return values_.size(); }
  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }
  T& operator()(std::size_t r, std::size_t c) { return values_[r * cols_ + c]; }
  const T& operator()(std::size_t r, std::size_t c) const { return values_[r * cols_ + c]; }
  std::span<T> row(std::size_t r) { return {values_.data() + r * cols_, cols_}; }
  std::span<const T> row(std::size_t r) const { return {values_.data() + r * cols_, cols_}; }
  std::span<const T> flat() const { return values_; }
  std::span<T> flat() { return values_; }
  // The view points into values_, so it dangles once the Array2 is destroyed or its buffer is
  // given away.
  ArrayView2<T> view() const { return {values_.data(), rows_, cols_}; }

  // Gives the buffer away, leaving an empty array.
  std::vector<T> into_vector() && {
    // The shape is reset before the buffer moves out, so the emptied array reports 0 x 0 and not
    // its old size.
    rows_ = cols_ = 0;
    return std::move(values_);
  }

 private:
  std::vector<T> values_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

}  // namespace tessaloom_core
