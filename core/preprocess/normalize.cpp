#include "core/preprocess/normalize.hpp"

#include <vector>

#include "core/preprocess/inplace.hpp"

namespace tessaloom_core::preprocess::normalize {

Result<sparse::CsrMatrix> log1p(const sparse::CsrMatrix& matrix) {
  std::vector<float> values(matrix.values().begin(), matrix.values().end());
  // The same function as the block form, so both give bit-identical values.
  inplace::log1p_inplace(values);
  return sparse::CsrMatrix::create({matrix.indptr().begin(), matrix.indptr().end()},
                                   {matrix.indices().begin(), matrix.indices().end()}, std::move(values),
                                   matrix.n_cols());
}

}  // namespace tessaloom_core::preprocess::normalize
