// Subsampling: with replacement, n_keep independent draws sample_below(n_cells). Without
// replacement one of three samplers of distinct indices, chosen by how large the selection A is
// against the population N (single-precision cost estimates, so the choice is reproducible):
// Floyd's algorithm for small A (memory for A indices, a linear membership search per draw), a
// partial Fisher-Yates shuffle when A is a large part of N (memory for all N), and rejection of
// repeated uniform draws for large A that is still a small part of N.
//
// Downsampling thins counts unit by unit. Without replacement, selection sampling: each unit of the
// pool survives with probability need / pool at its turn, so exactly `target` units survive. With
// replacement, `target` points uniform on (0, T] are generated largest first by the order-statistics
// recurrence d <- d * (1 - u)^(1/m), and an entry occupying (lower, upper] of the cumulative counts
// receives the points falling in it.
#include "core/sampling/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::sampling {

using random::SeededRng;
using sparse::CsrMatrix;

namespace {

// ---- subsample --------------------------------------------------------------------------------

enum class Sampler { Floyd, InPlace, Rejection };

// The cost estimates are evaluated in single precision, product by product, as the selection of
// cells depends on which sampler runs.
Sampler choose_sampler(std::uint32_t population, std::uint32_t amount) {
  constexpr float kC0[2] = {1.6f, 8.0f / 45.0f};
  constexpr float kC1[2] = {10.0f, 70.0f / 9.0f};
  constexpr float kC2[2] = {270.0f, 330.0f / 9.0f};
  const int j = population > 499999 ? 1 : 0;
  const auto n = static_cast<float>(population);
  const auto a = static_cast<float>(amount);
  if (amount < 163) {
    if (amount <= 11) return Sampler::Floyd;
    const float product = kC0[j] * a;
    const float sum = kC1[j] + product;
    const float estimate = sum * a;
    return estimate > n ? Sampler::InPlace : Sampler::Floyd;
  }
  const float estimate = kC2[j] * a;
  return estimate > n ? Sampler::InPlace : Sampler::Rejection;
}

// Floyd's algorithm: one draw per t = N - A .. N - 1. Below 50 indices a repeated draw inserts t in
// its place (the list comes out in random order); from 50 on t is appended and the list shuffled.
std::vector<std::uint32_t> floyd(SeededRng& rng, std::uint32_t population, std::uint32_t amount) {
  const bool insert_in_place = amount < 50;
  std::vector<std::uint32_t> list;
  list.reserve(amount);
  for (std::uint32_t t = population - amount; t < population; ++t) {
    const std::uint32_t r = rng.sample_inclusive(0, t);
    const auto found = std::find(list.begin(), list.end(), r);
    if (insert_in_place) {
      if (found != list.end()) {
        list.insert(found, t);
      } else {
        list.push_back(r);
      }
    } else {
      list.push_back(found != list.end() ? t : r);
    }
  }
  if (!insert_in_place) {
    for (std::uint32_t i = amount; i-- > 1;) std::swap(list[i], list[rng.sample_inclusive(0, i)]);
  }
  return list;
}

// A partial Fisher-Yates shuffle of 0 .. N - 1, keeping the first A.
std::vector<std::uint32_t> partial_shuffle(SeededRng& rng, std::uint32_t population, std::uint32_t amount) {
  std::vector<std::uint32_t> list(population);
  std::iota(list.begin(), list.end(), std::uint32_t{0});
  for (std::uint32_t i = 0; i < amount; ++i) std::swap(list[i], list[rng.sample_inclusive(i, population - 1)]);
  list.resize(amount);
  list.shrink_to_fit();
  return list;
}

// Uniform draws with the exact zone, a repeat drawn again.
std::vector<std::uint32_t> rejection(SeededRng& rng, std::uint32_t population, std::uint32_t amount) {
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(amount);
  std::vector<std::uint32_t> list;
  list.reserve(amount);
  for (std::uint32_t i = 0; i < amount; ++i) {
    std::uint32_t r;
    do {
      r = rng.sample_uniform_below_u32(population);
    } while (!seen.insert(r).second);
    list.push_back(r);
  }
  return list;
}

// ---- downsample_counts ------------------------------------------------------------------------

constexpr const char* kCountRule = "a whole non-negative number of counts";

// Finite, not below zero (-0 included) and whole.
bool is_count(float value) { return std::isfinite(value) && value >= 0.0f && std::trunc(value) == value; }

// A stored value as a count; values are checked before they are read, the saturation only keeps a
// misuse of `thin` defined.
std::uint64_t count_of(float value) { return checked::saturating_cast<std::uint64_t>(value); }

// Every stored value is a count below 2^64 and every row total fits in 64 bits; the first failure
// in storage order is reported. Returns the row totals.
Result<std::vector<std::uint64_t>> row_totals(const CsrMatrix& matrix) {
  std::vector<std::uint64_t> totals(matrix.n_rows(), 0);
  for (std::size_t row = 0; row < matrix.n_rows(); ++row) {
    std::uint64_t total = 0;
    for (const float value : matrix.row_values(row)) {
      if (!is_count(value)) return Error::invalid_parameter("matrix values", kCountRule, format::value_text(value));
      // 2^64 is a float; every float below it converts to an unsigned 64-bit count exactly.
      if (value >= 0x1p64f) {
        return Error::invalid_parameter("matrix values", "a whole non-negative number of counts below 2^64",
                                        format::value_text(value));
      }
      const auto sum = checked::checked_add<std::uint64_t>(total, static_cast<std::uint64_t>(value));
      if (!sum) return Error::shape("row totals below 2^64 counts", "a larger total in row " + std::to_string(row));
      total = *sum;
    }
    totals[row] = total;
  }
  return totals;
}

// The one given target as a count. A whole target at or above 2^64 saturates: no row or matrix
// total reaches it, exactly as for the unbounded target.
Result<std::uint64_t> target_count(std::optional<float> counts_per_cell, std::optional<float> total_counts) {
  if (counts_per_cell && total_counts) {
    return Error::invalid_parameter("counts_per_cell/total_counts", "exactly one of the two", "both");
  }
  if (!counts_per_cell && !total_counts) {
    return Error::invalid_parameter("counts_per_cell/total_counts", "exactly one of the two", "neither");
  }
  const char* parameter = counts_per_cell ? "counts_per_cell" : "total_counts";
  const float target = counts_per_cell ? *counts_per_cell : *total_counts;
  if (!is_count(target)) return Error::invalid_parameter(parameter, kCountRule, format::value_text(target));
  return checked::saturating_cast<std::uint64_t>(target);
}

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;  // the SplitMix64 stream increment
constexpr std::size_t kMinRowsPerTask = 64;

// Each row above the target gets its own generator, seeded from the seed and the row number alone,
// so rows are thinned independently (and in parallel) with the same result as one after another.
void thin_rows(const CsrMatrix& matrix, std::span<const std::uint64_t> totals, std::vector<float>& values,
               std::uint64_t limit, Replacement replacement, std::uint64_t seed) {
  const auto indptr = matrix.indptr();
  parallel::for_ranges(matrix.n_rows(), kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      if (totals[row] <= limit) continue;
      auto rng = SeededRng::from_seed(random::mix64(seed + static_cast<std::uint64_t>(row) * kGoldenGamma));
      const std::span<float> row_values(values.data() + indptr[row], indptr[row + 1] - indptr[row]);
      thin(row_values, totals[row], limit, replacement, rng);
    }
  });
}

