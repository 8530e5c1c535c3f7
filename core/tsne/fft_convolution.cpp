/*
 * Performs the two-dimensional FFT convolutions behind the grid repulsion. Radix-2 plans carry
 * bit-reversal tables and per-stage twiddles, and complex transforms of size x size fields run as
 * batches of rows or columns copied into panels. convolve_charges gets the spectrum of the kernel
 * 1 / (1 + d^2)^2 from kernel_transform, which either returns the cached one or builds it with
 * forward_even. It then transforms two complex fields packed from the four charge channels,
 * multiplies them by the spectrum and inverts them. The plans and the single cached spectrum are
 * process-wide, each behind a mutex.
 */
#include "core/tsne/fft_convolution.hpp"

#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::tsne {

namespace {

// Rows or columns transformed together: the butterflies run along panel rows of this many values.
constexpr std::size_t kPanelWidth = 16;
// The minimum row count per pool task in the copy loops.
constexpr std::size_t kMinRowsPerTask = 8;

// The twiddles for stage `half` sit at [half - 1, 2 half - 1) and hold exp(-i pi j / half). For
// size 8, index 0 holds angle 0; indices 1 and 2 hold 0 and -pi/2; indices 3 to 6 hold 0, -pi/4,
// -pi/2 and -3pi/4. That is size - 1 entries in all.
std::shared_ptr<const FftPlan> make_plan(std::size_t log2) {
  auto plan = std::make_shared<FftPlan>();
  const std::size_t size = std::size_t{1} << log2;
  plan->size = size;
  plan->log2 = log2;
  plan->reversed.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::size_t reversed = 0;
    // Reverses the low log2 bits: with log2 = 3, 1 (001) maps to 4 (100) and 6 (110) maps to 3
    // (011).
    for (std::size_t bit = 0; bit < log2; ++bit) reversed |= ((i >> bit) & 1u) << (log2 - 1 - bit);
    plan->reversed[i] = static_cast<std::uint32_t>(reversed);
  }
  // Size 1 has no stage, so it needs no twiddles.
  plan->twiddle_re.resize(size > 1 ? size - 1 : 0);
  plan->twiddle_im.resize(plan->twiddle_re.size());
  for (std::size_t half = 1; half < size; half <<= 1) {
    for (std::size_t j = 0; j < half; ++j) {
      const double angle = -std::numbers::pi * static_cast<double>(j) / static_cast<double>(half);
      plan->twiddle_re[half - 1 + j] = static_cast<float>(std::cos(angle));
      plan->twiddle_im[half - 1 + j] = static_cast<float>(std::sin(angle));
    }
  }
  return plan;
}

// The process-wide plans, one per size, never removed.
std::shared_ptr<const FftPlan> plan_for(std::size_t log2) {
  // Both statics are shared by all callers. The mutex serialises lookups and each plan's first
  // construction.
  static std::mutex mutex;
  static std::map<std::size_t, std::shared_ptr<const FftPlan>> plans;
  std::lock_guard lock(mutex);
  // operator[] inserts an empty slot on a miss. The plan is built under the lock, so each size is
  // built once.
  auto& slot = plans[log2];
  if (!slot) slot = make_plan(log2);
  return slot;
}

