// Exact k-nearest neighbours by the own Metal kernels, on a MetalContext: the tiled kernel (one
// thread per query) for up to 128 dimensions and k <= 64, the general selection kernel beyond.
// Both follow the distance rule of the CPU engine (core/neighbors/exact_knn.hpp).
#pragma once

#include <cstddef>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/neighbors/exact_knn.hpp"
#include "gpu/context.hpp"

namespace tessaloom_gpu::kernels::knn {

using tessaloom_core::Array2;
using tessaloom_core::ArrayView2;
using tessaloom_core::Error;
using tessaloom_core::Result;
using tessaloom_core::neighbors::KnnGraph;

// An owned embedding: the tiled route within its limits, the selection kernel beyond them.
Result<KnnGraph> knn_metal(context::MetalContext& context, const Array2<float>& embedding, std::size_t k);

// A read-only view of the caller's C-contiguous embedding: the tiled kernel only.
Result<KnnGraph> knn_metal_tiled_view(context::MetalContext& context, ArrayView2<float> embedding, std::size_t k);

}  // namespace tessaloom_gpu::kernels::knn
