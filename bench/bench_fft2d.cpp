// Two-dimensional complex FFTs of the sizes FFT t-SNE uses (512 to 8192): our own radix-2 transform
// (core/tsne/fft_convolution.hpp) against KissFFT (Debian libkissfft-dev), both single precision,
// both driving rows and columns over the same thread pool, one forward plus one inverse transform
// of a full field per round.
//
// Built only on request, by the CMake option TESSALOOM_BUILD_BENCH:
//   cmake -S . -B build/bench -DTESSALOOM_BUILD_BENCH=ON && cmake --build build/bench --target bench_fft2d
//   taskset -c 0 build/bench/bench/bench_fft2d   # one core: processor time is the cost of the transforms
#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "core/base/parallel.hpp"
#include "core/tsne/fft_convolution.hpp"

namespace parallel = tessaloom_core::parallel;
namespace tsne = tessaloom_core::tsne;

namespace {

// Processor time of the whole process: on a busy machine, a run pinned to one core (taskset -c N)
// is timed by it more reliably than by the wall clock.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double seconds_since(double start) { return cpu_seconds() - start; }

// KissFFT: rows by kiss_fft, columns by kiss_fft_stride into a contiguous scratch column, over the pool.
struct KissTransform {
  std::size_t size;
  kiss_fft_cfg forward_cfg;
  kiss_fft_cfg inverse_cfg;

  explicit KissTransform(std::size_t n)
      : size(n),
        forward_cfg(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)),
        inverse_cfg(kiss_fft_alloc(static_cast<int>(n), 1, nullptr, nullptr)) {}
  ~KissTransform() {
    kiss_fft_free(forward_cfg);
    kiss_fft_free(inverse_cfg);
  }

  void run(kiss_fft_cfg cfg, std::vector<kiss_fft_cpx>& field) const {
    parallel::for_ranges(size, 8, [&](std::size_t begin, std::size_t end) {
      std::vector<kiss_fft_cpx> row(size);
      for (std::size_t r = begin; r < end; ++r) {
        kiss_fft(cfg, field.data() + r * size, row.data());
        std::copy(row.begin(), row.end(), field.begin() + static_cast<std::ptrdiff_t>(r * size));
      }
    });
    parallel::for_ranges(size, 8, [&](std::size_t begin, std::size_t end) {
      std::vector<kiss_fft_cpx> column(size);
      for (std::size_t c = begin; c < end; ++c) {
        kiss_fft_stride(cfg, field.data() + c, column.data(), static_cast<int>(size));
        for (std::size_t r = 0; r < size; ++r) field[r * size + c] = column[r];
      }
    });
  }
};

}  // namespace

int main() {
  std::printf("%zu threads; forward + inverse of a full size x size complex field, best of 3 (processor time)\n",
              parallel::thread_count());
  std::printf("%6s %12s %12s %8s %14s\n", "size", "own (ms)", "kissfft (ms)", "ratio", "max |diff|");
  for (std::size_t size = 512; size <= 8192; size *= 2) {
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> re(size * size), im(size * size);
    for (std::size_t k = 0; k < re.size(); ++k) {
      re[k] = uniform(generator);
      im[k] = uniform(generator);
    }
    std::vector<kiss_fft_cpx> field(size * size);

    const auto fft = tsne::Fft2d::create(size);
    const KissTransform kiss(size);
    double own_best = 1e30, kiss_best = 1e30;
    std::vector<float> own_re, own_im;
    for (int round = 0; round < 3; ++round) {
      own_re = re;
      own_im = im;
      double start = cpu_seconds();
      fft.forward(own_re.data(), own_im.data(), size);
      fft.inverse(own_re.data(), own_im.data(), size);
      own_best = std::min(own_best, seconds_since(start));

      for (std::size_t k = 0; k < re.size(); ++k) field[k] = {re[k], im[k]};
      start = cpu_seconds();
      kiss.run(kiss.forward_cfg, field);
      kiss.run(kiss.inverse_cfg, field);
      kiss_best = std::min(kiss_best, seconds_since(start));
    }
    double difference = 0.0;
    for (std::size_t k = 0; k < re.size(); ++k) {
      difference = std::max<double>(difference, std::abs(own_re[k] - field[k].r));
      difference = std::max<double>(difference, std::abs(own_im[k] - field[k].i));
    }
    std::printf("%6zu %12.1f %12.1f %8.2f %14.3g\n", size, 1e3 * own_best, 1e3 * kiss_best, kiss_best / own_best,
                difference / static_cast<double>(size * size));
  }
}
