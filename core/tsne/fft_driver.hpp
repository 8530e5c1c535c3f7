// FFT-accelerated t-SNE: the driver around an engine.
//
// The driver prepares what does not depend on where the iterations run: the PCA initial layout, a
// Morton (z-order) permutation of the cells by that layout (so cells near in the layout are near in
// memory), k = 3 x perplexity approximate neighbours (NN-descent with 15, widened through the
// neighbours' neighbours when k > 15), and the symmetric sparse affinities
// P_ij = (p_j|i + p_i|j) / 2n from a perplexity calibration of each cell's k distances in 64 bits.
// It hands the layout and the affinities to an engine and runs the two-phase schedule over it;
// memory grows with n k, never with n^2. With TESSALOOM_PROFILE set it reports timings on
// standard error.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/neighbors/exact_knn.hpp"
#include "core/tsne/fft_interfaces.hpp"
#include "core/tsne/params.hpp"

namespace tessaloom_core::tsne {

// The FFT driver over the CPU engine: the layout (n_cells x 2), row i for input row i.
Result<Array2<float>> tsne_fft(ArrayView2<float> embedding, const TsneParams& params);

// The FFT driver over any engine. Refuses n_components other than 2 and fewer than two cells; the
// other parameters are validated by the caller.
Result<Array2<float>> tsne_fft_with(ArrayView2<float> embedding, const TsneParams& params,
                                    const EngineFactory& factory);

// The Morton permutation of a layout (2n interleaved coordinates): position j holds the cell that
// comes j-th when the cells are sorted by their 16-bit-per-axis Morton codes, then by index.
std::vector<std::size_t> z_order(std::span<const float> layout, std::size_t n);

// The k nearest cells of each cell among its seed neighbours and their seed neighbours, ascending by
// (squared distance in total order, cell), the farthest repeated when fewer than k exist.
neighbors::KnnGraph expand_neighbours(ArrayView2<float> embedding, const neighbors::KnnGraph& graph, std::size_t k);

// The joint affinities of a neighbour graph, calibrated to the perplexity.
SparseAffinities symmetric_affinities(const neighbors::KnnGraph& graph, float perplexity);

}  // namespace tessaloom_core::tsne
