// Partition-based graph abstraction (PAGA) of a neighbour graph.
//
// With size[a] the cells of group a, es[a] the stored entries in their rows and inter(a, b) the
// stored entries joining a and b (either direction), the connectivity of two groups is the observed
// cross count over the count random wiring would give,
//     min(inter(a, b) / ((es[a] size[b] + es[b] size[a]) / (N - 1)), 1),
// and the tree is a maximum spanning forest of the groups under these connectivities (Prim's
// algorithm). Only the stored structure counts; the stored values are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::paga {

// The abstracted graph is dense, so the group count is bounded.
inline constexpr std::uint64_t kMaxGroups = 10000;

struct PagaResult {
  std::vector<float> connectivities;  // G x G row-major, symmetric, zero diagonal, values in [0, 1]
  std::vector<float> tree;            // G x G row-major, each tree edge once at [min, max]
  std::size_t n_groups = 0;
};

// Checks, in order: at least one row; 1 <= n_groups <= 10000; square; one group label per cell;
// every label below n_groups; no empty group.
Result<PagaResult> paga(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> groups, std::uint64_t n_groups);

}  // namespace tessaloom_core::paga
