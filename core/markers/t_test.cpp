// Welch t-tests. One pass over the stored values gives per-group sums and sums of squares of every
// gene (absent values count as zeros); group means and sample variances follow, and the rest of a
// group is the total minus the group. With a = var_g / n_g and b = var_o / n_o:
//   t = (mean_g - mean_o) / sqrt(a + b),  nu = (a + b)^2 / (a^2 / (n_g - 1) + b^2 / (n_o - 1)),
// and p = I_x(nu / 2, 1 / 2) with x = nu / (t^2 + nu), the two-sided Student-t tail.
#include "core/markers/t_test.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/sparse/column_bands.hpp"

namespace tessaloom_core::markers {

namespace {

// Lentz's floor: any d denominator or c value smaller in magnitude than this is replaced, so no
// step divides by zero.
constexpr double kTiny = 1e-300;

// The continued fraction of I_y(p, q), evaluated by the modified Lentz method.
double continued_fraction(double p, double q, double y) {
  auto guard = [](double value) { return std::fabs(value) < kTiny ? 1.0 / kTiny : 1.0 / value; };
  auto guard_c = [](double value) { return std::fabs(value) < kTiny ? kTiny : value; };
  double c = 1.0;
  // Start of the fraction: d = 1 / (1 - (p + q) y / (p + 1)), and h starts at d.
  double d = guard(1.0 - (p + q) * y / (p + 1.0));
  double h = d;
  for (int step = 1; step <= 300; ++step) {
    const double m = step;
    // Even coefficient m(q - m)y / ((p + 2m - 1)(p + 2m)); the odd coefficient below is -(p + m)(p
    // + q + m)y / ((p + 2m)(p + 2m + 1)).
    const double even = m * (q - m) * y / (((p - 1.0) + 2.0 * m) * (p + 2.0 * m));
    d = guard(1.0 + even * d);
    c = guard_c(1.0 + even / c);
    const double even_factor = d * c;
    const double odd = -(p + m) * ((p + q) + m) * y / ((p + 2.0 * m) * ((p + 1.0) + 2.0 * m));
    d = guard(1.0 + odd * d);
    c = guard_c(1.0 + odd / c);
    const double delta = d * c;
    h = h * even_factor * delta;
    // The loop stops once the last factor is within 3e-16 of 1; after 300 steps h is returned as
    // it stands.
    if (std::fabs(delta - 1.0) < 3e-16) break;
  }
  return h;
}

// Per-gene statistics of each group and of its rest.
struct GroupStatistics {
  std::vector<std::vector<double>> mean, variance, rest_mean, rest_variance;
};

// Values 1 and 2 give sum 3, squares 5 and spread 5 - 4.5 = 0.5, so the variance is 0.5; a spread
// pushed below 0 by cancellation is clamped to 0.
double sample_variance(double sum, double squares, double count) {
  if (count == 0.0) return std::nan("");
  if (count == 1.0) return 0.0;
  const double spread = squares - sum * sum / count;
  return (std::isnan(spread) ? 0.0 : std::max(spread, 0.0)) / (count - 1.0);
}

}  // namespace

double ln_gamma(double z) {
  const double x = z - 1.0;
  // t = x + g + 0.5 with g = 7, the base of the Lanczos power and exponential terms.
  const double t = (x + 7.0) + 0.5;
  const double series = 0.9999999999998099 + 676.5203681218851 / (x + 1.0) - 1259.1392167224028 / (x + 2.0) +
                        771.3234287776531 / (x + 3.0) - 176.6150291621406 / (x + 4.0) + 12.507343278686905 / (x + 5.0) -
                        0.13857109526572012 / (x + 6.0) + 9.984369578019572e-6 / (x + 7.0) +
                        1.5056327351493116e-7 / (x + 8.0);
  return (x + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(series);
}

double regularized_incomplete_beta(double x, double a, double b) {
  // front = x^a (1 - x)^b / B(a, b), built in logs so that large gamma values do not overflow.
  const double front = std::exp(ln_gamma(a + b) - ln_gamma(a) - ln_gamma(b) + a * std::log(x) + b * std::log(1.0 - x));
  // The fraction converges fast below (a + 1) / (a + b + 2); above it the symmetry I_x(a, b) = 1 -
  // I_{1-x}(b, a) is used. For example, x = 0.9, a = 5 and b = 0.5 give a threshold of 0.8, so the
  // second branch is taken.
  if (x < (a + 1.0) / (a + b + 2.0)) return front * continued_fraction(a, b, x) / a;
  return 1.0 - front * continued_fraction(b, a, 1.0 - x) / b;
}

double t_test_p_value(double t, double nu) {
  if (std::isnan(t) || nu <= 0.0) return std::nan("");
  if (std::isinf(t)) return 0.0;
  // x lies in (0, 1]: t = 0 gives x = 1 and p = 1, and a t large enough to drive x to 0 gives p =
  // 0.
  const double x = nu / (t * t + nu);
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return regularized_incomplete_beta(x, nu / 2.0, 0.5);
}

Result<Comparison> welch_t_tests(const sparse::CsrMatrix& matrix, const GroupComparison& comparison,
                                 RestVariance rest_variance) {
  const std::size_t n_cells = matrix.n_rows();
  TL_TRY(validate(comparison, n_cells));
  const std::span<const std::uint32_t> labels = comparison.labels;
  const std::optional<std::uint32_t> reference = comparison.reference;
  const auto groups = static_cast<std::size_t>(comparison.n_groups);
  const std::size_t n_genes = checked::alloc_size(matrix.n_cols(), 1);
  checked::alloc_size(groups, n_genes);

  const std::vector<std::uint64_t> counts = cells_per_group(comparison);
  std::vector<std::vector<double>> sums(groups, std::vector<double>(n_genes, 0.0));
  std::vector<std::vector<double>> squares(groups, std::vector<double>(n_genes, 0.0));
  const std::vector<std::uint8_t> ascending = sparse::ascending_rows(matrix);
  sparse::for_entries_by_column_band(matrix, ascending, [&](std::size_t row, std::uint32_t gene, float value) {
    const double x = static_cast<double>(value);
    const std::uint32_t g = labels[row];
    sums[g][gene] += x;
    squares[g][gene] += x * x;
  });

  GroupStatistics stats;
  for (auto* table : {&stats.mean, &stats.variance, &stats.rest_mean, &stats.rest_variance}) {
    table->assign(groups, std::vector<double>(n_genes, 0.0));
  }
  parallel::for_ranges(n_genes, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      // Totals over all groups let each group's rest be the total minus the group, with no second
      // pass; a total of 10 and a group sum of 4 give a rest sum of 6.
      double total = 0.0;
      double total_squares = 0.0;
      for (std::size_t g = 0; g < groups; ++g) {
        total += sums[g][j];
        total_squares += squares[g][j];
      }
      for (std::size_t g = 0; g < groups; ++g) {
        const double n = static_cast<double>(counts[g]);
        const double s = sums[g][j];
        const double q = squares[g][j];
        // An empty group gives 0/0, so its mean is NaN.
        stats.mean[g][j] = s / n;
        stats.variance[g][j] = sample_variance(s, q, n);
        const double m = static_cast<double>(n_cells - counts[g]);
        const double r = total - s;
        stats.rest_mean[g][j] = r / m;
        // The rest's squares are found by subtraction just like its sums.
        stats.rest_variance[g][j] = sample_variance(r, total_squares - q, m);
      }
    }
  });

