// Highly variable genes.
//
// Sums: per gene Σx and Σx² over the stored values (x = expm1f(value) for seurat), accumulated in
// 64-bit floats per row block and combined by a halving tree whose shape depends only on the block
// count.
//
// Ranking, in 64-bit floats: mean = Σx / n and variance = (Σx² / n − mean²) · n / (n − 1); a zero mean
// counts as 1e-12. Seurat bins log1p(mean) into 20 bins of equal width and normalises
// ln(variance / mean) by each bin's mean and sample standard deviation; cell_ranger bins the mean at
// its 10th, 15th, ..., 100th percentiles and normalises variance / mean by each bin's median and
// scaled median absolute deviation. The genes whose normalised dispersion reaches the
// n_top_genes-th largest are flagged.
#include "core/preprocess/hvg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/float_memo.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/base/total_order.hpp"

namespace tessaloom_core::preprocess::block {

namespace {

// Σx and Σx² of the stored entries of rows [rows.begin, rows.end), into fresh zeroed vectors. The
// two offsets and every column are checked where they are read: the caller's arrays may be rewritten
// by another thread after the contract was checked, and no read or write may then leave them. A
// fault stops the block and is left in `faults`.
template <BlockIndex I, BlockIndex J>
GeneSums block_sums(std::span<const I> indptr, std::span<const J> indices, std::span<const float> values,
                    parallel::Range rows, std::size_t width, bool expm1, ContractFaults& faults) {
  GeneSums out{std::vector<double>(width, 0.0), std::vector<double>(width, 0.0)};
  const std::uint64_t begin = widen(indptr[rows.begin]);
  const std::uint64_t end = widen(indptr[rows.end]);
  if (begin > end || end > values.size()) {
    faults.offsets();
    return out;
  }
  auto accumulate = [&](auto transform) {
    for (auto e = static_cast<std::size_t>(begin); e < end; ++e) {
      const std::uint64_t j = widen(indices[e]);
      if (j >= width) return faults.columns();
      const double d = transform(values[e]);
      out.sums[j] = out.sums[j] + d;
      out.squared_sums[j] = d * d + out.squared_sums[j];
    }
  };
  if (expm1) {
    FloatMemo<expm1f> exponential;
    accumulate([&exponential](float x) { return static_cast<double>(exponential(x)); });
  } else {
    accumulate([](float x) { return static_cast<double>(x); });
  }
  return out;
}

// The sums of a list of row blocks: the list is halved recursively (the first half takes
// floor(count / 2) blocks), and at each inner node the right half's sums are added into the left's.
template <BlockIndex I, BlockIndex J>
GeneSums tree_sums(std::span<const parallel::Range> blocks, std::span<const I> indptr, std::span<const J> indices,
                   std::span<const float> values, std::size_t width, bool expm1, ContractFaults& faults) {
  if (blocks.size() == 1) return block_sums(indptr, indices, values, blocks[0], width, expm1, faults);
  const std::size_t half = blocks.size() / 2;
  GeneSums left;
  GeneSums right;
  parallel::join([&] { left = tree_sums(blocks.first(half), indptr, indices, values, width, expm1, faults); },
                 [&] { right = tree_sums(blocks.subspan(half), indptr, indices, values, width, expm1, faults); });
  for (std::size_t j = 0; j < width; ++j) {
    left.sums[j] = right.sums[j] + left.sums[j];
    left.squared_sums[j] = right.squared_sums[j] + left.squared_sums[j];
  }
  return left;
}

}  // namespace

namespace detail {

// The sums over every row of a block whose contract the caller has checked.
template <BlockIndex I, BlockIndex J>
Result<GeneSums> gene_sums(std::span<const I> indptr, std::span<const J> indices, std::span<const float> values,
                           std::uint64_t n_cols, bool expm1) {
  const std::size_t width = checked::alloc_size(n_cols, 1);
  const auto blocks = parallel::row_blocks(indptr.size() - 1, kMinRows);
  if (blocks.empty()) return GeneSums{std::vector<double>(width, 0.0), std::vector<double>(width, 0.0)};
  ContractFaults faults;
  GeneSums sums = tree_sums<I, J>(blocks, indptr, indices, values, width, expm1, faults);
  TL_TRY(faults.status(indptr, values.size(), n_cols));
  return sums;
}

}  // namespace detail

template <BlockIndex I, BlockIndex J>
Result<GeneSums> hvg_partial_sums(std::span<const I> indptr, std::span<const J> indices, std::span<const float> values,
                                  std::uint64_t n_cols, Summand summand) {
  const bool expm1 = summand == Summand::Expm1;
  TL_TRY(check_indptr(indptr, values.size()));
  TL_TRY(check_indices_length(indices.size(), values.size()));
  // The contract's texts come from these checks; the sums check again where they read.
  TL_TRY(check_offsets(indptr, values.size()));
  TL_TRY(check_columns(indices, n_cols));
  return detail::gene_sums(indptr, indices, values, n_cols, expm1);
}

#define TL_INSTANTIATE_PAIR(I, J)                                                                                  \
  template Result<GeneSums> hvg_partial_sums<I, J>(std::span<const I>, std::span<const J>, std::span<const float>, \
                                                   std::uint64_t, Summand);
#define TL_INSTANTIATE(I)              \
  TL_INSTANTIATE_PAIR(I, std::int32_t) \
  TL_INSTANTIATE_PAIR(I, std::int64_t) \
  TL_INSTANTIATE_PAIR(I, std::uint32_t)
TL_INSTANTIATE(std::int32_t)
TL_INSTANTIATE(std::int64_t)
TL_INSTANTIATE(std::uint32_t)
#undef TL_INSTANTIATE
#undef TL_INSTANTIATE_PAIR

}  // namespace tessaloom_core::preprocess::block

