/*
 * Checks the neighbour graph and the group labels, then in one pass over the stored structure
 * counts each group's cells, the entries in its rows and the entries joining each pair of groups.
 * The pair counts become capped observed-over-expected connectivities, written symmetrically into
 * a dense G x G table. The cross-count table is released before a maximum spanning forest is taken
 * over the connectivities.
 */
#include "core/paga/paga.hpp"

#include <algorithm>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"

namespace tessaloom_core::paga {

namespace {

// Prim's algorithm for a maximum spanning forest: the unvisited group of largest positive key is
// taken next (the later group on a tie); with no positive key left the lowest unvisited group starts
// a new tree.
std::vector<float> spanning_forest(const std::vector<float>& connectivities, std::size_t g) {
  std::vector<float> tree(connectivities.size(), 0.0f);
  // key[m] is the strongest connectivity from any visited group to m, and parent[m] the group
  // giving it; zero means no link yet.
  std::vector<float> key(g, 0.0f);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(g, kNone);
  std::vector<unsigned char> visited(g, 0);
  for (std::size_t step = 0; step < g; ++step) {
    std::size_t chosen = kNone;
    std::size_t first_unvisited = kNone;
    for (std::size_t m = 0; m < g; ++m) {
      if (visited[m]) continue;
      if (first_unvisited == kNone) first_unvisited = m;
      // With >= the later of equal keys wins. Example: keys 0.5, 0.3, 0.5 for groups 1, 2, 3
      // choose group 3.
      if (key[m] > 0.0f && (chosen == kNone || key[m] >= key[chosen])) chosen = m;
    }
    // Nothing linked is left, so the lowest unvisited group starts a new tree; its parent stays
    // kNone, so no edge is written for it.
    if (chosen == kNone) chosen = first_unvisited;
    visited[chosen] = 1;
    if (parent[chosen] != kNone) {
      const std::size_t low = std::min(parent[chosen], chosen);
      const std::size_t high = std::max(parent[chosen], chosen);
      tree[low * g + high] = connectivities[low * g + high];
    }
    for (std::size_t m = 0; m < g; ++m) {
      if (visited[m]) continue;
      const float value = connectivities[chosen * g + m];
      // Strictly greater, starting from keys of zero, so a zero connectivity never sets a parent
      // and unlinked groups end in separate trees.
      if (value > key[m]) {
        key[m] = value;
        parent[m] = chosen;
      }
    }
  }
  return tree;
}

}  // namespace

Result<PagaResult> paga(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> groups,
                        std::uint64_t n_groups) {
  const std::size_t n = matrix.n_rows();
  if (n == 0) return Error::shape("a graph with at least one cell", "an empty graph");
  if (n_groups < 1 || n_groups > kMaxGroups) {
    return Error::invalid_parameter("n_groups", "between 1 and 10000, the abstracted graph being dense",
                                    format::value_text(n_groups));
  }
  if (matrix.n_cols() != n) {
    return Error::shape("a square " + std::to_string(n) + " by " + std::to_string(n) + " neighbour graph",
                        std::to_string(n) + " by " + std::to_string(matrix.n_cols()));
  }
  if (groups.size() != n) {
    return Error::shape(std::to_string(n) + " group labels", std::to_string(groups.size()));
  }
  const auto g = static_cast<std::size_t>(n_groups);
  std::vector<std::uint64_t> size(g, 0);
  for (const std::uint32_t label : groups) {
    // Checked before counting, so every index into size, edges_from and inter built from a label
    // stays inside the G groups.
    if (label >= g) {
      return Error::invalid_parameter("groups", "a label below n_groups", format::value_text(label));
    }
    ++size[label];
  }
  for (std::size_t a = 0; a < g; ++a) {
    if (size[a] == 0) {
      return Error::invalid_parameter("groups", "non-empty for every group",
                                      "group " + std::to_string(a) + " has no cells");
    }
  }

  const std::size_t table = checked::alloc_size(g, g);
  std::vector<std::uint64_t> edges_from(g, 0);  // es[a]
  std::vector<std::uint64_t> inter(table, 0);   // inter[a * G + b] for a < b
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = groups[i];
    const auto columns = matrix.row_indices(i);
    // Every stored entry of the row counts here, within-group ones too, while inter below counts
    // only cross-group ones; an entry i to j and one j to i both add.
    edges_from[a] += columns.size();
    for (const std::uint32_t j : columns) {
      const std::uint32_t b = groups[j];
      if (b != a) ++inter[std::size_t{std::min(a, b)} * g + std::max(a, b)];
    }
  }

  PagaResult result;
  result.n_groups = g;
  result.connectivities.assign(table, 0.0f);
  // Counts become doubles before they are multiplied, so no product can wrap.
  const double pairs_denominator = static_cast<double>(n) - 1.0;
  for (std::size_t a = 0; a < g; ++a) {
    for (std::size_t b = a + 1; b < g; ++b) {
      const std::uint64_t observed = inter[a * g + b];
      if (observed == 0) continue;
      const double expected = (static_cast<double>(edges_from[a]) * static_cast<double>(size[b]) +
                               static_cast<double>(edges_from[b]) * static_cast<double>(size[a])) /
                              pairs_denominator;
      // Example: es = 10 and 6, sizes 5 and 4, N = 21 give expected (10*4 + 6*5)/20 = 3.5; 7
      // observed entries give 2, capped to 1.
      const auto value = static_cast<float>(std::min(static_cast<double>(observed) / expected, 1.0));
      result.connectivities[a * g + b] = value;
      result.connectivities[b * g + a] = value;
    }
  }
  // Frees the G x G count table before the forest allocates its own.
  std::vector<std::uint64_t>().swap(inter);
  result.tree = spanning_forest(result.connectivities, g);
  return result;
}

}  // namespace tessaloom_core::paga
