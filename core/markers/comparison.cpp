// Benjamini-Hochberg: with the m finite p-values ranked 1..m in ascending order, the adjusted value
// of rank k is min over ranks j >= k of (m / j) p_(j), clamped to [0, 1]; a walk from the largest
// p-value down keeps that running minimum.
//
// erfc after Cody (Math. Comp. 23, 1969): three rational Chebyshev approximations on [0, 0.46875],
// (0.46875, 4] and beyond 4; the last two multiply by exp(-x^2), split as exp(-s^2) exp(-(x+s)(x-s))
// with s = x rounded down to a sixteenth, so that the large exponent is formed exactly.
#include "core/markers/comparison.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/format.hpp"

#include "core/base/total_order.hpp"

namespace tessaloom_core::markers {

// Returns the first failing check and stops there. A label count that differs from n_cells is
// reported before any label is read. Once this passes, every label can be used as an index into
// per-group arrays.
Status validate(const GroupComparison& groups, std::size_t n_cells) {
  if (groups.labels.size() != n_cells) {
    return Error::shape(std::to_string(n_cells) + " group labels",
                        std::to_string(groups.labels.size()) + " group labels");
  }
  if (groups.n_groups == 0) return Error::invalid_parameter("n_groups", "at least 1", "0");
  for (const std::uint32_t label : groups.labels) {
    if (label >= groups.n_groups) {
      return Error::invalid_parameter("group_labels", "below n_groups", format::value_text(label));
    }
  }
  if (groups.reference && *groups.reference >= groups.n_groups) {
    return Error::invalid_parameter("reference", "below n_groups", format::value_text(*groups.reference));
  }
  return {};
}

// Counts the cells with each label. Each label is used as an index without a bound check, so
// validate must have passed first.
std::vector<std::uint64_t> cells_per_group(const GroupComparison& groups) {
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(groups.n_groups), 0);
  for (const std::uint32_t label : groups.labels) sizes[label] += 1;
  return sizes;
}

Comparison Comparison::zeros(std::size_t n_groups, std::size_t n_genes) {
  return Comparison{Array2<float>(n_groups, n_genes), Array2<double>(n_groups, n_genes),
                    Array2<double>(n_groups, n_genes), Array2<float>(n_groups, n_genes)};
}

// Writes the fixed values of a reference row. Any values already stored in row g are overwritten.
void Comparison::set_reference_row(std::size_t g) {
  std::ranges::fill(scores.row(g), 0.0f);
  std::ranges::fill(p_values.row(g), 1.0);
  std::ranges::fill(adjusted_p_values.row(g), 1.0);
  std::ranges::fill(log2_fold_changes.row(g), 0.0f);
}

// Recomputes adjusted row g from the raw row g. Row g of p_values must be filled before this call.
void Comparison::adjust_row(std::size_t g) {
  const std::vector<double> adjusted = benjamini_hochberg_f64(p_values.row(g));
  std::ranges::copy(adjusted, adjusted_p_values.row(g).begin());
}

// Worked example: p = {0.01, 0.04, 0.03} gives m = 3. Visited from the largest: 0.04 at rank 3
// gives 0.04. Then 0.03 at rank 2 gives 0.045, and the running minimum keeps 0.04. Then 0.01 at
// rank 1 gives 0.03. The result is {0.03, 0.04, 0.04}.
std::vector<double> benjamini_hochberg_f64(std::span<const double> p) {
  std::vector<double> out(p.begin(), p.end());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (std::isfinite(p[i])) order.push_back(i);
  }
  const std::size_t m = order.size();
  if (m == 0) return out;
  // Sorts the finite p-values in descending order so that ranks count down from m. Tied p-values
  // end with the same adjusted value whatever their order in the sort, because the running minimum
  // carries the first tied candidate's value forward.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return total_order_key(p[a]) > total_order_key(p[b]); });
  const double total = static_cast<double>(m);
  // Starting at infinity lets the first candidate, (m / m) times the largest p, become the running
  // minimum.
  double running = std::numeric_limits<double>::infinity();
  std::size_t rank = m;
  for (const std::size_t i : order) {
    const double candidate = (total / static_cast<double>(rank)) * p[i];
    running = std::min(running, candidate);
    // A candidate can exceed 1 when m / rank is large, for example rank 1 of 20 with p 0.1 gives
    // 2. The stored value is clamped, while the running minimum itself is not.
    out[i] = std::clamp(running, 0.0, 1.0);
    --rank;
  }
  return out;
}

namespace {

// Coefficients of the rational approximations: kA and kB for the range up to 0.46875, kC and kD
// for the range up to 4, and kP and kQ for the tail.
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};
// The leading constant of the tail expansion; in the tail, r approaches it divided by x.
constexpr double kInverseSqrtPi = 0.5641895835477563;

}  // namespace

