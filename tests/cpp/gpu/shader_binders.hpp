// Binders: how the software device calls each shader function compiled from its text, one
// template per function of the GPU component, instantiated by the generated shader files with the
// compiled function (tests/cpp/gpu/shaders.cmake). Each passes the arguments at the indices the
// host binds and the thread attributes the function declares, in its parameter order.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "tests/cpp/gpu/software/kernel_abi.hpp"

namespace tessaloom_software::binders {

// The parameter types of a shader function, for binders that need a type the shader declares.
template <class F>
struct FunctionArguments;
// Matches a plain function pointer and lists its parameter types as a tuple, so a binder can take
// the type at one position with tuple_element_t instead of naming a struct that the shader text
// declares.
template <class R, class... A>
struct FunctionArguments<R (*)(A...)> {
  using type = std::tuple<A...>;
};

// Arguments 0 to 2 and 6 are buffers, 3 to 5 are scalar values, and two float threadgroup buffers
// follow; the kernel also gets its group, its lane in the group and the group size.
template <auto Kernel>
void knn_tiled(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  Kernel(b.argument<const float>(0), b.argument<std::uint32_t>(1), b.argument<float>(2), b.value<std::uint32_t>(3),
         b.value<std::uint32_t>(4), b.value<std::uint32_t>(5), b.argument<const float>(6), b.memory<float>(0),
         b.memory<float>(1), t.group, t.lane, t.threads_per_group);
}

// Same bindings as knn_tiled plus a third float threadgroup buffer, and the index of the SIMD
// group in place of the group size.
template <auto Kernel>
void knn_simd(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  Kernel(b.argument<const float>(0), b.argument<std::uint32_t>(1), b.argument<float>(2), b.value<std::uint32_t>(3),
         b.value<std::uint32_t>(4), b.value<std::uint32_t>(5), b.argument<const float>(6), b.memory<float>(0),
         b.memory<float>(1), b.memory<float>(2), t.group, t.lane, t.simd_group);
}

// Same as knn_tiled except that the second threadgroup buffer holds 32-bit unsigned words instead
// of floats.
template <auto Kernel>
void knn_select(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  Kernel(b.argument<const float>(0), b.argument<std::uint32_t>(1), b.argument<float>(2), b.value<std::uint32_t>(3),
         b.value<std::uint32_t>(4), b.value<std::uint32_t>(5), b.argument<const float>(6), b.memory<float>(0),
         b.memory<std::uint32_t>(1), t.group, t.lane, t.threads_per_group);
}

// The type of buffer 0 is taken from the shader's first parameter with its pointer removed, and
// the uniforms from its fifth with const and reference removed, so both follow the compiled
// shader's own structs.
template <auto Kernel>
void umap_sgd_epoch(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  using Arguments = typename FunctionArguments<decltype(Kernel)>::type;
  using Layout = std::remove_pointer_t<std::tuple_element_t<0, Arguments>>;
  using Uniforms = std::remove_cvref_t<std::tuple_element_t<4, Arguments>>;
  Kernel(b.argument<Layout>(0), b.argument<const std::uint32_t>(1), b.argument<const std::uint32_t>(2),
         b.argument<const float>(3), b.value<Uniforms>(4), t.position);
}

// Runs the vertex function for one vertex id, copies its position and point size into the stage's
// own fields, and keeps the whole output as raw bytes for the fragment stage.
template <auto Vertex>
PointStage point_vertex(const Bindings& b, std::uint32_t id) {
  using Arguments = typename FunctionArguments<decltype(Vertex)>::type;
  using Points = std::remove_pointer_t<std::tuple_element_t<1, Arguments>>;
  using Uniforms = std::remove_cvref_t<std::tuple_element_t<3, Arguments>>;
  const auto out = Vertex(id, b.argument<Points>(0), b.argument<const std::uint32_t>(1), b.value<Uniforms>(2));
  PointStage stage{};
  for (int i = 0; i < 4; ++i) stage.position[i] = out.position[i];
  stage.point_size = out.size;
  // A vertex output larger than the record fails to compile rather than overrunning it.
  static_assert(sizeof(out) <= sizeof(stage.record));
  std::memcpy(stage.record, &out, sizeof(out));
  return stage;
}

template <auto Fragment>
bool point_fragment(const Bindings& b, const PointStage& stage, float x, float y, float colour[4]) {
  using Arguments = typename FunctionArguments<decltype(Fragment)>::type;
  using Record = std::remove_cvref_t<std::tuple_element_t<0, Arguments>>;
  using Coordinate = std::remove_cvref_t<std::tuple_element_t<1, Arguments>>;
  using Uniforms = std::remove_cvref_t<std::tuple_element_t<2, Arguments>>;
  // The fragment's first parameter type is rebuilt from those bytes, so it must have the same
  // layout as the vertex output; the uniforms come from index 2, as in the vertex stage.
  Record record;
  std::memcpy(&record, stage.record, sizeof(record));
  const auto out = Fragment(record, Coordinate(x, y), b.value<Uniforms>(2));
  for (int i = 0; i < 4; ++i) colour[i] = out[i];
  return true;  // a discard is noted by the lane
}

// The FFT t-SNE kernels.
template <auto Kernel>
void tsne_fft_attraction(const ComputeThread& t) {
  // The t-SNE reductions get the group, the SIMD group and the lane within the SIMD group, not the
  // lane within the threadgroup.
  const Bindings& b = *t.bindings;
  Kernel(b.argument<const std::uint32_t>(0), b.argument<const std::uint32_t>(1), b.argument<const float>(2),
         b.argument<const float>(3), b.argument<float>(4), b.value<float>(5), b.value<std::uint32_t>(6), t.group,
         t.simd_group, t.simd_lane);
}

template <auto Kernel>
void tsne_fft_kl(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  // KL takes one float value more than attraction, which moves its count to index 7.
  Kernel(b.argument<const std::uint32_t>(0), b.argument<const std::uint32_t>(1), b.argument<const float>(2),
         b.argument<const float>(3), b.argument<float>(4), b.value<float>(5), b.value<float>(6),
         b.value<std::uint32_t>(7), t.group, t.simd_group, t.simd_lane);
}

template <auto Kernel>
void tsne_fft_placement(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  // One thread per position, with no threadgroup memory.
  Kernel(b.argument<const float>(0), b.argument<std::uint32_t>(1), b.argument<float>(2), b.value<float>(3),
         b.value<float>(4), b.value<std::uint32_t>(5), b.argument<const float>(6), b.argument<const float>(7),
         b.value<std::uint32_t>(8), t.position);
}

template <auto Kernel>
void tsne_fft_spread(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  // The only t-SNE binder that passes both SIMD and threadgroup attributes, along with one float
  // threadgroup buffer.
  Kernel(b.argument<const float>(0), b.argument<const float>(1), b.argument<const std::uint32_t>(2),
         b.argument<const std::uint32_t>(3), b.argument<float>(4), b.value<std::uint32_t>(5), b.memory<float>(0),
         t.group, t.simd_group, t.simd_lane, t.lane, t.threads_per_group);
}

template <auto Kernel>
void tsne_fft_gather(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  Kernel(b.argument<const float>(0), b.argument<const std::uint32_t>(1), b.argument<const float>(2),
         b.argument<const float>(3), b.argument<float>(4), b.argument<float>(5), b.value<std::uint32_t>(6),
         b.value<std::uint32_t>(7), t.position);
}

template <auto Kernel>
void tsne_fft_update(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  // Four writable buffers, at 0 to 2 and at 5, two read-only ones, and four float values before
  // the count at index 10.
  Kernel(b.argument<float>(0), b.argument<float>(1), b.argument<float>(2), b.argument<const float>(3),
         b.argument<const float>(4), b.argument<float>(5), b.value<float>(6), b.value<float>(7), b.value<float>(8),
         b.value<float>(9), b.value<std::uint32_t>(10), t.position);
}

template <auto Kernel>
void fft_rows(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  // Each group works with one float threadgroup buffer; the three scalar values sit at indices 4
  // to 6.
  Kernel(b.argument<float>(0), b.argument<float>(1), b.argument<const float>(2), b.argument<const float>(3),
         b.value<std::uint32_t>(4), b.value<std::uint32_t>(5), b.value<std::uint32_t>(6), b.memory<float>(0), t.group,
         t.lane, t.threads_per_group);
}

template <auto Kernel>
void transpose_square(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  // Passes the group and the lane but not the group size.
  Kernel(b.argument<float>(0), b.argument<float>(1), b.value<std::uint32_t>(2), b.memory<float>(0), t.group, t.lane);
}

template <auto Kernel>
void fft_pack(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  // Pack, multiply and unpack each run one thread per element, indexed by position.
  Kernel(b.argument<const float>(0), b.argument<float>(1), b.argument<float>(2), b.value<std::uint32_t>(3),
         b.value<std::uint32_t>(4), b.value<std::uint32_t>(5), t.position);
}

template <auto Kernel>
void fft_multiply(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  Kernel(b.argument<float>(0), b.argument<float>(1), b.argument<const float>(2), b.value<std::uint32_t>(3), t.position);
}

template <auto Kernel>
void fft_unpack(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  Kernel(b.argument<const float>(0), b.argument<const float>(1), b.argument<float>(2), b.value<std::uint32_t>(3),
         b.value<std::uint32_t>(4), b.value<std::uint32_t>(5), b.value<float>(6), t.position);
}

// The software device's own test kernels.
template <auto Kernel>
void square(const ComputeThread& t) {
  // One float buffer, one thread per element.
  Kernel(t.bindings->argument<float>(0), t.position);
}

template <auto Kernel>
void lane_probe(const ComputeThread& t) {
  const Bindings& b = *t.bindings;
  using Total = std::remove_pointer_t<std::tuple_element_t<2, typename FunctionArguments<decltype(Kernel)>::type>>;
  // The element type of buffer 2 comes from the shader's third parameter, so the binder needs no
  // name for it.
  Kernel(b.argument<const float>(0), b.argument<float>(1), b.argument<Total>(2), b.memory<float>(0), t.lane,
         t.threads_per_group, t.position);
}

}  // namespace tessaloom_software::binders
