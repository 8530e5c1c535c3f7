// The centred points as NN-descent reads them: rows, prefetches of rows visited out of order, and
// squared distances summed in dimension order in single precision, one pair at a time or from one
// point to a gathered block of others in vector lanes (the same bits either way).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/base/array.hpp"

namespace tessaloom_core::nndescent::detail {

// Points per task of the per-point phases: short enough to balance the uneven local joins.
inline constexpr std::size_t kPointsPerTask = 64;

// The centred points, row-major n x d.
using Points = ArrayView2<float>;

inline const float* row_of(const Points& points, std::size_t i) { return points.data() + i * points.cols(); }

// Asks for a row's cache lines ahead of use: rows are visited in an order scattered over memory,
// so the hardware cannot guess them.
inline void prefetch_row(const Points& points, std::size_t i) {
  constexpr std::size_t kLineFloats = 64 / sizeof(float);
  const float* row = row_of(points, i);
  for (std::size_t j = 0; j < points.cols(); j += kLineFloats) __builtin_prefetch(row + j);
}

// Sum over the dimensions, in dimension order and single precision, of (a - b)^2.
inline float squared_distance(const float* a, const float* b, std::size_t d) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    const float difference = a[j] - b[j];
    sum += difference * difference;
  }
  return sum;
}

// The rows of a few points stored dimension-major (slots padded to a multiple of the lane count),
// so that the distances from one of them to many others run as vector lanes over the slots; each
// lane sums its own distance in dimension order, so the bits equal the one-pair-at-a-time sum.
class RowBlock {
 public:
  static constexpr std::size_t kLanes = 8;

  void gather(const Points& points, std::span<const std::uint32_t> ids) {
    width_ = ids.size();
    stride_ = (width_ + kLanes - 1) / kLanes * kLanes;
    d_ = points.cols();
    values_.resize(stride_ * d_);
    zeros_.resize(d_, 0.0f);
    for (std::size_t slot = 0; slot < std::min<std::size_t>(width_, 8); ++slot) prefetch_row(points, ids[slot]);
    for (std::size_t slot = 0; slot < stride_; ++slot) {
      if (slot + 8 < width_) prefetch_row(points, ids[slot + 8]);
      // Padding slots hold zeros; their distances are never read.
      const float* row = slot < width_ ? row_of(points, ids[slot]) : zeros_.data();
      for (std::size_t j = 0; j < d_; ++j) values_[j * stride_ + slot] = row[j];
    }
  }

  // Room a distance buffer needs.
  std::size_t stride() const { return stride_; }

  // out[s] = the squared distance between slots `from` and s, for s in [first, width); slots
  // before `first` in its lane group are overwritten too.
  void distances(std::size_t from, std::size_t first, float* out) const {
    // Two registers of four lanes (the baseline x86-64 vector width).
    using Quad = float __attribute__((vector_size(4 * sizeof(float))));
    for (std::size_t group = first / kLanes * kLanes; group < width_; group += kLanes) {
      Quad low = {};
      Quad high = {};
      const float* column = values_.data() + group;
      const float* own = values_.data() + from;
      for (std::size_t j = 0; j < d_; ++j, column += stride_, own += stride_) {
        Quad low_values;
        Quad high_values;
        std::memcpy(&low_values, column, sizeof low_values);
        std::memcpy(&high_values, column + 4, sizeof high_values);
        const float x = *own;
        const Quad low_difference = low_values - x;
        const Quad high_difference = high_values - x;
        low += low_difference * low_difference;
        high += high_difference * high_difference;
      }
      std::memcpy(out + group, &low, sizeof low);
      std::memcpy(out + group + 4, &high, sizeof high);
    }
  }

 private:
  std::vector<float> values_;
  std::vector<float> zeros_;
  std::size_t width_ = 0;
  std::size_t stride_ = 0;
  std::size_t d_ = 0;
};

}  // namespace tessaloom_core::nndescent::detail
