/*
 * Computes one t-SNE iteration on the CPU: attractive forces from the sparse affinity rows,
 * repulsive forces by spreading cell moments onto a grid, convolving them and gathering them back,
 * then the gain and momentum update. CpuEngine::step runs both force functions concurrently unless
 * the KL divergence is wanted, in which case repulsion runs first because attraction needs its Z.
 * The layout, update and gain vectors persist across steps. Each phase's wall time goes into a
 * profile slot through tick.
 */
#include "core/tsne/cpu_engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"
#include "core/tsne/fft_convolution.hpp"
#include "core/tsne/interpolation_grid.hpp"

namespace tessaloom_core::tsne {

namespace {

// The minimum range length given to parallel::for_ranges in the per-cell loops.
constexpr std::size_t kMinCellsPerTask = 1024;
// Cells (or coordinates) per chunk of a 64-bit sum; chunk sums are added in chunk order.
constexpr std::size_t kSumChunk = 8192;
// Floor for Z and for both arguments of the KL logarithm, so a vanishing q or Z never gives a log
// of zero or a division by zero.
constexpr double kEpsilon = 0x1p-52;

// One cell's interpolation footprint: a box on each axis and three weights per axis. The 3 x 3
// weight products spread the cell onto, and later gather it from, nine grid nodes.
struct Placement {
  std::size_t box_x;
  std::size_t box_y;
  std::array<float, 3> weights_x;
  std::array<float, 3> weights_y;
};

}  // namespace

// Adds p w (y_i - y_j) over row i of the CSR affinities, with w = 1 / (1 + |y_i - y_j|^2). For
// example dx = dy = 1 and p = 0.5 give w = 1/3 and add about 0.167 to each component. When asked,
// it also adds p log(p / (w / z)) per edge.
AttractionResult CpuAttraction::compute(std::span<const float> layout, const SparseAffinities& affinities,
                                        bool compute_kl, float exaggeration, double z) const {
  const std::size_t n = layout.size() / 2;
  AttractionResult result{std::vector<float>(2 * n, 0.0f), std::nullopt};
  // Empty when no KL is wanted; otherwise one share per cell, so threads write disjoint slots.
  std::vector<double> kl_shares(compute_kl ? n : 0);
  parallel::for_ranges(n, kMinCellsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float x = layout[2 * i];
      const float y = layout[2 * i + 1];
      float ax = 0.0f, ay = 0.0f;
      double kl = 0.0;
      for (std::size_t e = affinities.indptr[i]; e < affinities.indptr[i + 1]; ++e) {
        const std::size_t j = affinities.indices[e];
        const float p = affinities.values[e] * exaggeration;
        const float dx = x - layout[2 * j];
        const float dy = y - layout[2 * j + 1];
        const float w = 1.0f / ((dx * dx + 1.0f) + dy * dy);
        ax += dx * (p * w);
        ay += dy * (p * w);
        // Zero or negative weights add nothing and would have no defined logarithm.
        if (compute_kl && p > 0.0f) {
          const double p64 = p;
          kl += p64 * std::log(std::max(p64, kEpsilon) / std::max(static_cast<double>(w) / z, kEpsilon));
        }
      }
      result.forces[2 * i] = ax;
      result.forces[2 * i + 1] = ay;
      if (compute_kl) kl_shares[i] = kl;
    }
  });
  // Summed by cell index in kSumChunk chunks, so the total does not depend on how the pool split
  // the cells.
  if (compute_kl) result.kl = parallel::ordered_sum(n, kSumChunk, [&](std::size_t i) { return kl_shares[i]; });
  return result;
}

