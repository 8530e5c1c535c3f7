// Kernel density estimate with Scott's bandwidth: H = f^2 C, f = n^(-1/(d+4)), C the sample
// covariance. With H = L L^T (Cholesky), the points are whitened, y = L^-1 (x - mean), and the
// density at cell i is proportional to sum_j exp(-|y_i - y_j|^2 / 2); the constant factor drops out
// of the final min-max scaling, so none is applied.
//
// The mean, covariance, factorisation and whitening are 64-bit host code. The n^2 kernel terms run
// on the pool, one task owning each row's sum: squared distances from norms and dot products,
// |y_i|^2 + |y_j|^2 - 2 y_i.y_j clamped at 0, in 32 bits; the exponential is a polynomial the
// compiler vectorises (within 2 ulp of expf); each row sums in 64-bit lanes, rounded once.
#include "core/layout/embedding_density.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::layout {

namespace {

constexpr std::size_t kMaxCells = 100000;
constexpr std::size_t kColumnTile = 256;
constexpr std::size_t kRowsPerTask = 16;
constexpr double kCollinearPivot = 0x1.0p-44;

constexpr std::size_t kLanes = 16;
// Columns side by side, written as vector types: in a scalar loop the compiler computes the
// exponential only for the lanes that keep it, which vectorises only where the target has masked
// arithmetic. The vector form keeps every instruction set on whole-lane arithmetic, each lane exactly
// as the scalar formula would compute it. The kLanes sums are held as two halves of eight, the width
// of a 256-bit register, which every instruction set lowers well.
constexpr std::size_t kHalf = kLanes / 2;
using Lanes = float __attribute__((vector_size(kHalf * sizeof(float))));
using LaneInts = std::int32_t __attribute__((vector_size(kHalf * sizeof(std::int32_t))));

[[gnu::always_inline]] inline void load(const float* values, Lanes& out) { std::memcpy(&out, values, sizeof(out)); }

// e^x for x <= 0 in 32-bit arithmetic: x = k ln2 + r with |r| <= ln2 / 2, e^r by its degree-7
// Taylor polynomial, 2^k through the exponent bits. Below -87 (where expf nears the subnormals) the
// result is 0, far below the resolution of a row sum that holds the cell's own term 1. NaN stays NaN.
// Lanes travel by reference: by value they would change the calling convention between the
// instruction sets this is compiled for.
[[gnu::always_inline]] inline void exp_nonpositive(const Lanes& x, Lanes& out) {
  constexpr float kLog2e = 1.44269504088896341f;
  constexpr float kLn2High = 0.693145751953125f;  // ln 2 in 16 bits, so k * kLn2High is exact
  constexpr float kLn2Low = 1.42860682030941723212e-6f;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding and subtracting it rounds to an integer
  const Lanes zero{};
  const auto underflow = x < -87.0f;
  const Lanes clamped = underflow ? zero - 87.0f : x;
  const Lanes k = (clamped * kLog2e + kRound) - kRound;
  const Lanes r = (clamped - k * kLn2High) - k * kLn2Low;
  Lanes p = zero + 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  // k is an integer in [-126, 0] unless x is NaN, whose r carries the NaN through p.
  const Lanes exponent = (k >= -126.0f) & (k <= 0.0f) ? k : zero;
  const LaneInts bits = (__builtin_convertvector(exponent, LaneInts) + 127) << 23;
  Lanes scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  out = underflow ? zero : p * scale;
}

// Adds the terms of columns [start + j, start + j + kHalf) of row i to `sums`; columns at or beyond
// `width` add 0.
[[gnu::always_inline]] inline void add_terms(const float* dots, const float* norms, float norm_i, std::size_t start,
                                             std::size_t j, std::size_t width, Lanes& sums) {
  LaneInts lane_index;
  for (std::size_t lane = 0; lane < kHalf; ++lane) lane_index[lane] = static_cast<std::int32_t>(j + lane);
  Lanes dot, norm_j, term;
  load(dots + j, dot);
  load(norms + start + j, norm_j);
  Lanes distance = (-2.0f * dot + norm_i) + norm_j;
  distance = distance < 0.0f ? Lanes{} : distance;
  exp_nonpositive(-0.5f * distance, term);
  sums += lane_index < static_cast<std::int32_t>(width) ? term : Lanes{};
}

// Row i's sum of exp(-D_ij / 2) over all j, D from the whitened coordinates held column by column
// (norms padded to whole tiles).
// Terms are summed in 16 single-precision lanes per tile of columns, the tiles' lanes in 64 bits.
[[gnu::target_clones("avx512f", "avx2", "default")]]
double kernel_row_sum(const float* columns, const float* norms, std::size_t n, std::size_t d, std::size_t i) {
  static_assert(kColumnTile % kLanes == 0);
  double totals[kLanes] = {};
  float dots[kColumnTile];
  const float norm_i = norms[i];
  for (std::size_t start = 0; start < n; start += kColumnTile) {
    const std::size_t width = std::min(kColumnTile, n - start);
    std::fill(dots, dots + kColumnTile, 0.0f);
    for (std::size_t k = 0; k < d; ++k) {
      const float yi = columns[k * n + i];
      const float* column = columns + k * n + start;
      for (std::size_t j = 0; j < width; ++j) dots[j] += yi * column[j];
    }
    Lanes low{};   // lanes 0 to 7
    Lanes high{};  // lanes 8 to 15
    for (std::size_t j = 0; j < kColumnTile; j += kLanes) {
      add_terms(dots, norms, norm_i, start, j, width, low);
      add_terms(dots, norms, norm_i, start, j + kHalf, width, high);
    }
    for (std::size_t lane = 0; lane < kHalf; ++lane) {
      totals[lane] += low[lane];
      totals[kHalf + lane] += high[lane];
    }
  }
  double total = 0.0;
  for (double lane : totals) total += lane;
  return total;
}

Error degenerate_embedding() {
  return Error::shape("an embedding whose columns are not collinear, so its covariance is invertible",
                      "a degenerate embedding");
}

}  // namespace

