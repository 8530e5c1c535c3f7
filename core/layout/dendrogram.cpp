// The distance of two groups is 1 - (Pearson correlation of their centroids), the dot product of
// the standardised centroids; groups merge by complete linkage (the distance of two clusters is the
// largest distance between their members), found by the direct O(n^3) search over the dense matrix.
#include "core/layout/dendrogram.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tessaloom_core::layout {

namespace {

// Caps the dense n by n matrix of doubles at 8 MiB and bounds the cubic merge search.
constexpr std::size_t kMaxGroups = 1024;

}  // namespace

Result<Dendrogram> dendrogram(ArrayView2<float> centroids) {
  const std::size_t n = centroids.rows();
  const std::size_t d = centroids.cols();
  if (n < 2) return Error::shape("at least 2 groups to cluster", std::to_string(n) + " group(s)");
  if (n > kMaxGroups) return Error::invalid_parameter("n_groups", "at most 1024", std::to_string(n));
  if (d < 2) {
    return Error::shape("centroids of at least 2 dimensions, since the correlation of two scalars is undefined",
                        std::to_string(d) + " dimension(s)");
  }

  // Each row is centred and divided by its Euclidean norm, so the dot product of two rows is their
  // Pearson r. For example, (1, 3) has mean 2 and deviations (-1, 1) of norm sqrt 2, giving
  // (-0.707, 0.707).
  Array2<double> standard(n, d);
  for (std::size_t g = 0; g < n; ++g) {
    const auto row = centroids.row(g);
    double sum = 0.0;
    for (float v : row) sum += v;
    const double mean = sum / static_cast<double>(d);
    double squares = 0.0;
    for (float v : row) squares += (v - mean) * (v - mean);
    // The negated test also rejects NaN sums, which compare false.
    if (!(squares > 0.0)) {
      return Error::shape("centroids that vary across dimensions",
                          "group " + std::to_string(g) + " is constant, so its correlation is undefined");
    }
    const double norm = std::sqrt(squares);
    for (std::size_t k = 0; k < d; ++k) standard(g, k) = (row[k] - mean) / norm;
  }

  // The diagonal stays 0 and is never read by the search.
  Array2<double> distance(n, n, 0.0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      double r = 0.0;
      for (std::size_t k = 0; k < d; ++k) r += standard(a, k) * standard(b, k);
      // Rounding can push r slightly past 1 or -1; the clamp keeps every distance within [0, 2].
      r = std::clamp(r, -1.0, 1.0);
      distance(a, b) = distance(b, a) = 1.0 - r;
    }
  }

  // Slot s holds cluster ids[s] of sizes[s] groups. A merged cluster keeps best_a's slot, and
  // best_b's slot is retired.
  std::vector<std::size_t> ids(n);
  std::vector<std::size_t> sizes(n, 1);
  std::vector<bool> active(n, true);
  for (std::size_t s = 0; s < n; ++s) ids[s] = s;
  Dendrogram result;
  result.linkage.reserve(n - 1);
  for (std::size_t t = 0; t + 1 < n; ++t) {
    std::size_t best_a = 0;
    std::size_t best_b = 0;
    double best = 0.0;
    bool found = false;
    for (std::size_t a = 0; a < n; ++a) {
      if (!active[a]) continue;
      for (std::size_t b = a + 1; b < n; ++b) {
        if (!active[b]) continue;
        // Strict less-than keeps the first pair in scan order on ties, so the smallest a wins,
        // then the smallest b.
        if (!found || distance(a, b) < best) {
          best = distance(a, b);
          best_a = a;
          best_b = b;
          found = true;
        }
      }
    }
    result.linkage.push_back({static_cast<double>(std::min(ids[best_a], ids[best_b])),
                              static_cast<double>(std::max(ids[best_a], ids[best_b])), best,
                              static_cast<double>(sizes[best_a] + sizes[best_b])});
    for (std::size_t k = 0; k < n; ++k) {
      if (!active[k] || k == best_a || k == best_b) continue;
      // Complete linkage: the merged cluster's distance to k is the larger of its two parts'
      // distances.
      const double merged = std::max(distance(best_a, k), distance(best_b, k));
      distance(best_a, k) = distance(k, best_a) = merged;
    }
    // Merge t is given id n + t. With n = 3, the merges make 3 and then 4, and the root is always
    // 2n - 2.
    ids[best_a] = n + t;
    sizes[best_a] += sizes[best_b];
    active[best_b] = false;
  }

  // Depth-first walk from the root. An internal node is replaced by its larger child and its
  // smaller child is pushed above it, so the smaller subtree comes out first. With n = 2 the stack
  // goes {2}, then {1, 0}, and the leaves come out as 0, 1.
  std::vector<std::size_t> stack{2 * n - 2};
  result.leaves.reserve(n);
  while (!stack.empty()) {
    const std::size_t top = stack.back();
    if (top < n) {
      stack.pop_back();
      result.leaves.push_back(static_cast<std::uint32_t>(top));
      continue;
    }
    const auto& row = result.linkage[top - n];
    stack.back() = static_cast<std::size_t>(row[1]);
    stack.push_back(static_cast<std::size_t>(row[0]));
  }
  return result;
}

}  // namespace tessaloom_core::layout