  Comparison result = Comparison::zeros(groups, n_genes);
  for (std::size_t g = 0; g < groups; ++g) {
    if (reference && *reference == g) {
      result.set_reference_row(g);
      continue;
    }
    const double n_g = static_cast<double>(counts[g]);
    // In reference mode the reference group's own statistics are compared; in rest mode the
    // group's complement is used.
    double n_o = reference ? static_cast<double>(counts[*reference]) : static_cast<double>(n_cells - counts[g]);
    // GroupSize scales the comparison variance, and its nu term, by the tested group's size
    // instead.
    if (rest_variance == RestVariance::GroupSize) n_o = n_g;
    const std::vector<double>& mean_o = reference ? stats.mean[*reference] : stats.rest_mean[g];
    const std::vector<double>& var_o = reference ? stats.variance[*reference] : stats.rest_variance[g];
    auto scores = result.scores.row(g);
    auto p_values = result.p_values.row(g);
    auto folds = result.log2_fold_changes.row(g);
    parallel::for_ranges(n_genes, 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        const double a = stats.variance[g][j] / n_g;
        const double b = var_o[j] / n_o;
        const double t = (stats.mean[g][j] - mean_o[j]) / std::sqrt(a + b);
        // Welch–Satterthwaite degrees of freedom: with a = b = 0.5 and n_g = n_o = 3, nu = 1 /
        // (0.125 + 0.125) = 4. When both variances are zero the result is 0/0 and nu falls back to
        // 1.
        double nu = (a + b) * (a + b) / (a * a / (n_g - 1.0) + b * b / (n_o - 1.0));
        if (std::isnan(nu)) nu = 1.0;
        const double p = t_test_p_value(t, nu);
        // A NaN p, such as from a NaN t when the means are equal and both variances are zero, is
        // reported as 1, and a NaN t scores 0.
        p_values[j] = std::isnan(p) ? 1.0 : p;
        scores[j] = std::isnan(t) ? 0.0f : checked::narrow_to_float(t);
        folds[j] = log2_fold_change(stats.mean[g][j], mean_o[j]);
      }
    });
    result.adjust_row(g);
  }
  return result;
}

}  // namespace tessaloom_core::markers