std::optional<Repulsion> repulsive_forces(std::span<const float> layout, std::size_t n) {
  const std::optional<Grid> found = Grid::for_layout(layout.first(2 * n));
  if (!found) return std::nullopt;
  const Grid& grid = *found;

  auto start = Clock::now();
  std::vector<Placement> placements(n);
  parallel::for_ranges(n, kMinCellsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const AxisPlacement px = place(layout[2 * i], grid);
      const AxisPlacement py = place(layout[2 * i + 1], grid);
      placements[i] = {px.box, py.box, px.weights, py.weights};
    }
  });
  // Counting sort by x box: cells grouped by x box, ascending cell index within a box.
  std::vector<std::size_t> offsets(grid.n_boxes + 1, 0);
  // Counts are shifted by one so the prefix sum makes offsets[b] the first position of box b. For
  // cells 0, 1, 2 in x boxes 1, 0, 1 this gives counts [0, 1, 2], offsets [0, 1, 3] and order [1,
  // 0, 2].
  for (const Placement& placement : placements) ++offsets[placement.box_x + 1];
  for (std::size_t b = 0; b < grid.n_boxes; ++b) offsets[b + 1] += offsets[b];
  std::vector<std::uint32_t> order(n);
  {
    // One write cursor per box. Cells are visited in ascending index, which keeps that order
    // within each box.
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[next[placements[i].box_x]++] = static_cast<std::uint32_t>(i);
  }
  tick(kPlacementSlot, start);

  // Charges: each task owns a range of x boxes, hence whole node rows; every node receives its cells
  // in ascending index, so the sums do not depend on the split.
  start = Clock::now();
  const std::size_t n_nodes = grid.n_nodes;
  // Four floats per node over n_nodes x n_nodes nodes: the weight, and the weight times x, y and
  // x^2 + y^2. It is zeroed because tasks only add into it.
  std::vector<float> charges = memory::zeroed_vector<float>(checked::alloc_size(4 * n_nodes, n_nodes));
  // At most four tasks per thread and never more tasks than boxes. For example, 10 boxes and 4
  // tasks give [0, 3), [3, 6), [6, 9) and [9, 10). The min clamps give an empty range to any task
  // past the last box.
  const std::size_t tasks = std::max<std::size_t>(1, std::min(grid.n_boxes, 4 * parallel::thread_count()));
  const std::size_t boxes_per_task = (grid.n_boxes + tasks - 1) / tasks;
  parallel::for_each_index(tasks, [&](std::size_t task) {
    const std::size_t first_box = std::min(grid.n_boxes, task * boxes_per_task);
    const std::size_t last_box = std::min(grid.n_boxes, (task + 1) * boxes_per_task);
    for (std::size_t position = offsets[first_box]; position < offsets[last_box]; ++position) {
      const std::size_t i = order[position];
      const Placement& placement = placements[i];
      const float x = layout[2 * i];
      const float y = layout[2 * i + 1];
      const float q = x * x + y * y;
      for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t row = 3 * placement.box_x + a;
        for (std::size_t b = 0; b < 3; ++b) {
          const float w = placement.weights_x[a] * placement.weights_y[b];
          float* node = charges.data() + (row * n_nodes + 3 * placement.box_y + b) * 4;
          // These four moments let the gather expand sum_j K (1 + |y_i - y_j|^2) without visiting
          // pairs.
          node[0] += w;
          node[1] += w * x;
          node[2] += w * y;
          node[3] += w * q;
        }
      }
    }
  });
  tick(kSpreadSlot, start);

  // The spectrum first, so the convolution finds it in the cache: its time is reported apart.
  start = Clock::now();
  // The returned spectrum is discarded. The call only fills the cache that convolve_charges reads.
  const std::size_t size = fft_size(n_nodes);
  kernel_transform(Fft2d::create(size), size, n_nodes, grid.spacing);
  tick(kKernelSlot, start);
  start = Clock::now();
  const std::vector<float> potentials = convolve_charges(grid, charges);
  tick(kConvolveSlot, start);
  assign_profile(kNodesSlot, static_cast<double>(n_nodes));
  assign_profile(kFftSizeSlot, static_cast<double>(size));

  start = Clock::now();
  std::vector<std::array<double, 4>> phi(n);
  parallel::for_ranges(n, kMinCellsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Placement& placement = placements[i];
      std::array<double, 4> sums{};
      for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t row = 3 * placement.box_x + a;
        for (std::size_t b = 0; b < 3; ++b) {
          const double w = placement.weights_x[a] * placement.weights_y[b];
          const float* node = potentials.data() + (row * n_nodes + 3 * placement.box_y + b) * 4;
          for (std::size_t k = 0; k < 4; ++k) sums[k] += w * static_cast<double>(node[k]);
        }
      }
      phi[i] = sums;
    }
  });
  tick(kGatherSlot, start);

  // With K the interpolated squared kernel, p[3] + p[0] (|y_i|^2 + 1) - 2 p . y_i equals sum_j 1 /
  // (1 + |y_i - y_j|^2). That sum includes the self term 1 for j = i, which is why n is subtracted
  // next.
  const double total = parallel::ordered_sum(n, kSumChunk, [&](std::size_t i) {
    const double x = layout[2 * i];
    const double y = layout[2 * i + 1];
    const auto& p = phi[i];
    return p[3] + (p[0] * (x * x + 1.0 + y * y) - 2.0 * (p[1] * x + p[2] * y));
  });
  Repulsion repulsion{std::vector<double>(2 * n), std::max(total - static_cast<double>(n), kEpsilon)};
  const double z = repulsion.z;
  parallel::for_ranges(n, kMinCellsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto& p = phi[i];
      // p[0] x_i - p[1] equals sum_j K (x_i - x_j), which is then divided by Z.
      repulsion.forces[2 * i] = (p[0] * static_cast<double>(layout[2 * i]) - p[1]) / z;
      repulsion.forces[2 * i + 1] = (p[0] * static_cast<double>(layout[2 * i + 1]) - p[2]) / z;
    }
  });
  return repulsion;
}

