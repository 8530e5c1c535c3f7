// How the software device calls a shader function compiled as C++: the arguments an encoder bound,
// one thread's place in the dispatch, and the registry that maps a shader's source text and
// function name to its compiled entry. The generated shader files register their functions here;
// a hand-written binder per shader function turns the bound arguments into its parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaloom_software {

// Arguments bound by an encoder: buffers and byte arguments share the index space, as in Metal.
struct Bindings {
  std::array<unsigned char*, 31> arguments{};
  std::array<std::size_t, 31> lengths{};
  std::array<unsigned char*, 8> threadgroup{};
  std::array<std::size_t, 8> threadgroup_lengths{};

  template <class T>
  T* argument(std::size_t index) const {
    if (arguments[index] == nullptr) throw std::runtime_error("no argument bound at index " + std::to_string(index));
    return reinterpret_cast<T*>(arguments[index]);
  }
  template <class T>
  const T& value(std::size_t index) const {
    if (lengths[index] < sizeof(T)) throw std::runtime_error("argument " + std::to_string(index) + " too short");
    return *argument<const T>(index);
  }
  template <class T>
  T* memory(std::size_t index) const {
    if (threadgroup[index] == nullptr) throw std::runtime_error("no threadgroup memory at " + std::to_string(index));
    return reinterpret_cast<T*>(threadgroup[index]);
  }
};

// One compute thread: its bindings and the attributes a kernel may ask for.
struct ComputeThread {
  const Bindings* bindings;
  std::uint32_t group;              // threadgroup_position_in_grid
  std::uint32_t lane;               // thread_position_in_threadgroup
  std::uint32_t threads_per_group;  // threads_per_threadgroup
  std::uint32_t position;           // thread_position_in_grid
  std::uint32_t simd_lane;          // thread_index_in_simdgroup
  std::uint32_t simd_group;         // simdgroup_index_in_threadgroup
};
using ComputeEntry = void (*)(const ComputeThread&);

// A point after its vertex function: clip-space position, size in pixels, and the whole vertex
// output record, handed back to the fragment function.
struct PointStage {
  float position[4];
  float point_size;
  alignas(16) unsigned char record[64];
};
using VertexEntry = PointStage (*)(const Bindings&, std::uint32_t vertex_id);
// The fragment's colour for a pixel at `point_coord` within the sprite; false when discarded.
using FragmentEntry = bool (*)(const Bindings&, const PointStage&, float point_coord_x, float point_coord_y,
                               float colour[4]);

// Registration by the generated shader files; `source` is the exact text the host compiles. The
// lanes of a kernel that never meet (no barrier, no SIMD-group operation) run one after another.
bool register_function(const char* name, const char* source, ComputeEntry entry, bool lanes_meet);
bool register_function(const char* name, const char* source, VertexEntry entry, bool lanes_meet);
bool register_function(const char* name, const char* source, FragmentEntry entry, bool lanes_meet);

}  // namespace tessaloom_software