namespace tessaloom_core::preprocess::hvg {

namespace {

constexpr std::size_t kBins = 20;
using Edges = std::array<double, kBins + 1>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Scales a median absolute deviation to a standard deviation under normality.
constexpr double kMadToDeviation = 0.6744897501960817;

struct GeneMoments {
  std::vector<double> binned_means;
  std::vector<double> dispersions;
};

GeneMoments gene_moments(std::span<const double> sums, std::span<const double> squared_sums, std::uint64_t n_cells,
                         Flavor flavor) {
  const double n = static_cast<double>(n_cells);
  const double correction = n / (n - 1.0);
  GeneMoments out{std::vector<double>(sums.size()), std::vector<double>(sums.size())};
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const double mean = sums[i] / n;
    double variance = squared_sums[i] / n - mean * mean;
    if (n_cells >= 2) variance = correction * variance;
    // A gene without counts would divide by zero; it is binned as if its mean were tiny.
    const double m = mean == 0.0 ? 1e-12 : mean;
    if (flavor == Flavor::CellRanger) {
      out.binned_means[i] = m;
      out.dispersions[i] = variance / m;
    } else {
      out.binned_means[i] = std::log1p(m);
      const double ratio = variance / m;
      out.dispersions[i] = ratio == 0.0 ? kNaN : std::log(ratio);
    }
  }
  return out;
}

// 20 bins of equal width between the smallest and the largest mean; the lowest edge is moved down by
// a thousandth of the range so that the smallest mean falls inside the first bin.
Edges seurat_edges(std::span<const double> means) {
  double lo = kInf;
  double hi = -kInf;
  for (const double m : means) {
    if (std::isnan(m)) continue;
    lo = std::min(lo, m);
    hi = std::max(hi, m);
  }
  Edges edges{};
  auto fill = [&](double first, double last) {
    const double step = (last - first) / static_cast<double>(kBins);
    for (std::size_t k = 0; k < kBins; ++k) edges[k] = first + static_cast<double>(k) * step;
    edges[kBins] = last;
  };
  if (lo != hi) {
    fill(lo, hi);
    edges[0] = edges[0] + (hi - lo) * -0.001;
  } else {
    // Every gene has one mean: a range of a thousandth of its magnitude on either side.
    const double below = lo == 0.0 ? 0.001 : 0.001 * std::abs(lo);
    const double above = hi == 0.0 ? 0.001 : 0.001 * std::abs(hi);
    fill(lo - below, hi + above);
  }
  return edges;
}

// Edges at the mean percentiles 10, 15, ..., 100, between -inf and +inf; neighbouring edges must
// differ, or a bin would be empty by construction.
Result<Edges> cell_ranger_edges(std::span<const double> means) {
  std::vector<double> sorted(means.begin(), means.end());
  std::sort(sorted.begin(), sorted.end(), TotalOrderLess{});
  const double last_position = static_cast<double>(sorted.size() - 1);
  Edges edges{};
  edges[0] = -kInf;
  for (std::size_t k = 1; k < kBins; ++k) {
    const double percent = static_cast<double>(5 + 5 * k);
    const double position = (last_position * percent) / 100.0;
    const auto lower = static_cast<std::size_t>(std::floor(position));
    const auto upper = static_cast<std::size_t>(std::ceil(position));
    edges[k] = sorted[lower] + (position - std::floor(position)) * (sorted[upper] - sorted[lower]);
  }
  edges[kBins] = kInf;
  for (std::size_t k = 0; k < kBins; ++k) {
    if (edges[k] == edges[k + 1]) {
      return Error::invalid_parameter(
          "flavor", "cell_ranger with distinct mean percentiles; too many genes share one mean", "cell_ranger");
    }
  }
  return edges;
}

// The bin holding the mean: bin k takes the means in (e_k, e_{k+1}]. None for a mean at or below the
// lowest edge, above the highest, or NaN.
std::optional<std::size_t> bin_of(const Edges& edges, double mean) {
  // Edges strictly below the mean, by binary search; a plain loop so that NaN edges stay harmless.
  std::size_t lo = 0;
  std::size_t hi = edges.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (edges[mid] < mean) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0 || lo > kBins) return std::nullopt;
  return lo - 1;
}

