/*
 * Computes a block's gene moments from its CSR arrays in row-block partials and writes the scaled
 * dense output. gene_moments runs moment_pass twice over the same blocks and partials buffer,
 * first for plain value sums and means, then for squared deviations about those means. Each pass
 * zeroes its own partials before filling them, then combine_halving folds them into partials[0].
 * scale_into_with fills each output row from a template row of scaled zeros and overwrites the
 * stored columns; scale_dense checks the cell count, computes the block's own moments and hands
 * both to scale_into_with.
 */
#include "core/preprocess/scale_dense.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::preprocess::block {

namespace {

// Output rows per task.
constexpr std::size_t kMinOutputRows = 64;

// With centring, a NaN x fails both comparisons and comes back as NaN; without centring, fmin
// returns m for a NaN x. For a negative m the second step wins: with m = -1 and x = 0, x < 1 makes
// x = 1, then x > -1 makes it -1.
float clip(float x, const scale::ScaleParams& params) {
  if (!params.max_value) return x;
  const float m = *params.max_value;
  if (!params.zero_center) return std::fmin(x, m);
  if (x < -m) x = -m;
  if (x > m) x = m;
  return x;
}

// The template row and the stored entries both go through here, so a stored +0 scales exactly like
// an implicit zero.
float scaled(float value, float mean, float deviation, const scale::ScaleParams& params) {
  const float centred = params.zero_center ? value - mean : value;
  return clip(centred / deviation, params);
}

// Adds the partials of blocks [lo, hi) into partials[lo]: the first floor(k/2) blocks and the rest
// are combined separately, then added element-wise.
void combine_halving(std::vector<scale::ColumnSums>& partials, std::size_t lo, std::size_t hi) {
  // A run of one block, or none, already holds its sum in place.
  if (hi - lo < 2) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  // The halves touch disjoint partials, so they may run concurrently; each leaves its sum in its
  // first slot, partials[lo] and partials[mid].
  parallel::join([&] { combine_halving(partials, lo, mid); }, [&] { combine_halving(partials, mid, hi); });
  scale::ColumnSums& left = partials[lo];
  const scale::ColumnSums& right = partials[mid];
  // For k = 5 blocks, [0,2) and [2,5) are combined, and [2,5) splits into [2,3) and [3,5), so each
  // sum is (p0+p1)+(p2+(p3+p4)), fixed by the block count alone.
  for (std::size_t j = 0; j < left.size(); ++j) {
    left.columns[j].sum = left.columns[j].sum + right.columns[j].sum;
    left.columns[j].count += right.columns[j].count;
  }
}

// One moment pass: every row block sums contribution(value, column) into its own zeroed partial,
// then the partials are combined. The result is left in partials[0] (zeros for no rows).
template <BlockIndex P, BlockIndex C, class Contribution>
Status moment_pass(std::span<const P> indptr, std::span<const C> indices, std::span<const float> values,
                   std::uint64_t n_cols, const std::vector<parallel::Range>& blocks,
                   std::vector<scale::ColumnSums>& partials, Contribution contribution) {
  // A task that meets a bad row or column stops its block and records the fault; the faults become
  // an Error only after every task has finished, before any combining.
  ContractFaults faults;
  parallel::for_each_index(blocks.size(), [&](std::size_t k) {
    scale::ColumnSums& block = partials[k];
    // Zeroing here lets the second pass reuse the buffers the first pass left, including the
    // combined sums in partials[0].
    std::fill(block.columns.begin(), block.columns.end(), scale::ColumnSums::Column{});
    for (std::size_t r = blocks[k].begin; r < blocks[k].end; ++r) {
      const auto entries = row_entries(indptr, r, values.size());
      if (!entries) return faults.offsets();
      for (std::size_t e = entries->begin; e < entries->end; ++e) {
        const std::uint64_t column = widen(indices[e]);
        if (column >= n_cols) return faults.columns();
        block.add(column, contribution(values[e], column));
      }
    }
  });
  TL_TRY(faults.status(indptr, values.size(), n_cols));
  combine_halving(partials, 0, partials.size());
  return {};
}

}  // namespace

template <BlockIndex P, BlockIndex C>
Result<scale::GeneMoments> gene_moments(std::span<const P> indptr, std::span<const C> indices,
                                        std::span<const float> values, std::uint64_t n_cols) {
  TL_TRY_ASSIGN(const std::uint64_t n_rows, check_indptr(indptr, values.size()));
  TL_TRY(check_indices_length(indices.size(), values.size()));
  TL_TRY(check_first_offset(indptr));

  const std::size_t width = checked::alloc_size(n_cols, 1);
  const auto blocks = parallel::row_blocks(n_rows, kMinRows);
  // One partial per block (at least one, so that no rows still give zero sums).
  std::vector<scale::ColumnSums> partials(std::max<std::size_t>(blocks.size(), 1), scale::ColumnSums(width));

  TL_TRY(moment_pass(indptr, indices, values, n_cols, blocks, partials,
                     [](float value, std::uint64_t) { return static_cast<double>(value); }));
  // Copied, because the second pass overwrites partials[0]; its counts still supply the
  // implicit-zero counts for deviations_of.
  const scale::ColumnSums first = partials[0];
  std::vector<float> means = scale::means_of(first, n_rows);

  // means is complete before this pass starts, so every block measures deviations about the same
  // means.
  TL_TRY(moment_pass(indptr, indices, values, n_cols, blocks, partials, [&](float value, std::uint64_t column) {
    return scale::squared_deviation(value, means[column]);
  }));
  std::vector<float> deviations = scale::deviations_of(first, partials[0], means, n_rows);
  return scale::GeneMoments{std::move(means), std::move(deviations)};
}

