// Least-squares fit of f(x) = 1 / (1 + a x^(2b)) to the target curve of UMAP's similarity:
// y = 1 for x < min_dist and exp(-(x - min_dist) / spread) beyond, sampled at 300 evenly spaced
// points of [0, 3 spread]. The fit is Levenberg-Marquardt on the two parameters: each step solves
// the damped normal equations (J^T J + lambda diag(J^T J)) delta = J^T r, accepts a step that lowers
// the squared error (and relaxes lambda) and rejects any other (and raises lambda). Everything runs
// in doubles, every sum over the points in index order, so the rounded float result is exact.
#include "core/umap/fit_ab.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"

namespace tessaloom_core::umap {

namespace {

constexpr int kPoints = 300;
constexpr int kMaxIterations = 200;

struct Targets {
  std::array<double, kPoints> x;
  std::array<double, kPoints> y;
};

Targets targets(double min_dist, double spread) {
  Targets t{};
  for (int i = 0; i < kPoints; ++i) {
    const double x = (3.0 * spread) * static_cast<double>(i) / static_cast<double>(kPoints - 1);
    t.x[i] = x;
    t.y[i] = x < min_dist ? 1.0 : std::exp(-(x - min_dist) / spread);
  }
  return t;
}

// x^(2b), taken as 0 where x <= 0.
double power_2b(double x, double b) { return x > 0.0 ? std::pow(x, 2.0 * b) : 0.0; }

double cost(const Targets& t, double a, double b) {
  double sum = 0.0;
  for (int i = 0; i < kPoints; ++i) {
    const double residual = 1.0 / (1.0 + a * power_2b(t.x[i], b)) - t.y[i];
    sum += residual * residual;
  }
  return sum;
}

Error unfitted_curve(float min_dist, float spread) {
  return Error::invalid_parameter("min_dist and spread", "of a scale at which the curve fit of a and b converges",
                                  "min_dist = " + format::float_text(min_dist) +
                                      ", spread = " + format::float_text(spread));
}

}  // namespace

Result<CurveParams> fit_ab_params(float min_dist, float spread) {
  // A NaN spread passes here and is reported against min_dist, whose range it makes empty.
  if (spread <= 0.0f) return Error::invalid_parameter("spread", "greater than 0", format::float_text(spread));
  const float max_dist = 3.0f * spread;
  if (!(min_dist >= 0.0f && min_dist <= max_dist)) {
    return Error::invalid_parameter("min_dist", "in [0, 3 * spread]", format::float_text(min_dist));
  }
  // An infinite spread (or a min_dist that 3 * spread overflowing to inf lets through) has no curve.
  if (!std::isfinite(spread)) return Error::invalid_parameter("spread", "a finite number", format::float_text(spread));
  if (!std::isfinite(min_dist)) {
    return Error::invalid_parameter("min_dist", "a finite number", format::float_text(min_dist));
  }

  const Targets t = targets(min_dist, spread);
  double a = 1.0;
  double b = 1.0;
  double lambda = 0.001;
  double current = cost(t, a, b);
  // A step is accepted only at a strictly lower cost, so a finite start keeps the cost finite.
  if (!std::isfinite(current)) return unfitted_curve(min_dist, spread);
  // Far from the scale of the start a = b = 1 (a spread of thousands, or of 1e-30) the normal equations
  // vanish below the determinant's floor and the fit stops where it began: the layout would then use a
  // curve unrelated to min_dist and spread, so a fit that never improves on its start is refused.
  bool improved = false;
  for (int j = 0; j < kMaxIterations; ++j) {
    double saa = 0.0, sbb = 0.0, sab = 0.0, ga = 0.0, gb = 0.0;
    for (int i = 0; i < kPoints; ++i) {
      const double x = t.x[i];
      const double p = power_2b(x, b);
      const double log_term = x > 0.0 ? 2.0 * std::log(x) : 0.0;
      const double q = a * p + 1.0;
      const double ja = -p / (q * q);
      const double jb = (p * (-a)) * log_term / (q * q);
      const double r = 1.0 / q - t.y[i];
      saa += ja * ja;
      sbb += jb * jb;
      sab += ja * jb;
      ga += ja * r;
      gb += jb * r;
    }
    const double damped_a = saa * (1.0 + lambda);
    const double damped_b = sbb * (1.0 + lambda);
    const double det = damped_a * damped_b - sab * sab;
    if (std::fabs(det) < 0x1.0p-52) break;
    const double next_a = a - (ga * damped_b - gb * sab) / det;
    const double next_b = b - (gb * damped_a - ga * sab) / det;
    if (next_a <= 0.0 || next_b <= 0.0) {
      lambda *= 10.0;
      continue;
    }
    const double next_cost = cost(t, next_a, next_b);
    if (next_cost < current) {
      a = next_a;
      b = next_b;
      improved = true;
      if (current - next_cost < 1e-14) break;
      lambda = std::max(0.1 * lambda, 1e-12);
      current = next_cost;
    } else {
      lambda *= 10.0;
      if (lambda > 1e12) break;
    }
  }
  if (!improved) return unfitted_curve(min_dist, spread);
  return CurveParams{checked::narrow_to_float(a), checked::narrow_to_float(b)};
}

}  // namespace tessaloom_core::umap