Result<std::vector<float>> embedding_density(ArrayView2<float> embedding) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  if (d < 1) return Error::shape("an embedding with at least 1 column", "0");
  if (n <= d) {
    return Error::shape("more than " + std::to_string(d) + " cells, so the bandwidth is determined",
                        std::to_string(n) + " cells");
  }
  if (n > kMaxCells) return Error::invalid_parameter("n_cells", "at most 100000", std::to_string(n));
  // A column of one value has no variance, but its mean, summed as value / n cell by cell, need not
  // come out as that value: the rounding would pass the pivot test below as a variance of its own.
  for (std::size_t j = 0; j < d; ++j) {
    bool constant = true;
    for (std::size_t i = 1; i < n && constant; ++i) constant = embedding(i, j) == embedding(0, j);
    if (constant) return degenerate_embedding();
  }

  const auto count = static_cast<double>(n);
  std::vector<double> mean(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) mean[j] += embedding(i, j) / count;
  }
  std::vector<double> covariance(checked::alloc_size(d, d), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < d; ++a) {
      const double delta = static_cast<double>(embedding(i, a)) - mean[a];
      for (std::size_t b = 0; b <= a; ++b)
        covariance[a * d + b] += delta * (static_cast<double>(embedding(i, b)) - mean[b]);
    }
  }
  const double factor = std::pow(count, -1.0 / static_cast<double>(d + 4));
  std::vector<double> bandwidth(checked::alloc_size(d, d));
  for (std::size_t a = 0; a < d; ++a) {
    for (std::size_t b = 0; b <= a; ++b) {
      bandwidth[a * d + b] = bandwidth[b * d + a] = factor * (factor * (covariance[a * d + b] / (count - 1.0)));
    }
  }
  std::vector<double> lower(checked::alloc_size(d, d), 0.0);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += lower[i * d + k] * lower[j * d + k];
      const double v = bandwidth[i * d + j] - s;
      if (j == i) {
        // v / H_ii is 1 - R^2 of column i against the earlier ones. Collinear columns leave only
        // rounding there (about 2^-48 for float inputs, which may come out positive), and their
        // whitened coordinate would be noise; a pivot within 2^-44 of the diagonal counts as zero.
        if (!(v > bandwidth[i * d + i] * kCollinearPivot)) return degenerate_embedding();
        lower[i * d + i] = std::sqrt(v);
      } else {
        lower[i * d + j] = v / lower[j * d + j];
      }
    }
  }

  // Whitened coordinates, column by column, and their squared norms.
  std::vector<float> columns(checked::alloc_size(n, d));
  // Padded to whole tiles, so the kernel's tiles read no further than their end.
  std::vector<float> norms((n + kColumnTile - 1) / kColumnTile * kColumnTile, 0.0f);
  parallel::for_ranges(n, 1024, [&](std::size_t begin, std::size_t end) {
    std::vector<double> y(d);
    for (std::size_t i = begin; i < end; ++i) {
      double squares = 0.0;
      for (std::size_t j = 0; j < d; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k < j; ++k) s += lower[j * d + k] * y[k];
        y[j] = ((static_cast<double>(embedding(i, j)) - mean[j]) - s) / lower[j * d + j];
        const float stored = checked::narrow_to_float(y[j]);
        columns[j * n + i] = stored;
        squares += static_cast<double>(stored) * stored;
      }
      norms[i] = checked::narrow_to_float(squares);
    }
  });

  std::vector<float> density(n);
  parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      density[i] = checked::narrow_to_float(kernel_row_sum(columns.data(), norms.data(), n, d, i));
    }
  });

  float smallest = std::numeric_limits<float>::infinity();
  float largest = -std::numeric_limits<float>::infinity();
  for (float v : density) {
    if (v < smallest) smallest = v;  // NaN never compares
    if (v > largest) largest = v;
  }
  const float range = largest - smallest;
  if (range > 0.0f) {
    for (float& v : density) v = (v - smallest) / range;
  } else {
    std::fill(density.begin(), density.end(), 0.0f);
  }
  return density;
}

}  // namespace tessaloom_core::layout