template <BlockIndex P, BlockIndex C>
Status scale_into_with(std::span<const P> indptr, std::span<const C> indices, std::span<const float> values,
                       std::uint64_t n_cols, const scale::ScaleParams& params, std::span<const float> means,
                       std::span<const float> deviations, std::span<float> out) {
  TL_TRY(scale::check_max_value(params));
  const std::uint64_t n_stored = values.size();
  TL_TRY_ASSIGN(const std::uint64_t n_rows, check_indptr(indptr, n_stored));
  // When n_rows x n_cols overflows, the message names the two factors instead of their product.
  const auto n_out = checked::checked_mul<std::uint64_t>(n_rows, n_cols);
  if (!n_out || *n_out != out.size()) {
    const std::string wanted = n_out ? std::to_string(*n_out) : std::to_string(n_rows) + " x " + std::to_string(n_cols);
    return Error::shape("an output of " + wanted + " values", std::to_string(out.size()) + " values");
  }
  if (means.size() != n_cols || deviations.size() != n_cols) {
    return Error::shape(std::to_string(n_cols) + " means and deviations",
                        std::to_string(means.size()) + " means, " + std::to_string(deviations.size()) + " deviations");
  }
  TL_TRY(check_indices_cover(indices.size(), n_stored));
  TL_TRY(check_first_offset(indptr));

  // n_cols fits memory now: the output holds n_rows x n_cols values (or there are no rows).
  const std::size_t width = static_cast<std::size_t>(n_cols);
  // Every row starts from the same scaled implicit zeros, computed once per gene instead of once
  // per cell.
  std::vector<float> template_row(width);
  for (std::size_t j = 0; j < width; ++j) template_row[j] = scaled(0.0f, means[j], deviations[j], params);

  ContractFaults faults;
  // Each row writes its own slice of out, so tasks share only the read-only inputs and faults.
  parallel::for_ranges(n_rows, kMinOutputRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float* row = out.data() + r * width;
      // Copy first, then overwrite; with a column repeated within a row, the later entry wins.
      std::copy(template_row.begin(), template_row.end(), row);
      const auto entries = row_entries(indptr, r, n_stored);
      if (!entries) return faults.offsets();
      for (std::size_t e = entries->begin; e < entries->end; ++e) {
        const std::uint64_t column = widen(indices[e]);
        if (column >= n_cols) return faults.columns();
        row[column] = scaled(values[e], means[column], deviations[column], params);
      }
    }
  });
  // On a fault, rows already written stay in out; the Error does not undo them.
  return faults.status(indptr, n_stored, n_cols);
}

template <BlockIndex P, BlockIndex C>
Status scale_dense(std::span<const P> indptr, std::span<const C> indices, std::span<const float> values,
                   std::uint64_t n_cols, const scale::ScaleParams& params, std::span<float> out) {
  TL_TRY(scale::check_max_value(params));
  TL_TRY_ASSIGN(const std::uint64_t n_rows, check_indptr(indptr, values.size()));
  // Fewer than 2 cells would make the variance divisor n_rows - 1 zero or negative.
  TL_TRY(scale::check_enough_cells(n_rows));
  TL_TRY_ASSIGN(const scale::GeneMoments moments, gene_moments(indptr, indices, values, n_cols));
  return scale_into_with(indptr, indices, values, n_cols, params, moments.means, moments.deviations, out);
}

// Explicitly instantiates all three templates for each offset and index type pair that
// TL_FOR_EACH_INDEX_PAIR passes in.
#define TL_INSTANTIATE(P, C)                                                                                           \
  template Result<scale::GeneMoments> gene_moments<P, C>(std::span<const P>, std::span<const C>,                       \
                                                         std::span<const float>, std::uint64_t);                       \
  template Status scale_into_with<P, C>(std::span<const P>, std::span<const C>, std::span<const float>, std::uint64_t, \
                                        const scale::ScaleParams&, std::span<const float>, std::span<const float>,     \
                                        std::span<float>);                                                             \
  template Status scale_dense<P, C>(std::span<const P>, std::span<const C>, std::span<const float>, std::uint64_t,     \
                                    const scale::ScaleParams&, std::span<float>);
TL_FOR_EACH_INDEX_PAIR(TL_INSTANTIATE)
#undef TL_INSTANTIATE

}  // namespace tessaloom_core::preprocess::block
