// The curve parameters a and b of the UMAP low-dimensional similarity 1 / (1 + a * x^(2b)).
#pragma once

#include "core/base/error.hpp"

namespace tessaloom_core::umap {

struct CurveParams {
  float a;
  float b;
};

// Fits a and b by least squares to the target curve of (min_dist, spread). Checks: spread > 0, then
// 0 <= min_dist <= 3 * spread (a NaN in either fails the second check), then spread and min_dist
// finite. A fit whose starting cost is not finite, or that accepts no step from a = b = 1, is refused
// as InvalidParameter "min_dist and spread" with both values.
Result<CurveParams> fit_ab_params(float min_dist, float spread);

}  // namespace tessaloom_core::umap
