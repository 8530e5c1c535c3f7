// Diffusion pseudotime: the distance of every cell from a root cell in the space of the first n_dcs
// diffusion components, axis j weighted by l_j / (1 - l_j) (1 for l_j >= 0.9994, where the weight
// would explode), scaled so that the farthest cell has 1.
#pragma once

#include <cstddef>
#include <vector>

#include "core/base/error.hpp"
#include "core/diffusion/subspace_iteration.hpp"

namespace tessaloom_core::diffusion {

// Checks, in order: one eigenvalue per embedding column, root < n, 1 <= n_dcs <= eigenvalues.
Result<std::vector<float>> dpt(const DiffusionMap& map, std::size_t root, std::size_t n_dcs);

}  // namespace tessaloom_core::diffusion
