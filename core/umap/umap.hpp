// UMAP layouts of a fuzzy connectivity graph on the CPU: the serial optimiser, whose every draw is a
// function of the seed, and the multi-core asynchronous (Hogwild) optimiser. Both start from the
// preparation of layout_problem.hpp and return the n_vertices x n_components layout.
#pragma once

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/umap/layout_problem.hpp"

namespace tessaloom_core::umap {

// One thread; the result depends on the arguments alone.
Result<Array2<float>> umap(const sparse::CsrMatrix& graph, const UmapParams& params);

// The edges cut into chunks that the pool runs concurrently on one shared layout without locks. The
// chunk length follows from the pool's thread count, so the draws (and the timing of concurrent
// updates) make the result depend on it.
Result<Array2<float>> umap_parallel(const sparse::CsrMatrix& graph, const UmapParams& params);

// The chunk length of umap_parallel for n_edges edges on a pool of `threads` threads: at least 8
// chunks per thread, unless that makes chunks of 2048 edges or fewer.
std::size_t parallel_chunk_length(std::size_t n_edges, std::size_t threads);

}  // namespace tessaloom_core::umap