// A panel: `size` rows of kPanelWidth contiguous values. Every column of the panel is transformed in
// place by iterative radix-2 butterflies after the bit-reversal permutation of the rows; each
// butterfly runs along a whole panel row, so it vectorises. `conjugate` multiplies the twiddles'
// imaginary parts: 1 forward, -1 inverse.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void transform_panel(float* __restrict re, float* __restrict im, const FftPlan& plan, float conjugate) {
  constexpr std::size_t width = kPanelWidth;
  const std::size_t size = plan.size;
  // Swapping only when r < s moves each pair once; a second swap at s would undo it.
  for (std::size_t r = 0; r < size; ++r) {
    const std::size_t s = plan.reversed[r];
    if (r < s) {
      for (std::size_t k = 0; k < width; ++k) {
        std::swap(re[r * width + k], re[s * width + k]);
        std::swap(im[r * width + k], im[s * width + k]);
      }
    }
  }
  // Radix-2 stages, two at a time where possible: the pair's four rows are read and written once.
  std::size_t half = 1;
  // Stages are paired after this step. With log2 = 3, the single stage at half 1 runs first and
  // one paired pass covers halves 2 and 4. With log2 = 2, one paired pass covers halves 1 and 2.
  // Size 1 runs no stage at all.
  if (plan.log2 % 2 == 1) {
    // An odd stage count starts with one single stage, whose twiddle is 1.
    for (std::size_t start = 0; start < size; start += 2) {
      float* __restrict a_re = re + start * kPanelWidth;
      float* __restrict a_im = im + start * kPanelWidth;
      for (std::size_t k = 0; k < kPanelWidth; ++k) {
        const float b_re = a_re[kPanelWidth + k], b_im = a_im[kPanelWidth + k];
        a_re[kPanelWidth + k] = a_re[k] - b_re;
        a_im[kPanelWidth + k] = a_im[k] - b_im;
        a_re[k] = a_re[k] + b_re;
        a_im[k] = a_im[k] + b_im;
      }
    }
    half = 2;
  }
  for (; half < size; half <<= 2) {
    // w1 holds this stage's twiddles and w2 the next stage's. The first half of w2 serves the (0,
    // 2) butterfly and its second half the (1, 3) one.
    const float* w1_re = plan.twiddle_re.data() + half - 1;
    const float* w1_im = plan.twiddle_im.data() + half - 1;
    const float* w2_re = plan.twiddle_re.data() + 2 * half - 1;
    const float* w2_im = plan.twiddle_im.data() + 2 * half - 1;
    for (std::size_t start = 0; start < size; start += 4 * half) {
      for (std::size_t j = 0; j < half; ++j) {
        // For the inverse, the conjugate factor conjugates each twiddle; the inverse is left
        // unscaled here.
        const float u_re = w1_re[j], u_im = conjugate * w1_im[j];
        const float v_re = w2_re[j], v_im = conjugate * w2_im[j];
        const float s_re = w2_re[half + j], s_im = conjugate * w2_im[half + j];
        float* __restrict p0_re = re + (start + j) * kPanelWidth;
        float* __restrict p0_im = im + (start + j) * kPanelWidth;
        float* __restrict p1_re = p0_re + half * kPanelWidth;
        float* __restrict p1_im = p0_im + half * kPanelWidth;
        float* __restrict p2_re = p1_re + half * kPanelWidth;
        float* __restrict p2_im = p1_im + half * kPanelWidth;
        float* __restrict p3_re = p2_re + half * kPanelWidth;
        float* __restrict p3_im = p2_im + half * kPanelWidth;
        for (std::size_t k = 0; k < kPanelWidth; ++k) {
          // Stage `half`: (0, 1) and (2, 3) with twiddle u.
          const float t1_re = u_re * p1_re[k] - u_im * p1_im[k];
          const float t1_im = u_re * p1_im[k] + u_im * p1_re[k];
          const float t3_re = u_re * p3_re[k] - u_im * p3_im[k];
          const float t3_im = u_re * p3_im[k] + u_im * p3_re[k];
          const float a0_re = p0_re[k] + t1_re, a0_im = p0_im[k] + t1_im;
          const float a1_re = p0_re[k] - t1_re, a1_im = p0_im[k] - t1_im;
          const float a2_re = p2_re[k] + t3_re, a2_im = p2_im[k] + t3_im;
          const float a3_re = p2_re[k] - t3_re, a3_im = p2_im[k] - t3_im;
          // Stage 2 half: (0, 2) with twiddle v, (1, 3) with twiddle s.
          const float t2_re = v_re * a2_re - v_im * a2_im;
          const float t2_im = v_re * a2_im + v_im * a2_re;
          const float t4_re = s_re * a3_re - s_im * a3_im;
          const float t4_im = s_re * a3_im + s_im * a3_re;
          p0_re[k] = a0_re + t2_re;
          p0_im[k] = a0_im + t2_im;
          p2_re[k] = a0_re - t2_re;
          p2_im[k] = a0_im - t2_im;
          p1_re[k] = a1_re + t4_re;
          p1_im[k] = a1_im + t4_im;
          p3_re[k] = a1_re - t4_re;
          p3_im[k] = a1_im - t4_im;
        }
      }
    }
  }
}

enum class Axis { Rows, Columns };

// Calls visit(line, k) for element k of every line in [begin, end), in the order that walks the
// field's memory forwards.
template <class Visit>
void for_each_element(Axis axis, std::size_t begin, std::size_t end, std::size_t size, const Visit& visit) {
  if (axis == Axis::Rows) {
    for (std::size_t line = begin; line < end; ++line) {
      for (std::size_t k = 0; k < size; ++k) visit(line, k);
    }
  } else {
    for (std::size_t k = 0; k < size; ++k) {
      for (std::size_t line = begin; line < end; ++line) visit(line, k);
    }
  }
}

