// Exact k-nearest neighbours by the own Metal kernels, on a MetalContext: the tiled kernel (one
// thread per query) for up to 128 dimensions and k <= 64, the SIMD-group matrix kernel on request
// for up to 56 dimensions, and the selection kernel (one threadgroup per query) beyond. All follow
// the distance rule of the CPU engine (core/neighbors/exact_knn.hpp) and return its graph.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

// The tiled kernel's limits.
inline constexpr std::size_t kTiledMaxDimensions = 128;
inline constexpr std::size_t kTiledMaxK = 64;

// An owned embedding: the tiled route within its limits, the selection kernel beyond them.
Result<KnnGraph> knn_metal(context::MetalContext& context, const Array2<float>& embedding, std::size_t k);

// A read-only view of the caller's embedding: the tiled kernel, or the SIMD-group kernel when
// TESSALOOM_KNN_KERNEL is "simd" and there are at most 56 dimensions.
Result<KnnGraph> knn_metal_tiled_view(context::MetalContext& context, ArrayView2<float> embedding, std::size_t k);

// The SIMD-group kernel alone.
Result<KnnGraph> knn_metal_simd_view(context::MetalContext& context, ArrayView2<float> embedding, std::size_t k);

// The centred points written row-major into `out` (n x d floats); returns each row's squared norm,
// accumulated in 32 bits with a fused multiply-add per coordinate.
std::vector<float> centre_into(ArrayView2<float> embedding, std::span<float> out);
// The centred points and their squared norms.
std::pair<std::vector<float>, std::vector<float>> centre_and_norms(ArrayView2<float> embedding);

// Pipeline names of the specialisations, made once per key and kept for the life of the process.
std::string_view specialised_name(std::size_t dimensions, std::size_t k);
std::string_view simd_name(std::size_t padded_dimensions, std::size_t k);

}  // namespace tessaloom_gpu::kernels::knn
