// Approximate k-nearest neighbours by NN-descent.
//
// Random-projection trees give every cell first candidates (the other cells of its leaves); rounds
// of neighbour descent then compare the neighbours of each cell's neighbours with one another and
// keep the k nearest seen so far, until an iteration changes fewer than delta * n * k list entries.
// Distances are squared Euclidean distances of the centred points, summed in dimension order in
// single precision; only the k results of a cell are square-rooted.
//
// Every random choice is a hash of (seed, stream, counter), so the trees, the initial lists and the
// candidate samples do not depend on the thread pool's scheduling.
//
// The steps live in files of their own: the hashed draws (nndescent_draws), the points and their
// distances (nndescent_points), the neighbour heaps (nndescent_heaps), the random-projection trees
// (nndescent_trees), the lists the trees seed (nndescent_initial_lists), the candidate samples of an
// iteration (nndescent_candidates) and the local join (nndescent_join); nndescent.cpp runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/neighbors/exact_knn.hpp"

namespace tessaloom_core::nndescent {

struct NnDescentParams {
  // Random-projection trees; absent: min(round(n^0.25) + 5, 32).
  std::optional<std::size_t> n_trees;
  // Most points in a tree leaf; absent: max(k + 1, 30). Values below 1 act as 1.
  std::optional<std::size_t> leaf_size;
  // Cap of each point's new and old candidate lists per iteration; 0 acts as 1.
  std::size_t max_candidates = 50;
  // Most neighbour-descent iterations (0: the tree initialisation alone).
  std::size_t n_iters = 10;
  // Seed of every random choice.
  std::uint64_t seed = 0;
  // Iterations stop once at most delta * n * k list insertions happened in one of them.
  float delta = 0.001f;
};

// For every row of `embedding` (n cells x d dimensions), k other cells near it, ascending by
// (squared distance, id), with their Euclidean distances. Fails before any work for an empty
// embedding, k = 0, k >= n, more than 2^32 - 1 cells or a non-finite coordinate, and afterwards when
// some cell could not collect k neighbours at a finite distance.
Result<neighbors::KnnGraph> knn_approximate(ArrayView2<float> embedding, std::size_t k, const NnDescentParams& params);

}  // namespace tessaloom_core::nndescent
