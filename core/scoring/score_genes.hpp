// Gene-set scores: per cell, the mean expression of a gene set minus the mean expression of control
// genes drawn, bin by bin, from the genes whose average expression resembles the set's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/tensor/device.hpp"

namespace tessaloom_core::scoring {

// One score per cell. gene_set: column indices (order and repeats do not matter); ctrl_size: the
// controls drawn per visited bin; n_bins >= 2: the number of expression bins; seed < 2^32.
Result<std::vector<float>> score_genes(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> gene_set,
                                       std::uint64_t ctrl_size, std::uint64_t n_bins, std::uint64_t seed,
                                       const tensor::Device& device);

// The control genes (ascending) for an ascending, duplicate-free gene set, given every gene's bin.
Result<std::vector<std::uint32_t>> control_set(std::span<const std::uint64_t> bins,
                                               std::span<const std::uint32_t> gene_set, std::uint64_t ctrl_size,
                                               std::uint64_t seed);

}  // namespace tessaloom_core::scoring
