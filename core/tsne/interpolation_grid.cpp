/*
 * Fits one square interpolation grid over both coordinates of a layout, locates a value's box and
 * its three interpolation weights, and keeps the process-wide timing table behind the profile
 * line. for_layout reduces the interleaved coordinates in parallel chunks and hands the range to
 * for_span, which sizes boxes and nodes. fft_size and place both work from the resulting Grid.
 */
#include "core/tsne/interpolation_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::tsne {

namespace {

constexpr std::size_t kBoundsChunk = 4096;
constexpr std::size_t kMinBoxes = 50;

// Starts at the identities of min and max, so an empty chunk leaves the merged bounds unchanged.
struct Bounds {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool finite = true;
};

}  // namespace

// x and y are scanned together, so both axes share one range and one grid. fmin and fmax skip NaN,
// so a separate finite flag catches NaN and infinities, and those layouts yield no grid.
std::optional<Grid> Grid::for_layout(std::span<const float> layout) {
  const auto chunks = parallel::chunks(layout.size(), kBoundsChunk);
  std::vector<Bounds> partial(chunks.size());
  parallel::for_ranges(chunks.size(), 16, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      Bounds bounds;
      for (std::size_t k = chunks[c].begin; k < chunks[c].end; ++k) {
        bounds.lo = std::fmin(bounds.lo, layout[k]);
        bounds.hi = std::fmax(bounds.hi, layout[k]);
        bounds.finite &= std::isfinite(layout[k]);
      }
      partial[c] = bounds;
    }
  });
  Bounds all;
  for (const Bounds& bounds : partial) {
    all.lo = std::fmin(all.lo, bounds.lo);
    all.hi = std::fmax(all.hi, bounds.hi);
    all.finite &= bounds.finite;
  }
  if (!all.finite) return std::nullopt;
  // An empty layout has no bounds (lo stays infinite), so it gets the smallest grid, starting at
  // 0.
  if (layout.empty()) return for_span(0.0f, 1e-6f);
  const float span = std::fmax(all.hi - all.lo, 1e-6f);
  // A layout wider than kMaxBoxes unit boxes yields no grid.
  if (std::ceil(span) > static_cast<float>(kMaxBoxes)) return std::nullopt;
  return for_span(all.lo, span);
}

Grid Grid::for_span(float lo, float span) {
  Grid grid;
  // Below span 50 there are 50 boxes of width span / 50; from span 50 on, boxes have width 1 and
  // there are ceil(span) of them. For example, span 12.3 gives 50 boxes of width 0.246 with
  // spacing 0.082, and span 120.4 gives 121 boxes and 363 nodes.
  grid.n_boxes = std::max(checked::saturating_cast<std::size_t>(std::ceil(span)), kMinBoxes);
  grid.n_nodes = 3 * grid.n_boxes;
  grid.lo = lo;
  grid.box_width = span >= 50.0f ? 1.0f : span / static_cast<float>(grid.n_boxes);
  grid.spacing = grid.box_width / 3.0f;
  return grid;
}

// Twice the node count, rounded up to a power of two: 150 nodes give 512 and 363 give 1024.
std::size_t fft_size(std::size_t n_nodes) { return std::bit_ceil(2 * n_nodes); }

AxisPlacement place(float value, const Grid& grid) {
  const float offset = value - grid.lo;
  // The clamp puts a value on the top edge (offset equal to the span) in the last box rather than
  // one past it.
  const std::size_t box = std::min(checked::saturating_cast<std::size_t>(offset / grid.box_width), grid.n_boxes - 1);
  const float t = (offset - static_cast<float>(box) * grid.box_width) / grid.box_width;
  const auto& nu = kNodeFractions;
  // Quadratic Lagrange-form weights: each one is the product of t's differences from the other two
  // node fractions, divided by the matching constant in kDenominators.
  return {box,
          {(t - nu[1]) * (t - nu[2]) / kDenominators[0], (t - nu[0]) * (t - nu[2]) / kDenominators[1],
           (t - nu[0]) * (t - nu[1]) / kDenominators[2]}};
}

// ---- the timing table ----------------------------------------------------------------------

namespace {

struct ProfileTable {
  std::mutex mutex;
  std::array<double, kProfileSlots> slots{};
};

ProfileTable& profile() {
  // A function-local static, so the table is built once, on first call, even when that call comes
  // from several threads.
  static ProfileTable table;
  return table;
}

}  // namespace

void reset_profile() {
  ProfileTable& table = profile();
  std::lock_guard lock(table.mutex);
  table.slots.fill(0.0);
}

void tick(ProfileSlot slot, Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  // A negative elapsed time counts as zero.
  const double seconds = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
  ProfileTable& table = profile();
  std::lock_guard lock(table.mutex);
  table.slots[slot] += seconds;
}

// Replaces the slot's value, whereas tick adds to it.
void assign_profile(ProfileSlot slot, double value) {
  ProfileTable& table = profile();
  std::lock_guard lock(table.mutex);
  table.slots[slot] = value;
}

void write_profile_line() {
  ProfileTable& table = profile();
  // The lock is held while formatting, so the line is one consistent snapshot of all slots; the
  // node-count and FFT-size slots are printed as whole numbers.
  std::lock_guard lock(table.mutex);
  const auto& s = table.slots;
  char line[512];
  std::snprintf(line, sizeof line,
                "tsne profile: repulsion placement %.2f s, spread %.2f s, kernel fft %.2f s, charge ffts %.2f s, "
                "gather %.2f s, attraction %.2f s, update %.2f s, last grid %llu nodes / fft %llu\n",
                s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                static_cast<unsigned long long>(checked::saturating_cast<std::uint64_t>(s[kNodesSlot])),
                static_cast<unsigned long long>(checked::saturating_cast<std::uint64_t>(s[kFftSizeSlot])));
  std::fputs(line, stderr);
}

}  // namespace tessaloom_core::tsne
