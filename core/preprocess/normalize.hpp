// Whole-matrix transforms of the stored values of a CsrMatrix.
#pragma once

#include "core/error.hpp"
#include "core/sparse.hpp"

namespace tessaloom_core::preprocess::normalize {

// log(1 + v) of every stored value in single precision (log1pf); structure and explicit zeros kept.
Result<sparse::CsrMatrix> log1p(const sparse::CsrMatrix& matrix);

}  // namespace tessaloom_core::preprocess::normalize
