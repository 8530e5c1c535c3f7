// The UMAP preparation. Each stored entry of positive weight w in the connectivity graph becomes an
// edge that fires once every max_weight / w epochs; edges too weak to fire once in the whole run
// (w < max_weight / n_epochs) are dropped. The initial layout is uniform noise in [-10, 10] from a
// seeded Taus88 stream, rescaled column by column onto [0, 10].
#include "core/umap/layout_problem.hpp"

#include <cmath>
#include <limits>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/non_finite.hpp"
#include "core/umap/taus88.hpp"

namespace tessaloom_core::umap {

Status validate(const sparse::CsrMatrix& graph, std::uint64_t n_components, std::uint64_t n_epochs) {
  if (n_components == 0) return Error::invalid_parameter("n_components", "at least 1", "0");
  if (n_epochs == 0) return Error::invalid_parameter("n_epochs", "at least 1", "0");
  return sparse::check_connectivity_graph(graph);
}

EdgeList EdgeList::from_graph(const sparse::CsrMatrix& graph, std::uint64_t n_epochs) {
  float max_weight = -std::numeric_limits<float>::infinity();
  for (const float w : graph.values()) {
    if (w > max_weight) max_weight = w;  // NaN never compares greater
  }
  const float threshold = max_weight / static_cast<float>(n_epochs);

  EdgeList edges;
  edges.head.reserve(graph.nnz());
  edges.tail.reserve(graph.nnz());
  edges.epochs_per_sample.reserve(graph.nnz());
  for (std::size_t row = 0; row < graph.n_rows(); ++row) {
    const auto columns = graph.row_indices(row);
    const auto weights = graph.row_values(row);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const float w = weights[j];
      if (!(w > 0.0f) || w < threshold) continue;
      edges.head.push_back(static_cast<std::uint32_t>(row));
      edges.tail.push_back(columns[j]);
      edges.epochs_per_sample.push_back(static_cast<double>(max_weight) / static_cast<double>(w));
    }
  }
  return edges;
}

std::vector<float> random_layout(std::uint64_t n_vertices, std::uint64_t n_components, std::uint64_t seed) {
  std::vector<float> layout(checked::alloc_size(n_vertices, n_components));
  Taus88 generator = Taus88::from_base(seed);
  for (float& value : layout) {
    // The draw over 2^32 is exact in a double; its one rounding to float may give exactly 1.
    const float u = static_cast<float>(static_cast<double>(generator.next_u32()) * 0x1.0p-32);
    value = ((u + u) - 1.0f) * 10.0f;
  }
  return layout;
}

void rescale_to_init_range(std::span<float> layout, std::uint64_t n_components) {
  const std::size_t dims = static_cast<std::size_t>(n_components);
  for (std::size_t d = 0; d < dims; ++d) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (std::size_t i = d; i < layout.size(); i += dims) {
      const float v = layout[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const float range = hi - lo;
    for (std::size_t i = d; i < layout.size(); i += dims) {
      layout[i] = range > 0.0f ? ((layout[i] - lo) * 10.0f) / range : 0.0f;
    }
  }
}

Result<Preparation> prepare(const sparse::CsrMatrix& graph, const UmapParams& params) {
  TL_TRY(validate(graph, params.n_components, params.n_epochs));
  const std::uint64_t n_vertices = graph.n_rows();
  TL_TRY_ASSIGN(const CurveParams curve, fit_ab_params(params.min_dist, params.spread));
  // A NaN or infinite step would carry every moved coordinate to NaN.
  if (!std::isfinite(params.learning_rate)) {
    return Error::invalid_parameter("learning_rate", "a finite number", format::value_text(params.learning_rate));
  }
  // A negative step climbs the objective: attraction pushes neighbours apart.
  if (params.learning_rate < 0.0f) {
    return Error::invalid_parameter("learning_rate", "at least 0", format::value_text(params.learning_rate));
  }
  EdgeList edges = EdgeList::from_graph(graph, params.n_epochs);
  if (edges.size() == 0) return Error::shape("a graph with at least one edge", "no edges");
  std::vector<float> layout = random_layout(n_vertices, params.n_components, params.seed);
  rescale_to_init_range(layout, params.n_components);
  return Preparation{n_vertices, curve, std::move(edges), std::move(layout)};
}

Status check_finite_layout(std::span<const float> layout, std::uint64_t n_epochs) {
  if (!first_non_finite(layout)) return {};
  return Error::not_converged("UMAP (the layout diverged: a coordinate left the finite range)", n_epochs);
}

Result<LayoutProblem> layout_problem(const sparse::CsrMatrix& graph, const UmapParams& params) {
  TL_TRY_ASSIGN(Preparation prepared, prepare(graph, params));
  LayoutProblem problem;
  problem.epochs_per_sample.reserve(prepared.edges.size());
  for (const double period : prepared.edges.epochs_per_sample) {
    problem.epochs_per_sample.push_back(checked::narrow_to_float(period));
  }
  prepared.edges.epochs_per_sample = {};
  problem.layout = std::move(prepared.layout);
  problem.head = std::move(prepared.edges.head);
  problem.tail = std::move(prepared.edges.tail);
  problem.n_vertices = prepared.n_vertices;
  problem.a = prepared.curve.a;
  problem.b = prepared.curve.b;
  return problem;
}

}  // namespace tessaloom_core::umap
