// What the FFT-accelerated t-SNE driver hands to its engines: the sparse joint affinities, the
// attraction interface, and the engine factory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/tsne/schedule.hpp"

namespace tessaloom_core::tsne {

// Row i lists cell i's non-zero joint affinities p_ij in the driver's cell order: indptr starts at
// 0, never decreases and ends at the entry count; every index is below n; columns strictly
// increase within a row and never equal the row.
struct SparseAffinities {
  std::vector<std::size_t> indptr;    // n + 1
  std::vector<std::uint32_t> indices;  // the other cell j of each entry
  std::vector<float> values;          // p_ij of each entry
};

// The attractive forces sum_j x p_ij w_ij (y_i - y_j), w_ij = 1 / (1 + |y_i - y_j|^2), of every cell
// (2n values), and, when asked, the KL divergence sum x p_ij ln(max(x p_ij, eps) / max(w_ij / z, eps))
// over the entries with x p_ij > 0, eps = 2^-52.
struct AttractionResult {
  std::vector<float> forces;
  std::optional<double> kl;
};

class Attraction {
 public:
  virtual ~Attraction() = default;
  virtual AttractionResult compute(std::span<const float> layout, const SparseAffinities& affinities, bool compute_kl,
                                   float exaggeration, double z) const = 0;
};

// Builds an engine from the initial layout (2n floats, interleaved x, y, in the driver's order) and
// the affinities, both moved in.
using EngineFactory = std::function<Result<std::unique_ptr<Engine>>(std::vector<float>, SparseAffinities)>;

}  // namespace tessaloom_core::tsne