// Lines (rows or columns) [0, count) of the size x size field: batches of kPanelWidth lines are
// copied into a panel (line l of the batch as panel column l), transformed, and copied back.
void transform_lines(float* re, float* im, const FftPlan& plan, float conjugate, std::size_t count, Axis axis) {
  // Rows have stride size between lines and 1 between elements; columns have the reverse. In a 4 x
  // 4 field, element 3 of column 2 is at 2 + 3 x 4 = 14.
  const std::size_t size = plan.size;
  const std::size_t line_stride = axis == Axis::Rows ? size : 1;
  const std::size_t element_stride = axis == Axis::Rows ? 1 : size;
  // The last batch may hold fewer than kPanelWidth lines. The unused panel columns are still
  // transformed but are never copied back.
  const auto batches = parallel::chunks(count, kPanelWidth);
  parallel::for_ranges(batches.size(), 1, [&](std::size_t first, std::size_t last) {
    // Each task owns its panel and reuses it across its batches.
    std::vector<float> panel_re(size * kPanelWidth, 0.0f), panel_im(size * kPanelWidth, 0.0f);
    for (std::size_t b = first; b < last; ++b) {
      const auto [begin, end] = batches[b];
      for_each_element(axis, begin, end, size, [&](std::size_t line, std::size_t k) {
        panel_re[k * kPanelWidth + (line - begin)] = re[line * line_stride + k * element_stride];
        panel_im[k * kPanelWidth + (line - begin)] = im[line * line_stride + k * element_stride];
      });
      transform_panel(panel_re.data(), panel_im.data(), plan, conjugate);
      for_each_element(axis, begin, end, size, [&](std::size_t line, std::size_t k) {
        re[line * line_stride + k * element_stride] = panel_re[k * kPanelWidth + (line - begin)];
        im[line * line_stride + k * element_stride] = panel_im[k * kPanelWidth + (line - begin)];
      });
    }
  });
}

// The cached spectrum: one entry, replaced on every miss.
struct SpectrumCache {
  std::mutex mutex;
  std::size_t n_nodes = 0;
  std::uint32_t spacing_bits = 0;
  std::shared_ptr<const std::vector<float>> spectrum;
};

SpectrumCache& spectrum_cache() {
  static SpectrumCache cache;
  return cache;
}

}  // namespace

// countr_zero gives log2 of a power-of-two size, e.g. 8 for 256.
Fft2d Fft2d::create(std::size_t size) { return Fft2d(plan_for(static_cast<std::size_t>(std::countr_zero(size)))); }

void Fft2d::forward(float* re, float* im, std::size_t nonzero_rows) const {
  // Only the first nonzero_rows rows are transformed. Rows beyond them must be zero, since a zero
  // row transforms to zero and the column pass then sees correct values.
  transform_lines(re, im, *plan_, 1.0f, nonzero_rows, Axis::Rows);
  transform_lines(re, im, *plan_, 1.0f, plan_->size, Axis::Columns);
}

void Fft2d::inverse(float* re, float* im, std::size_t wanted_columns) const {
  // All rows are transformed, then only the first wanted_columns columns. The remaining columns
  // are only row-transformed and must not be read.
  transform_lines(re, im, *plan_, -1.0f, plan_->size, Axis::Rows);
  transform_lines(re, im, *plan_, -1.0f, wanted_columns, Axis::Columns);
}

// Transforms in place a real field that is mirrored along each axis. Such a row's transform is
// real, so packing rows a and b as a + i b and transforming once yields A in re and B in im, with
// no separation step. This halves both the row and the column passes. Size must be even.
void Fft2d::forward_even(float* values) const {
  const std::size_t size = plan_->size;
  const std::size_t half = size / 2;
  const std::size_t cells = checked::alloc_size(size, size);
  std::vector<float> re = memory::zeroed_vector<float>(cells);
  std::vector<float> im = memory::zeroed_vector<float>(cells);
  // Rows 2m and 2m + 1 as the real and imaginary parts of complex row m.
  parallel::for_ranges(half, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      std::copy_n(values + 2 * m * size, size, re.data() + m * size);
      std::copy_n(values + (2 * m + 1) * size, size, im.data() + m * size);
    }
  });
  transform_lines(re.data(), im.data(), *plan_, 1.0f, half, Axis::Rows);
  parallel::for_ranges(half, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      std::copy_n(re.data() + m * size, size, values + 2 * m * size);
      std::copy_n(im.data() + m * size, size, values + (2 * m + 1) * size);
    }
  });
  // Columns 2c and 2c + 1 likewise.
  parallel::for_ranges(size, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    // After the row pass, every column is again real and mirrored, so the same packing holds for
    // column pairs.
    for (std::size_t r = begin; r < end; ++r) {
      for (std::size_t c = 0; c < half; ++c) {
        re[r * size + c] = values[r * size + 2 * c];
        im[r * size + c] = values[r * size + 2 * c + 1];
      }
    }
  });
  transform_lines(re.data(), im.data(), *plan_, 1.0f, half, Axis::Columns);
  parallel::for_ranges(size, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      for (std::size_t c = 0; c < half; ++c) {
        values[r * size + 2 * c] = re[r * size + c];
        values[r * size + 2 * c + 1] = im[r * size + c];
      }
    }
  });
}

