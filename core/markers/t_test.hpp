// Welch's unequal-variance t-test of every group against its rest (or a reference group), gene by
// gene, with two-sided Student-t p-values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/base/error.hpp"
#include "core/markers/comparison.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::markers {

// How the comparison set's variance is scaled.
enum class RestVariance {
  OwnSize,    // divided by the comparison set's own size (Welch's test)
  GroupSize,  // divided by the tested group's size, over-estimating it for small groups
};

// The groups' tie correction does not apply.
Result<Comparison> welch_t_tests(const sparse::CsrMatrix& matrix, const GroupComparison& comparison,
                                 RestVariance rest_variance);

// Two-sided tail probability of Student's t with nu degrees of freedom (NaN for a NaN t or nu <= 0).
double t_test_p_value(double t, double nu);
// I_x(a, b) by its continued fraction (modified Lentz), 0 < x < 1.
double regularized_incomplete_beta(double x, double a, double b);
// ln Gamma(z) by the Lanczos approximation (g = 7, nine coefficients).
double ln_gamma(double z);

}  // namespace tessaloom_core::markers
