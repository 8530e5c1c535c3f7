// The preparation every UMAP optimiser starts from: the parameter record and its checks, the edge
// list with each edge's firing period, and the seeded initial layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/umap/fit_ab.hpp"

namespace tessaloom_core::umap {

struct UmapParams {
  std::uint64_t n_components = 2;         // dimensions of the layout, at least 1
  std::uint64_t n_epochs = 200;           // epochs of gradient descent, at least 1
  std::uint64_t negative_sample_rate = 5;  // negative samples per positive one; 0 turns them off
  std::uint64_t seed = 0;                 // seed of every random draw
  float min_dist = 0.5f;                  // curve parameter, in [0, 3 * spread], finite
  float spread = 1.0f;                    // curve parameter, greater than 0, finite
  float learning_rate = 1.0f;             // step size of the first epoch, falling linearly to 0; finite, >= 0
};

// The kept edges of the graph in storage order (rows ascending, each row's entries as stored).
struct EdgeList {
  std::vector<std::uint32_t> head;
  std::vector<std::uint32_t> tail;
  std::vector<double> epochs_per_sample;  // max_weight / weight: the edge fires once per this many epochs

  // Keeps the stored entries of positive weight at least max_weight / n_epochs (n_epochs >= 1).
  static EdgeList from_graph(const sparse::CsrMatrix& graph, std::uint64_t n_epochs);
  std::size_t size() const { return head.size(); }
};

// The preparation's result, handed to an optimiser as one record.
struct LayoutProblem {
  std::vector<float> layout;  // n_vertices x n_components, row-major
  std::vector<std::uint32_t> head;
  std::vector<std::uint32_t> tail;
  std::vector<float> epochs_per_sample;
  std::uint64_t n_vertices = 0;
  float a = 0.0f;
  float b = 0.0f;
};

// Checks, in order: n_components >= 1, n_epochs >= 1, at least one row and one stored entry, a
// square graph.
Status validate(const sparse::CsrMatrix& graph, std::uint64_t n_components, std::uint64_t n_epochs);

// n_vertices x n_components values in [-10, 10], row-major, from one Taus88 stream of the seed. An
// impossible size is an allocation failure.
std::vector<float> random_layout(std::uint64_t n_vertices, std::uint64_t n_components, std::uint64_t seed);

// Maps each column linearly onto [0, 10]; a constant column becomes 0.
void rescale_to_init_range(std::span<float> layout, std::uint64_t n_components);

// The checks, the curve fit, a finite learning rate of at least 0, the edge list (at least one edge) and the
// rescaled initial layout, as the CPU optimisers run them at their start.
struct Preparation {
  std::uint64_t n_vertices;
  CurveParams curve;
  EdgeList edges;
  std::vector<float> layout;
};
Result<Preparation> prepare(const sparse::CsrMatrix& graph, const UmapParams& params);

// A step size too large for 32-bit coordinates overflows them on the way: a layout that left the finite
// range is NotConverged, never returned.
Status check_finite_layout(std::span<const float> layout, std::uint64_t n_epochs);

// The preparation with the firing periods rounded to floats, for the GPU optimiser.
Result<LayoutProblem> layout_problem(const sparse::CsrMatrix& graph, const UmapParams& params);

}  // namespace tessaloom_core::umap