double erfc_cody(double x) {
  // Here the result is 1 - x R(x^2), with R a ratio of polynomials in x squared.
  // normal_two_sided_p only ever passes non-negative arguments.
  if (x <= 0.46875) {
    const double y2 = x * x;
    double numerator = kA[4] * y2;
    double denominator = y2;
    // Horner's scheme: three steps build each polynomial in y2, and the last coefficient is added
    // after the loop.
    for (int i = 0; i < 3; ++i) {
      numerator = (numerator + kA[i]) * y2;
      denominator = (denominator + kB[i]) * y2;
    }
    return 1.0 - x * (numerator + kA[3]) / (denominator + kB[3]);
  }
  double r;
  // On this range r is the ratio that, multiplied by exp(-x^2) below, gives erfc(x). It is a
  // polynomial ratio in x of degree 8 over degree 8.
  if (x <= 4.0) {
    double numerator = kC[8] * x;
    double denominator = x;
    for (int i = 0; i < 7; ++i) {
      numerator = (numerator + kC[i]) * x;
      denominator = (denominator + kD[i]) * x;
    }
    r = (numerator + kC[7]) / (denominator + kD[7]);
  } else {
    // The tail works in powers of 1 / x^2, so the correction r shrinks as x grows.
    const double inverse2 = 1.0 / (x * x);
    double numerator = kP[5] * inverse2;
    double denominator = inverse2;
    for (int i = 0; i < 4; ++i) {
      numerator = (numerator + kP[i]) * inverse2;
      denominator = (denominator + kQ[i]) * inverse2;
    }
    r = inverse2 * (numerator + kP[4]) / (denominator + kQ[4]);
    r = (kInverseSqrtPi - r) / x;
  }
  // Worked example: x = 1.3 gives trunc(20.8) / 16 = s = 1.25, and s^2 = 1.5625 exactly. The
  // second factor uses (2.55)(0.05) = 0.1275, and the two exponents sum to 1.69. For large x the
  // first factor underflows to 0, so the result, and hence a p-value, can be exactly 0.
  const double s = std::trunc(x * 16.0) / 16.0;
  return std::exp(-s * s) * std::exp(-((x + s) * (x - s))) * r;
}

// Worked example: z = 1.96 gives erfc(1.386), about 0.05. A NaN z gives a NaN p, which
// benjamini_hochberg_f64 then leaves in place.
double normal_two_sided_p(double z) { return erfc_cody(std::fabs(z) / 1.4142135623730951); }

// Worked example: mean_group = ln 5 and mean_other = ln 2 give expm1 values 4 and 1, so the result
// is log2(4) = 2. The 1e-9 keeps the ratio defined when a mean is 0, and two zero means give 0.
float log2_fold_change(double mean_group, double mean_other) {
  return static_cast<float>(std::log2((std::expm1(mean_group) + 1e-9) / (std::expm1(mean_other) + 1e-9)));
}

// group_sizes needs an entry for each row of sums, and every row needs n_genes values. A group's
// rest mean is (total - own sum) / (n_cells - size). For example, total 20, own sum 8, size 4 and
// n_cells 10 give rest (20 - 8) / 6 = 2 and group mean 8 / 4 = 2.
GroupMeans GroupMeans::from_sums(std::vector<std::vector<double>> sums, std::uint64_t n_cells,
                                 std::span<const std::uint64_t> group_sizes) {
  GroupMeans means;
  const std::size_t n_groups = sums.size();
  // Without groups both lists stay empty; the gene count is read from the first row.
  if (n_groups == 0) return means;
  const std::size_t n_genes = sums[0].size();
  std::vector<double> total(n_genes, 0.0);
  for (const auto& row : sums) {
    for (std::size_t j = 0; j < n_genes; ++j) total[j] += row[j];
  }
  means.group_means.assign(n_groups, std::vector<double>(n_genes, 0.0));
  means.rest_means.assign(n_groups, std::vector<double>(n_genes, 0.0));
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::uint64_t size = group_sizes[g];
    // An empty group keeps mean 0 rather than dividing by zero. Likewise, a group that holds all
    // n_cells keeps rest mean 0.
    if (size != 0) {
      const double n_g = static_cast<double>(size);
      for (std::size_t j = 0; j < n_genes; ++j) means.group_means[g][j] = sums[g][j] / n_g;
    }
    if (n_cells != size) {
      const double n_o = static_cast<double>(n_cells - size);
      for (std::size_t j = 0; j < n_genes; ++j) means.rest_means[g][j] = (total[j] - sums[g][j]) / n_o;
    }
  }
  return means;
}

Comparison assemble(std::vector<std::vector<double>> z_rows, const GroupMeans& means,
                    std::optional<std::uint32_t> reference, std::size_t n_genes) {
  const std::size_t n_groups = z_rows.size();
  Comparison result = Comparison::zeros(n_groups, n_genes);
  for (std::size_t g = 0; g < n_groups; ++g) {
    const bool is_reference = reference.has_value() && *reference == g;
    auto p_row = result.p_values.row(g);
    // The reference row gets p 1 everywhere. The adjustment then also yields 1 everywhere, since
    // each candidate m / rank is at least 1 before clamping.
    for (std::size_t j = 0; j < n_genes; ++j) p_row[j] = is_reference ? 1.0 : normal_two_sided_p(z_rows[g][j]);
    // Must follow the fill of p_row, because the adjustment reads the raw row just written.
    result.adjust_row(g);
    auto scores = result.scores.row(g);
    for (std::size_t j = 0; j < n_genes; ++j) scores[j] = static_cast<float>(z_rows[g][j]);
    if (is_reference) continue;  // fold changes stay 0
    // In reference mode every group is measured against the reference group's own means; otherwise
    // group g is measured against its rest.
    const std::vector<double>& other = reference ? means.group_means[*reference] : means.rest_means[g];
    auto folds = result.log2_fold_changes.row(g);
    for (std::size_t j = 0; j < n_genes; ++j) folds[j] = log2_fold_change(means.group_means[g][j], other[j]);
  }
  return result;
}

}  // namespace tessaloom_core::markers
