// The initial t-SNE layout: the cells' leading principal component scores, scaled so that the first
// column has population standard deviation 1e-4 (every column by the same factor).
#pragma once

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/tsne/params.hpp"

namespace tessaloom_core::tsne {

// PCA (centred, params.seed, on the host) of the embedding with params.n_components components;
// PCA's own errors (too many components, fewer than two cells) are returned unchanged.
Result<Array2<float>> principal_component_initialisation(ArrayView2<float> embedding, const TsneParams& params);

}  // namespace tessaloom_core::tsne
