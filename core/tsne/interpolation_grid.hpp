// The interpolation grid of FFT-accelerated t-SNE, and the process-wide timing table.
//
// The repulsion sum_j (y_i - y_j) / (1 + |y_i - y_j|^2)^2 and the normaliser sum_j 1 / (1 + |y_i - y_j|^2)
// over all pairs are evaluated by interpolation: the square covering the layout is cut into boxes
// of three nodes per axis (at 1/6, 1/2 and 5/6 of the box); each cell spreads the charges
// w (1, x, y, x^2 + y^2) to the nine nodes of its box with the quadratic Lagrange weights w of its
// position, the node charges are convolved with the squared Cauchy kernel 1 / (1 + r^2)^2 (see
// fft_convolution.hpp), and each cell gathers the potentials back with the same weights. Expanding
// 1 / (1 + |y_i - y_j|^2) = (1 + |y_i - y_j|^2) / (1 + |y_i - y_j|^2)^2 gives everything from the four
// channels.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessaloom_core::tsne {

// The largest grid: 1365 boxes per axis (4095 nodes) and an FFT of 8192 x 8192 (1.5 GiB of fields).
// A layout wider than that has diverged; its run stops with an error instead of allocating.
inline constexpr std::size_t kMaxBoxes = 1365;

struct Grid {
  std::size_t n_boxes = 0;   // boxes per axis (at least 50)
  std::size_t n_nodes = 0;   // nodes per axis, 3 n_boxes
  float lo = 0;              // lower edge on both axes
  float box_width = 0;       // side of one box
  float spacing = 0;         // distance between neighbouring nodes, box_width / 3

  // The grid of a layout (2n interleaved coordinates): the square from the smallest to the largest
  // coordinate, 50 boxes when narrower than 50, unit boxes otherwise. Nothing when a coordinate is
  // not finite or the layout needs more than kMaxBoxes boxes.
  static std::optional<Grid> for_layout(std::span<const float> layout);
  // The grid of a given lower edge and span (already finite and within bounds).
  static Grid for_span(float lo, float span);
};

// The smallest power of two at least 2 n_nodes: the FFT size of a grid's convolution.
std::size_t fft_size(std::size_t n_nodes);

// The node fractions (the floats nearest 1/6, 1/2, 5/6) and the Lagrange denominators
// prod_{m != k} (nu_k - nu_m) evaluated in floats from them (bit patterns, not the floats nearest
// 2/9 and -1/9).
inline constexpr std::array<float, 3> kNodeFractions = {1.0f / 6.0f, 0.5f, 5.0f / 6.0f};
inline constexpr std::array<float, 3> kDenominators = {
    std::bit_cast<float>(0x3E638E37u), std::bit_cast<float>(0xBDE38E37u), std::bit_cast<float>(0x3E638E37u)};

// A coordinate's box on one axis and its three interpolation weights (summing to 1, possibly
// negative).
struct AxisPlacement {
  std::size_t box;
  std::array<float, 3> weights;
};
AxisPlacement place(float value, const Grid& grid);

// ---- the timing table ----------------------------------------------------------------------
enum ProfileSlot : std::size_t {
  kPlacementSlot,  // placement and sorting by box
  kSpreadSlot,     // charge spreading
  kKernelSlot,     // obtaining the kernel spectrum
  kConvolveSlot,   // the rest of the convolution
  kGatherSlot,     // gathering the potentials
  kAttractionSlot, // both force evaluations and the KL pass
  kUpdateSlot,     // the update pass
  kNodesSlot,      // nodes per axis of the latest repulsion (assigned)
  kFftSizeSlot,    // FFT size of the latest repulsion (assigned)
  kProfileSlots,
};

using Clock = std::chrono::steady_clock;

// Sets every slot to 0.
void reset_profile();
// Adds the seconds since `start` to a slot.
void tick(ProfileSlot slot, Clock::time_point start);
// Sets a slot.
void assign_profile(ProfileSlot slot, double value);
// Writes the table's report line to standard error while holding the table's lock.
void write_profile_line();

}  // namespace tessaloom_core::tsne
