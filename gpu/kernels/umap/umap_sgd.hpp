// The UMAP optimiser on the GPU: one thread per edge, one dispatch per epoch, every epoch encoded
// into one command buffer so the layout stays on the device from the first epoch to the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/error.hpp"
#include "core/umap/layout_problem.hpp"
#include "gpu/context.hpp"

namespace tessaloom_gpu::kernels::umap_sgd {

using tessaloom_core::Status;
using tessaloom_core::umap::UmapParams;

// The largest layout dimension of the kernel's per-thread coordinate arrays.
constexpr std::size_t kMaxEmbeddingDim = 16;

// Optimises the row-major layout `embedding` (n_vertices x dim) in place along the edges (head[e],
// tail[e]) with their firing periods. Checks, in order: 1 <= dim <= 16 dividing the layout's length;
// head, tail and periods of one length; (no edge: nothing to do) endpoints below n_vertices;
// (no epoch: nothing to do) the curve parameters of params.
Status umap_optimize(context::MetalContext& context, std::span<float> embedding, std::size_t dim,
                     std::span<const std::uint32_t> head, std::span<const std::uint32_t> tail,
                     std::span<const float> epochs_per_sample, const UmapParams& params);

}  // namespace tessaloom_gpu::kernels::umap_sgd
