// The convolution of the grid's node charges with the squared Cauchy kernel K(r) = 1 / (1 + r^2)^2
// by two-dimensional FFT.
//
// The node charges (n_nodes x n_nodes, four channels) are zero-padded to size x size, size the
// smallest power of two at least 2 n_nodes, so the circular convolution equals the linear one. The
// kernel is laid out mirrored (K at (i, j), (size - i, j), (i, size - j), (size - i, size - j)); being
// real and even, its spectrum is real. Two real channels travel as the real and imaginary parts of
// one complex field: forward transform, multiply by the spectrum, inverse transform, scale by
// 1 / size^2.
//
// The transforms are our own radix-2 FFTs in single precision on split real and imaginary arrays:
// columns in strips whose butterflies run along whole row segments (contiguous, so they vectorise),
// rows likewise after copying batches of them into such a panel. Rows that are zero before a
// forward transform, and columns not read after an inverse one, are skipped. Plans (twiddle tables, bit reversal) are
// made once per size for the process; the latest kernel spectrum is kept for as long as the grid's node count and
// spacing stay the same (while the layout is narrower than 50 the spacing changes every iteration, so there the
// spectrum is recomputed, through the cheaper transform of an even field).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/tsne/interpolation_grid.hpp"

namespace tessaloom_core::tsne {

// The tables of one power-of-two size, shared by every transform of that size.
struct FftPlan {
  std::size_t size = 0;
  std::size_t log2 = 0;
  std::vector<std::uint32_t> reversed;  // bit reversal of every index
  // Twiddles exp(-2 pi i j / (2 h)) for every stage h = 1, 2, 4, ..., size / 2, stage h's h values
  // starting at position h - 1.
  std::vector<float> twiddle_re;
  std::vector<float> twiddle_im;
};

// A two-dimensional FFT of one power-of-two size.
class Fft2d {
 public:
  // The transform of this size, sharing the process-wide plan (made on first use). The size must be
  // a power of two of at least 2.
  static Fft2d create(std::size_t size);

  std::size_t size() const { return plan_->size; }
  // Unscaled forward transform (sign -1) of the size x size field (row-major, split complex) in
  // place; rows from `nonzero_rows` on must be zero.
  void forward(float* re, float* im, std::size_t nonzero_rows) const;
  // Unscaled inverse transform (sign +1) in place; only columns below `wanted_columns` are correct
  // after.
  void inverse(float* re, float* im, std::size_t wanted_columns) const;

  // The forward transform of a real size x size field that is even along both axes
  // (x[i][j] = x[(size - i) % size][j] = x[i][(size - j) % size]), in place: its spectrum is real, so
  // two rows, and then two columns, share each complex transform (half the work of `forward`).
  void forward_even(float* values) const;

  // Whether two handles share one plan.
  bool shares_plan_with(const Fft2d& other) const { return plan_ == other.plan_; }

 private:
  explicit Fft2d(std::shared_ptr<const FftPlan> plan) : plan_(std::move(plan)) {}
  std::shared_ptr<const FftPlan> plan_;
};

// The real spectrum (size x size) of the mirrored kernel on a grid of n_nodes nodes per axis spaced
// `spacing` apart. The latest spectrum is cached for the process (one entry) and shared.
std::shared_ptr<const std::vector<float>> kernel_transform(const Fft2d& fft, std::size_t size, std::size_t n_nodes,
                                                           float spacing);

// The potentials of the node charges (4 n_nodes^2 values, node-major, four channels): each channel
// convolved with the kernel. The spectrum is fetched through kernel_transform's cache.
std::vector<float> convolve_charges(const Grid& grid, std::span<const float> charges);

}  // namespace tessaloom_core::tsne