// The entries whose thinned value is not zero, in storage order.
Result<CsrMatrix> without_zeros(const CsrMatrix& matrix, std::span<const float> values) {
  const auto indptr = matrix.indptr();
  const auto indices = matrix.indices();
  std::vector<std::uint32_t> kept_indptr(indptr.size(), 0);
  std::vector<std::uint32_t> kept_indices;
  std::vector<float> kept_values;
  kept_indices.reserve(matrix.nnz());
  kept_values.reserve(matrix.nnz());
  for (std::size_t row = 0; row < matrix.n_rows(); ++row) {
    for (std::uint32_t k = indptr[row]; k < indptr[row + 1]; ++k) {
      if (values[k] == 0.0f) continue;
      kept_indices.push_back(indices[k]);
      kept_values.push_back(values[k]);
    }
    kept_indptr[row + 1] = static_cast<std::uint32_t>(kept_values.size());
  }
  return CsrMatrix::create(std::move(kept_indptr), std::move(kept_indices), std::move(kept_values), matrix.n_cols());
}

void thin_without_replacement(std::span<float> values, std::uint64_t total, std::uint64_t target, SeededRng& rng) {
  std::uint64_t pool = total;
  std::uint64_t need = target;
  for (float& value : values) {
    std::uint64_t remaining = count_of(value);
    std::uint64_t kept = 0;
    while (remaining > 0 && need > 0) {
      if (pool == need) {
        // Every unit left in the pool is needed: the rest of the entry survives without a draw.
        kept += remaining;
        need -= remaining;
        pool -= remaining;
        remaining = 0;
        break;
      }
      if (rng.sample_below(pool) < need) {
        ++kept;
        --need;
      }
      --pool;
      --remaining;
    }
    pool -= remaining;
    value = static_cast<float>(kept);
  }
}

