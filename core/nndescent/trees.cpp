#include "core/nndescent/trees.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/nndescent/draws.hpp"
#include "core/nndescent/points.hpp"

namespace tessaloom_core::nndescent::detail {

namespace {

// out[t] = (sum over the dimensions, in order, of row(ids[t]) * normal) - offset, single precision.
// Eight rows at a time with independent sums, each still taken in dimension order.
void margins(const Points& points, std::span<const float> normal, float offset, std::span<const std::uint32_t> ids,
             float* out) {
  constexpr std::size_t kLanes = 8;
  const std::size_t d = points.cols();
  std::size_t t = 0;
  for (; t + kLanes <= ids.size(); t += kLanes) {
    const float* rows[kLanes];
    float sums[kLanes] = {};
    for (std::size_t lane = 0; lane < kLanes; ++lane) rows[lane] = row_of(points, ids[t + lane]);
    for (std::size_t ahead = t + 4 * kLanes; ahead < std::min(t + 5 * kLanes, ids.size()); ++ahead) {
      prefetch_row(points, ids[ahead]);
    }
    for (std::size_t j = 0; j < d; ++j) {
      const float v = normal[j];
      for (std::size_t lane = 0; lane < kLanes; ++lane) sums[lane] += rows[lane][j] * v;
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) out[t + lane] = sums[lane] - offset;
  }
  for (; t < ids.size(); ++t) {
    const float* row = row_of(points, ids[t]);
    float sum = 0.0f;
    for (std::size_t j = 0; j < d; ++j) sum += row[j] * normal[j];
    out[t] = sum - offset;
  }
}

// Draws the two points of a split: p, then q until it differs from p (at most nine draws for q; the
// last is kept even when it equals p).
std::pair<std::uint32_t, std::uint32_t> split_points(std::span<const std::uint32_t> range, std::uint64_t seed,
                                                     std::uint64_t stream, std::uint64_t& counter) {
  auto draw = [&] { return range[index_draw(stream_hash(seed, stream, counter++), range.size())]; };
  const std::uint32_t p = draw();
  std::uint32_t q = draw();
  for (int retry = 0; retry < 8 && q == p; ++retry) q = draw();
  return {p, q};
}

}  // namespace

std::size_t default_tree_count(std::size_t n) {
  // n^0.25 in double precision, rounded half away from zero.
  const double root = std::round(std::pow(static_cast<double>(n), 0.25));
  return std::min<std::size_t>(static_cast<std::size_t>(root) + 5, 32);
}

Tree build_tree(ArrayView2<float> points, std::size_t leaf_size, std::uint64_t seed, std::uint64_t tree) {
  const std::size_t n = points.rows();
  const std::size_t d = points.cols();
  const std::uint64_t stream = kTreeStream + tree;
  std::uint64_t counter = 0;  // runs on across all ranges, in the order they are split

  Tree out;
  out.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.order[i] = static_cast<std::uint32_t>(i);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n}};
  std::vector<float> normal(d);
  std::vector<float> margin;
  while (!stack.empty()) {
    const auto [start, end] = stack.back();
    stack.pop_back();
    const std::size_t size = end - start;
    if (size <= leaf_size) {
      out.leaves.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
      continue;
    }
    const std::span<std::uint32_t> range(out.order.data() + start, size);
    const auto [p, q] = split_points(range, seed, stream, counter);
    // The hyperplane halfway between x_p and x_q, normal to x_p - x_q.
    const float* xp = row_of(points, p);
    const float* xq = row_of(points, q);
    float offset = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
      normal[j] = xp[j] - xq[j];
      offset += (normal[j] * (xp[j] + xq[j])) * 0.5f;
    }
    // Margins of the range as it stands: the partition below only moves points it has passed.
    margin.resize(size);
    margins(points, normal, offset, range, margin.data());
    std::size_t front = 0;
    for (std::size_t j = 0; j < size; ++j) {
      const float m = margin[j];
      bool to_front = m > 0.0f;  // a NaN margin stays at the back
      if (m == 0.0f) to_front = (stream_hash(seed, stream, counter++) & 1) == 0;
      if (to_front) std::swap(range[j], range[front++]);
    }
    // A split that sends every point to one side falls back to halving the range.
    const std::size_t mid = (front > 0 && front < size) ? start + front : start + size / 2;
    stack.emplace_back(start, mid);
    stack.emplace_back(mid, end);  // handled next
  }
  out.leaf_of.resize(n);
  for (std::size_t leaf = 0; leaf < out.leaves.size(); ++leaf) {
    for (std::uint32_t position = out.leaves[leaf].first; position < out.leaves[leaf].second; ++position) {
      out.leaf_of[out.order[position]] = static_cast<std::uint32_t>(leaf);
    }
  }
  return out;
}

}  // namespace tessaloom_core::nndescent::detail