struct BinStatistics {
  double location;
  double scale;
};

BinStatistics seurat_statistics(std::span<const double> dispersions) {
  const std::size_t k = dispersions.size();
  if (k == 0) return {0.0, kNaN};
  // One gene: normalised to 1 (0 / its own dispersion would give 0 or NaN).
  if (k == 1) return {0.0, dispersions[0]};
  double sum = 0.0;
  for (const double v : dispersions) sum = sum + v;
  const double location = sum / static_cast<double>(k);
  double squares = 0.0;
  for (const double v : dispersions) {
    const double deviation = v - location;
    squares = squares + deviation * deviation;
  }
  return {location, std::sqrt(squares / static_cast<double>(k - 1))};
}

BinStatistics cell_ranger_statistics(std::span<const double> dispersions) {
  const double location = median(dispersions);
  std::vector<double> deviations(dispersions.size());
  std::transform(dispersions.begin(), dispersions.end(), deviations.begin(),
                 [location](double v) { return std::abs(v - location); });
  return {location, median(deviations) / kMadToDeviation};
}

std::vector<float> narrowed(std::span<const double> values) {
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), checked::narrow_to_float);
  return out;
}

}  // namespace

double median(std::span<const double> values) {
  if (values.empty()) return kNaN;
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end(), TotalOrderLess{});
  const std::size_t k = sorted.size();
  if (k % 2 == 1) return sorted[k / 2];
  return (sorted[k / 2 - 1] + sorted[k / 2]) * 0.5;
}

std::vector<std::uint8_t> select_top(std::span<const double> normalised, std::uint64_t n_top_genes) {
  std::vector<std::uint8_t> flags(normalised.size(), 0);
  std::vector<double> ranked;
  ranked.reserve(normalised.size());
  for (const double x : normalised) {
    if (!std::isnan(x)) ranked.push_back(x);
  }
  if (ranked.empty()) return flags;
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n_top_genes, ranked.size()));
  // The k-th largest in total order; values tied with it in that order are bit-identical.
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k - 1), ranked.end(),
                   TotalOrderGreater{});
  const double cut = ranked[k - 1];
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    const double x = std::isnan(normalised[i]) ? -kInf : normalised[i];
    flags[i] = x >= cut ? 1 : 0;
  }
  return flags;
}