void thin_with_replacement(std::span<float> values, std::uint64_t total, std::uint64_t target, SeededRng& rng) {
  const auto scale = static_cast<double>(total);
  // The largest of the points not yet placed is pending at x = d * T; m points follow it.
  bool pending = target > 0;
  double d = 0.0;
  double x = 0.0;
  std::uint64_t m = 0;
  if (pending) {
    d = std::pow(1.0 - rng.uniform_double(), 1.0 / static_cast<double>(target));
    m = target - 1;
    x = d * scale;
  }
  std::uint64_t upper = total;
  for (std::size_t k = values.size(); k-- > 0;) {
    const std::uint64_t lower = upper - count_of(values[k]);
    std::uint64_t taken = 0;
    if (pending && x >= static_cast<double>(lower)) {
      taken = 1;
      pending = false;
      while (m > 0) {
        d = d * std::pow(1.0 - rng.uniform_double(), 1.0 / static_cast<double>(m));
        --m;
        x = d * scale;
        if (x < static_cast<double>(lower)) {
          pending = true;  // for a lower entry
          break;
        }
        ++taken;
      }
    }
    values[k] = static_cast<float>(taken);
    upper = lower;
  }
}

}  // namespace

Result<std::vector<std::uint32_t>> subsample(std::uint64_t n_cells, std::uint64_t n_keep, Replacement replacement,
                                             std::uint64_t seed) {
  // The indices are 32-bit: a larger population would have its indices silently truncated.
  if (n_cells > 0xFFFFFFFFull) {
    return Error::invalid_parameter("n_cells", "below 4294967296", format::value_text(n_cells));
  }
  if (replacement == Replacement::With) {
    if (n_cells == 0 && n_keep > 0) {
      return Error::invalid_parameter("n_keep", "zero when there are no cells", format::value_text(n_keep));
    }
    // An impossible count fails as an allocation, before any draw.
    std::vector<std::uint32_t> out;
    out.reserve(checked::alloc_size(n_keep, sizeof(std::uint32_t)) / sizeof(std::uint32_t));
    auto rng = SeededRng::from_seed(seed);
    for (std::uint64_t i = 0; i < n_keep; ++i) out.push_back(static_cast<std::uint32_t>(rng.sample_below(n_cells)));
    return out;
  }
  if (n_keep > n_cells) {
    return Error::invalid_parameter("n_keep", "at most the number of cells unless replace is set",
                                    format::value_text(n_keep));
  }
  auto rng = SeededRng::from_seed(seed);
  const auto population = static_cast<std::uint32_t>(n_cells);
  const auto amount = static_cast<std::uint32_t>(n_keep);
  switch (choose_sampler(population, amount)) {
    case Sampler::Floyd: return floyd(rng, population, amount);
    case Sampler::InPlace: return partial_shuffle(rng, population, amount);
    case Sampler::Rejection: break;
  }
  return rejection(rng, population, amount);
}

Result<CsrMatrix> downsample_counts(const CsrMatrix& matrix, const DownsampleParams& params) {
  TL_TRY_ASSIGN(const std::vector<std::uint64_t> totals, row_totals(matrix));
  TL_TRY_ASSIGN(const std::uint64_t target, target_count(params.counts_per_cell, params.total_counts));
  std::vector<float> values(matrix.values().begin(), matrix.values().end());
  if (params.counts_per_cell) {
    thin_rows(matrix, totals, values, target, params.replacement, params.seed);
  } else {
    std::uint64_t matrix_total = 0;
    for (const std::uint64_t total : totals) {
      const auto sum = checked::checked_add(matrix_total, total);
      if (!sum) return Error::shape("a matrix total below 2^64 counts", "a larger total");
      matrix_total = *sum;
    }
    if (matrix_total > target) {
      auto rng = SeededRng::from_seed(random::mix64(params.seed));
      thin(values, matrix_total, target, params.replacement, rng);
    }
  }
  return without_zeros(matrix, values);
}

void thin(std::span<float> values, std::uint64_t total, std::uint64_t target, Replacement replacement, SeededRng& rng) {
  if (replacement == Replacement::With) {
    thin_with_replacement(values, total, target, rng);
  } else {
    thin_without_replacement(values, total, target, rng);
  }
}

}  // namespace tessaloom_core::sampling
