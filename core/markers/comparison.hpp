// The result every marker test returns, and the pieces the tests share to fill it: the two-sided
// normal tail, the log2 fold change of group means, the Benjamini-Hochberg step-up adjustment and
// the row of a reference group.
//
// A Comparison holds one row per group and one column per gene. Group g is compared either with
// every other cell (its rest) or, in reference mode, with the cells of one reference group r; the
// row of r itself then reads score 0, p 1, adjusted p 1 and fold change 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"

namespace tessaloom_core::markers {

// Sentinel label and code: a cell that takes no part in a comparison.
constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;

struct Comparison {
  Array2<float> scores;             // test statistic (z, t or coefficient), groups x genes
  Array2<double> p_values;          // raw two-sided p-values
  Array2<double> adjusted_p_values; // each row adjusted by Benjamini-Hochberg
  Array2<float> log2_fold_changes;  // log2 of the expm1-ed group mean over that of the comparison set

  // Four zero-filled arrays of groups x genes.
  static Comparison zeros(std::size_t n_groups, std::size_t n_genes);

  std::size_t n_groups() const { return scores.rows(); }
  std::size_t n_genes() const { return scores.cols(); }

  // Row g as a reference row: scores 0, p 1, adjusted 1, fold changes 0.
  void set_reference_row(std::size_t g);
  // The adjusted row g from the raw p-values of row g.
  void adjust_row(std::size_t g);
};

// What a marker test compares: the group of every cell, and what each group is compared with.
struct GroupComparison {
  std::span<const std::uint32_t> labels;                  // the group of each cell, below n_groups
  std::uint64_t n_groups = 0;                             // at least 1
  std::optional<std::uint32_t> reference = std::nullopt;  // compared with instead of each group's rest
  bool tie_correct = false;                               // rank-sum tests: variance scaled by the tie factor
};

// The checks every marker test makes first, in this order: one label per cell, n_groups >= 1,
// every label below n_groups, the reference below n_groups.
Status validate(const GroupComparison& groups, std::size_t n_cells);

// The number of cells of each group; every label below n_groups.
std::vector<std::uint64_t> cells_per_group(const GroupComparison& groups);

// Benjamini-Hochberg over the finite entries of p (non-finite ones keep their value and count
// neither in m nor in the ranks); adjusted values are clamped to [0, 1].
std::vector<double> benjamini_hochberg_f64(std::span<const double> p);

// The complementary error function by W. J. Cody's rational approximations (CALERF), x >= 0.
double erfc_cody(double x);

// Two-sided normal tail probability of a z-score: erfc(|z| / sqrt(2)).
double normal_two_sided_p(double z);

// log2((expm1(mean_group) + 1e-9) / (expm1(mean_other) + 1e-9)) in 64 bits, stored as a float.
float log2_fold_change(double mean_group, double mean_other);

// Per-group means of a gene and the means of every group's rest, from per-group sums (absent values
// counting as 0). Both lists are n_groups rows of n_genes values.
struct GroupMeans {
  std::vector<std::vector<double>> group_means;
  std::vector<std::vector<double>> rest_means;

  static GroupMeans from_sums(std::vector<std::vector<double>> sums, std::uint64_t n_cells,
                              std::span<const std::uint64_t> group_sizes);
};

// The Comparison of normal z-scores (one row of n_genes per group): p-values by the normal tail,
// adjusted per row, fold changes against the rest or, in reference mode, against the reference.
Comparison assemble(std::vector<std::vector<double>> z_rows, const GroupMeans& means,
                    std::optional<std::uint32_t> reference, std::size_t n_genes);

}  // namespace tessaloom_core::markers