Result<HvgResult> rank_from_sums(std::span<const double> sums, std::span<const double> squared_sums,
                                 std::uint64_t n_cells, std::uint64_t n_top_genes, Flavor flavor) {
  const std::size_t n_genes = sums.size();
  const GeneMoments moments = gene_moments(sums, squared_sums, n_cells, flavor);

  Edges edges{};
  if (flavor == Flavor::CellRanger) {
    TL_TRY_ASSIGN(edges, cell_ranger_edges(moments.binned_means));
  } else {
    edges = seurat_edges(moments.binned_means);
  }

  std::vector<std::optional<std::size_t>> bins(n_genes);
  std::array<std::vector<double>, kBins> members;
  for (std::size_t i = 0; i < n_genes; ++i) {
    bins[i] = bin_of(edges, moments.binned_means[i]);
    if (bins[i] && !std::isnan(moments.dispersions[i])) members[*bins[i]].push_back(moments.dispersions[i]);
  }
  std::array<BinStatistics, kBins> statistics{};
  for (std::size_t b = 0; b < kBins; ++b) {
    statistics[b] = flavor == Flavor::CellRanger ? cell_ranger_statistics(members[b]) : seurat_statistics(members[b]);
  }

  std::vector<double> normalised(n_genes, kNaN);
  for (std::size_t i = 0; i < n_genes; ++i) {
    if (!bins[i]) continue;
    const BinStatistics& bin = statistics[*bins[i]];
    normalised[i] = (moments.dispersions[i] - bin.location) / bin.scale;
  }

  HvgResult result;
  result.highly_variable = select_top(normalised, n_top_genes);
  result.means = narrowed(moments.binned_means);
  result.dispersions = narrowed(moments.dispersions);
  result.normalised_dispersions = narrowed(normalised);
  return result;
}

namespace {

Status check_n_top_genes(std::uint64_t n_top_genes) {
  if (n_top_genes == 0) return Error::invalid_parameter("n_top_genes", "at least 1", format::value_text(n_top_genes));
  return {};
}

Error no_cells() { return Error::shape("at least one cell", "0 cells"); }

}  // namespace

Result<HvgResult> highly_variable_genes_from_sums(std::span<const double> sums, std::span<const double> squared_sums,
                                                  std::uint64_t n_cells, std::uint64_t n_top_genes, Flavor flavor) {
  if (n_cells == 0) return no_cells();
  if (sums.size() != squared_sums.size() || sums.empty()) {
    return Error::shape("one sum and one squared sum per gene", std::to_string(sums.size()) + " sums, " +
                                                                    std::to_string(squared_sums.size()) +
                                                                    " squared sums");
  }
  TL_TRY(check_n_top_genes(n_top_genes));
  return rank_from_sums(sums, squared_sums, n_cells, n_top_genes, flavor);
}

Result<HvgResult> highly_variable_genes(const sparse::CsrMatrix& matrix, std::uint64_t n_top_genes, Flavor flavor,
                                        const tensor::Device& /*device: the work runs on the CPU*/) {
  const auto indptr = matrix.indptr();
  const std::size_t n_rows = indptr.empty() ? 0 : indptr.size() - 1;
  if (n_rows == 0) return no_cells();
  if (matrix.n_cols() == 0) return Error::shape("at least one gene", "0 genes");
  TL_TRY(check_n_top_genes(n_top_genes));
  TL_TRY(block::check_indptr(indptr, matrix.values().size()));
  TL_TRY(block::check_indices_length(matrix.indices().size(), matrix.values().size()));

  // A CsrMatrix keeps the whole CSR contract, so the sums need no further checks. Seurat's
  // dispersions are of the counts: a log1p transform is undone first.
  TL_TRY_ASSIGN(const block::GeneSums sums, block::detail::gene_sums(indptr, matrix.indices(), matrix.values(),
                                                                     matrix.n_cols(), flavor == Flavor::Seurat));
  return rank_from_sums(sums.sums, sums.squared_sums, n_rows, n_top_genes, flavor);
}

}  // namespace tessaloom_core::preprocess::hvg