std::shared_ptr<const std::vector<float>> kernel_transform(const Fft2d& fft, std::size_t size, std::size_t n_nodes,
                                                           float spacing) {
  SpectrumCache& cache = spectrum_cache();
  // The key compares the spacing's bits, so only the same node count with a bit-identical spacing
  // hits.
  const auto spacing_bits = std::bit_cast<std::uint32_t>(spacing);
  {
    std::lock_guard lock(cache.mutex);
    // The lock covers only the lookup; the spectrum is built without it.
    if (cache.spectrum && cache.n_nodes == n_nodes && cache.spacing_bits == spacing_bits) return cache.spectrum;
  }
  std::vector<float> re = memory::zeroed_vector<float>(checked::alloc_size(size, size));
  // Offset (i, j) gets 1 / (1 + |d|^2)^2 with d = spacing (i, j), written at all four sign
  // combinations so negative offsets land at size - i and size - j. For example, spacing 0.5, i =
  // 2 and j = 0 give |d|^2 = 1, base 2 and kernel 0.25. Offset 0 mirrors onto itself.
  parallel::for_ranges(n_nodes, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float di = spacing * static_cast<float>(i);
      const std::size_t mirrored_i = (size - i) % size;
      for (std::size_t j = 0; j < n_nodes; ++j) {
        const float dj = spacing * static_cast<float>(j);
        const float base = (di * di + dj * dj) + 1.0f;
        const float kernel = 1.0f / (base * base);
        const std::size_t mirrored_j = (size - j) % size;
        re[i * size + j] = kernel;
        re[i * size + mirrored_j] = kernel;
        re[mirrored_i * size + j] = kernel;
        re[mirrored_i * size + mirrored_j] = kernel;
      }
    }
  });
  fft.forward_even(re.data());
  // Shared and const, so a caller holding this spectrum keeps it valid after the cache replaces
  // its entry.
  auto spectrum = std::make_shared<const std::vector<float>>(std::move(re));

  std::lock_guard lock(cache.mutex);
  // A miss replaces the single entry, so alternating between two grids rebuilds the spectrum each
  // time.
  cache.n_nodes = n_nodes;
  cache.spacing_bits = spacing_bits;
  cache.spectrum = spectrum;
  return spectrum;
}

// Pair 0 packs charge channels 0 and 1 as the real and imaginary parts of one complex field; pair
// 1 packs channels 2 and 3. Because the kernel spectrum is real, one multiply convolves both
// packed channels, and the inverse returns them separately in re and im.
std::vector<float> convolve_charges(const Grid& grid, std::span<const float> charges) {
  const std::size_t n_nodes = grid.n_nodes;
  const std::size_t size = fft_size(n_nodes);
  const Fft2d fft = Fft2d::create(size);
  const auto spectrum = kernel_transform(fft, size, n_nodes, grid.spacing);
  const float* kernel = spectrum->data();
  const std::size_t cells = checked::alloc_size(size, size);
  std::vector<float> potentials(checked::alloc_size(4 * n_nodes, n_nodes));
  // The potentials are scaled by 1 / size^2, exact for a power of two.
  const float scale = 1.0f / static_cast<float>(cells);

  auto convolve_pair = [&](std::size_t pair) {
    // Zeroed so the padding beyond the n_nodes x n_nodes charges is zero, as Fft2d::forward
    // requires past nonzero_rows.
    std::vector<float> re = memory::zeroed_vector<float>(cells);
    std::vector<float> im = memory::zeroed_vector<float>(cells);
    parallel::for_ranges(n_nodes, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        for (std::size_t c = 0; c < n_nodes; ++c) {
          re[r * size + c] = charges[(r * n_nodes + c) * 4 + 2 * pair];
          im[r * size + c] = charges[(r * n_nodes + c) * 4 + 2 * pair + 1];
        }
      }
    });
    fft.forward(re.data(), im.data(), n_nodes);
    // The multiply is element-wise, with at least 2^15 elements per task.
    parallel::for_ranges(cells, std::size_t{1} << 15, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        re[k] *= kernel[k];
        im[k] *= kernel[k];
      }
    });
    // Only the first n_nodes columns are inverted, because potentials come from the top-left
    // n_nodes x n_nodes block alone.
    fft.inverse(re.data(), im.data(), n_nodes);
    parallel::for_ranges(n_nodes, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        for (std::size_t c = 0; c < n_nodes; ++c) {
          potentials[(r * n_nodes + c) * 4 + 2 * pair] = re[r * size + c] * scale;
          potentials[(r * n_nodes + c) * 4 + 2 * pair + 1] = im[r * size + c] * scale;
        }
      }
    });
  };
  // The two pairs use separate buffers and write disjoint channels of potentials, so they run
  // concurrently.
  parallel::join([&] { convolve_pair(0); }, [&] { convolve_pair(1); });
  return potentials;
}

}  // namespace tessaloom_core::tsne