CpuEngine::CpuEngine(std::vector<float> layout, SparseAffinities affinities)
    : layout_(std::move(layout)),
      update_(layout_.size(), 0.0f),
      gains_(layout_.size(), 1.0f),
      affinities_(std::move(affinities)) {}

std::optional<StepResult> CpuEngine::step(const StepRequest& request) {
  if (request.start == StepStart::Reset) {
    std::fill(update_.begin(), update_.end(), 0.0f);
    std::fill(gains_.begin(), gains_.end(), 1.0f);
  }
  const std::size_t n = layout_.size() / 2;
  auto start = Clock::now();
  std::optional<Repulsion> repulsion;
  AttractionResult attraction;
  if (request.kl == KlReport::Compute) {
    // The KL divergence needs Z first; the forces are those of the plain evaluation.
    repulsion = repulsive_forces(layout_, n);
    if (repulsion) {
      attraction = attraction_.compute(layout_, affinities_, true, request.exaggeration, repulsion->z);
    }
  } else {
    // Without the KL, the two force computations are independent and run concurrently; z = 1.0 is
    // then unused.
    parallel::join([&] { repulsion = repulsive_forces(layout_, n); },
                   [&] { attraction = attraction_.compute(layout_, affinities_, false, request.exaggeration, 1.0); });
  }
  // One slot times the whole force phase, attraction and repulsion together.
  tick(kAttractionSlot, start);
  // No grid means no step, and the layout stays unchanged.
  if (!repulsion) return std::nullopt;

  std::vector<float> gradient(2 * n);
  parallel::for_ranges(2 * n, kMinCellsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      // Each coordinate gets 4 (attraction - repulsion), with repulsion narrowed to float first.
      gradient[k] = (attraction.forces[k] - static_cast<float>(repulsion->forces[k])) * 4.0f;
    }
  });
  start = Clock::now();
  const std::optional<double> norm =
      update_layout(layout_, update_, gains_, gradient, request.momentum, request.learning_rate);
  tick(kUpdateSlot, start);
  // A failed update yields no result; otherwise the update's value is reported with the KL, when
  // computed.
  if (!norm) return std::nullopt;
  return StepResult{*norm, attraction.kl};
}

}  // namespace tessaloom_core::tsne
