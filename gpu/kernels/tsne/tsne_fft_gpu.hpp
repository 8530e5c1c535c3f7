// The Metal engine of FFT-accelerated t-SNE, behind the engine interface of the FFT driver
// (core/tsne/fft_interfaces.hpp): the driver's schedule runs unchanged over it.
#pragma once

#include <memory>
#include <vector>

#include "core/base/error.hpp"
#include "core/tsne/fft_interfaces.hpp"

namespace tessaloom_gpu::kernels::tsne_fft_gpu {

using tessaloom_core::Result;
using tessaloom_core::tsne_fft::Engine;
using tessaloom_core::tsne_fft::SparseAffinities;

// The engine factory: makes the engine's own Metal context (NoGpu when there is no device, or when
// TESSALOOM_DEVICE is "cpu"), checks that the affinities have a row per cell (Shape "affinities for
// {n} cells" / "{rows} rows"), then builds the engine. The inputs are released on failure.
Result<std::unique_ptr<Engine>> gpu_engine(std::vector<float> layout, SparseAffinities affinities);

}  // namespace tessaloom_gpu::kernels::tsne_fft_gpu
