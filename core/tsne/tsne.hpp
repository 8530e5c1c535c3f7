// The t-SNE entry point: validates the parameters and runs the exact formulation (up to 20000
// cells under Auto) or the FFT-accelerated one on the host.
#pragma once

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/tensor/device.hpp"
#include "core/tsne/params.hpp"

namespace tessaloom_core::tsne {

// The parameter checks of every route, in this order: n_components at least 1; at least one
// feature; perplexity finite and positive, then below the cell count; at most 20000 cells for the
// exact method; learning rate finite and positive; early exaggeration finite and positive; every
// coordinate of the embedding finite.
Status validate(ArrayView2<float> embedding, const TsneParams& params);

// Whether the exact formulation runs: Exact, or Auto with at most 20000 cells.
bool runs_exact(TsneMethod method, std::size_t n_cells);

// Validates, then computes the layout (n_cells x n_components, row i for input row i). `device` is
// the resolved device; every formulation here computes on the host.
Result<Array2<float>> tsne(ArrayView2<float> embedding, const TsneParams& params, const tensor::Device& device);

}  // namespace tessaloom_core::tsne
