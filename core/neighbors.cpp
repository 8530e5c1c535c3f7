// Exact k-nearest neighbours: centring, the shared checks, the CPU engine and the tensor engine.
//
// The CPU engine splits the queries into blocks of kQueryBlock cells, one task each on the pool. A
// block walks the candidates in tiles of kCandidateTile cells: one sgemm gives the block x tile dot
// products, which become snapped squared distances in place, and each query keeps a sorted list of
// its k closest so far. The result of a bounded sorted list under a strict total order does not depend
// on the order candidates arrive in, so the tiling only shapes memory traffic: a tile is sized to
// stay in a core's cache between the product and the scan. Memory per running task is one tile
// plus the block's lists, whatever n is.
//
// The tensor engine forms blocks of whole rows of the squared-distance matrix with tensor operations
// on the device (a block holds at most kTensorBlockEntries values), snaps them there, copies each
// block to the host and selects every row's k closest on the pool.
#include "core/neighbors.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "core/blas.hpp"
#include "core/format.hpp"
#include "core/parallel.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::neighbors {

namespace {

constexpr std::size_t kQueryBlock = 256;
constexpr std::size_t kCandidateTile = 1024;
// Candidates whose snapped distances are compared with a list's bound together.
constexpr std::size_t kScanChunk = 64;
static_assert(kCandidateTile % kScanChunk == 0);
constexpr std::size_t kMinRowsPerTask = 256;
constexpr std::size_t kTensorBlockEntries = std::size_t{1} << 26;

// A candidate under the neighbour order. Squared distances here are snapped: never NaN, never
// negative (and never -0), so the numeric order is the IEEE total order.
struct Neighbour {
  float squared;
  std::uint32_t cell;
};

bool closer(Neighbour a, Neighbour b) {
  return a.squared < b.squared || (a.squared == b.squared && a.cell < b.cell);
}

// The k closest candidates seen so far, ascending; storage for k + 1 so insertion never grows it.
class SortedList {
 public:
  SortedList(Neighbour* storage, std::size_t k) : entries_(storage), k_(k) {}

  // Every candidate that may enter has a squared distance at most this.
  float bound() const { return size_ == k_ ? entries_[k_ - 1].squared : std::numeric_limits<float>::infinity(); }

  void offer(Neighbour candidate) {
    if (size_ == k_ && !closer(candidate, entries_[k_ - 1])) return;
    Neighbour* end = entries_ + size_;
    Neighbour* slot = std::partition_point(entries_, end, [&](Neighbour e) { return closer(e, candidate); });
    std::move_backward(slot, end, end + 1);
    *slot = candidate;
    if (size_ < k_) ++size_;
  }

  std::span<const Neighbour> entries() const { return {entries_, size_}; }

 private:
  Neighbour* entries_;
  std::size_t k_;
  std::size_t size_ = 0;
};

std::vector<float> squared_norms(std::span<const float> points, std::size_t n, std::size_t d) {
  std::vector<float> norms(n);
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* row = points.data() + i * d;
      float sum = 0.0f;
      for (std::size_t j = 0; j < d; ++j) sum += row[j] * row[j];  // each square rounded, then added
      norms[i] = sum;
    }
  });
  return norms;
}

// The first non-finite coordinate in row-major order, if any; the scan itself runs on the pool.
std::optional<float> first_non_finite(ArrayView2<float> embedding) {
  const std::span<const float> values = embedding.flat();
  std::atomic<bool> found{false};
  parallel::for_ranges(values.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
    bool bad = false;
    for (std::size_t i = begin; i < end; ++i) bad |= !std::isfinite(values[i]);
    if (bad) found.store(true, std::memory_order_relaxed);
  });
  if (!found.load()) return std::nullopt;
  return *std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
}

struct Engine {
  std::span<const float> points;  // centred, n x d
  std::span<const float> norms;
  std::size_t n;
  std::size_t d;
  std::size_t k;
  float scale;
};

// Turns one row of a tile's dot products into snapped squared distances in place and counts, per
// chunk of kScanChunk candidates, those within `bound`. Element-wise, so the wider instruction sets
// chosen at run time give the same bits as the baseline. Returns whether any chunk has one.
__attribute__((target_clones("avx512f", "avx2", "default")))
bool snap_and_count(std::span<float> row, std::span<const float> norms, float norm_i, float scale, float bound,
                    std::uint32_t* __restrict chunk_counts) {
  float* __restrict squared = row.data();
  const float* __restrict norm_j = norms.data();
  const std::size_t count = row.size();
  std::uint32_t any = 0;
  for (std::size_t c = 0; c * kScanChunk < count; ++c) {
    const std::size_t end = std::min(count, (c + 1) * kScanChunk);
    std::uint32_t within = 0;
    for (std::size_t j = c * kScanChunk; j < end; ++j) {
      const float v = snapped_squared_distance(norm_i, norm_j[j], squared[j], scale);
      squared[j] = v;
      within += v <= bound;
    }
    chunk_counts[c] = within;
    any |= within;
  }
  return any != 0;
}

// Offers one row of a tile (candidates first_cell, first_cell + 1, ...) to a query's list. The bound
// only falls as the list fills, so chunks with no candidate within the starting bound are skipped;
// once the list is full, most rows and chunks hold none.
void offer_row(SortedList& list, std::span<float> row, std::span<const float> norms, float norm_i, float scale,
               std::size_t first_cell, std::size_t query) {
  std::uint32_t chunk_counts[kCandidateTile / kScanChunk];
  float bound = list.bound();
  if (!snap_and_count(row, norms, norm_i, scale, bound, chunk_counts)) return;
  for (std::size_t c = 0; c * kScanChunk < row.size(); ++c) {
    if (chunk_counts[c] == 0) continue;
    const std::size_t end = std::min(row.size(), (c + 1) * kScanChunk);
    for (std::size_t j = c * kScanChunk; j < end; ++j) {
      const std::size_t cell = first_cell + j;
      if (row[j] <= bound && cell != query) {
        list.offer({row[j], static_cast<std::uint32_t>(cell)});
        bound = list.bound();
      }
    }
  }
}

// One block of queries against every candidate tile; writes the block's rows of the graph.
void run_block(const Engine& engine, parallel::Range block, std::vector<float>& tile,
               std::vector<Neighbour>& storage, KnnGraph& graph) {
  const std::size_t rows = block.size();
  const std::size_t k = engine.k;
  std::vector<SortedList> lists;
  lists.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) lists.emplace_back(storage.data() + r * (k + 1), k);

  const float* block_points = engine.points.data() + block.begin * engine.d;
  for (std::size_t start = 0; start < engine.n; start += kCandidateTile) {
    const std::size_t cols = std::min(kCandidateTile, engine.n - start);
    blas::sgemm(blas::Op::None, blas::Op::Transpose, rows, cols, engine.d, 1.0f, block_points, engine.d,
                engine.points.data() + start * engine.d, engine.d, 0.0f, tile.data(), cols);
    const auto tile_norms = engine.norms.subspan(start, cols);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::span<float> row(tile.data() + r * cols, cols);
      offer_row(lists[r], row, tile_norms, engine.norms[block.begin + r], engine.scale, start, block.begin + r);
    }
  }

  for (std::size_t r = 0; r < rows; ++r) {
    const auto entries = lists[r].entries();
    auto cells = graph.indices.row(block.begin + r);
    auto distances = graph.distances.row(block.begin + r);
    for (std::size_t m = 0; m < k; ++m) {
      cells[m] = entries[m].cell;
      distances[m] = std::sqrt(entries[m].squared);
    }
  }
}

// The k closest of one row of the snapped squared-distance matrix, for cell `query`: candidates
// (max(value, 0), id) with NaN taken as 0, the cell itself left out. `scratch` holds n - 1 entries.
void select_nearest(std::span<const float> row, std::size_t query, std::size_t k, std::vector<Neighbour>& scratch,
                    std::span<std::uint32_t> cells, std::span<float> distances) {
  scratch.clear();
  for (std::size_t j = 0; j < row.size(); ++j) {
    if (j != query) scratch.push_back({row[j] > 0.0f ? row[j] : 0.0f, static_cast<std::uint32_t>(j)});
  }
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k - 1), scratch.end(), closer);
  std::sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), closer);
  for (std::size_t m = 0; m < k; ++m) {
    cells[m] = scratch[m].cell;
    distances[m] = std::sqrt(scratch[m].squared);
  }
}

// Rows [start, start + len) of the snapped squared-distance matrix, len x n, on the host. Each
// len x n intermediate is dropped as soon as the next one is made, to bound the device's memory.
Result<std::vector<float>> snapped_block(const tensor::Tensor& points, const tensor::Tensor& norms,
                                         const tensor::Tensor& norms_row, const tensor::Tensor& points_t,
                                         std::size_t start, std::size_t len, float scale) {
  TL_TRY_ASSIGN(auto block_points, points.narrow(0, start, len));
  TL_TRY_ASSIGN(auto block_norms, norms.narrow(0, start, len));
  TL_TRY_ASSIGN(auto sums, block_norms.broadcast_add(norms_row));
  TL_TRY_ASSIGN(auto squared, block_points.matmul(points_t));
  TL_TRY_ASSIGN(squared, squared.affine(-2.0f, 0.0f));
  TL_TRY_ASSIGN(squared, squared.add(sums));  // dot x (-2) + sum, rounded once
  TL_TRY_ASSIGN(auto noise, sums.affine(scale, 0.0f));
  sums = block_norms;  // the sums are not needed any more
  TL_TRY_ASSIGN(noise, squared.lt(noise));
  TL_TRY_ASSIGN(auto zeros, tensor::Tensor::zeros(squared.shape(), squared.device()));
  TL_TRY_ASSIGN(squared, noise.where_cond(zeros, squared));
  return squared.to_vec();
}

}  // namespace

std::vector<float> centred(ArrayView2<float> embedding) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  std::vector<double> means(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = embedding.row(i);
    for (std::size_t j = 0; j < d; ++j) means[j] += static_cast<double>(row[j]);
  }
  for (double& mean : means) mean /= static_cast<double>(n);
  std::vector<float> out(checked::alloc_size(n, d));
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto row = embedding.row(i);
      for (std::size_t j = 0; j < d; ++j) out[i * d + j] = static_cast<float>(static_cast<double>(row[j]) - means[j]);
    }
  });
  return out;
}

float snap_scale(std::size_t dimensions) {
  constexpr float kEpsilon = 1.1920928955078125e-07f;  // 2^-23
  return (static_cast<float>(dimensions) + 2.0f) * kEpsilon;
}

Status check_knn_arguments(ArrayView2<float> embedding, std::size_t k) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  if (n == 0 || d == 0) {
    return Error::shape("a non-empty (cells, dimensions) embedding", std::to_string(n) + " x " + std::to_string(d));
  }
  if (k == 0) return Error::invalid_parameter("k", "at least 1", "0");
  if (k >= n) {
    return Error::invalid_parameter("k", "smaller than the number of cells, since a cell is not its own neighbour",
                                    format::value_text(std::uint64_t{k}));
  }
  // The id 2^32 - 1 is kept free: the GPU kernels use it as the empty-slot marker.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return Error::invalid_parameter("embedding", "at most 4294967295 cells, since cell ids are 32-bit",
                                    format::value_text(std::uint64_t{n}));
  }
  // A NaN or infinity would turn every distance into NaN, which the snap rule makes 0.
  if (auto bad = first_non_finite(embedding)) {
    return Error::invalid_parameter("embedding", "finite in every coordinate", format::value_text(*bad));
  }
  return {};
}

Result<KnnGraph> knn_cpu(ArrayView2<float> embedding, std::size_t k) {
  TL_TRY(check_knn_arguments(embedding, k));
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  const std::vector<float> points = centred(embedding);
  const std::vector<float> norms = squared_norms(points, n, d);
  const Engine engine{points, norms, n, d, k, snap_scale(d)};

  KnnGraph graph{Array2<std::uint32_t>(n, k), Array2<float>(n, k)};
  const auto blocks = parallel::chunks(n, kQueryBlock);
  parallel::for_ranges(blocks.size(), 1, [&](std::size_t begin, std::size_t end) {
    // Scratch for this range of blocks, reused from block to block.
    std::vector<float> tile(checked::alloc_size(kQueryBlock, std::min(kCandidateTile, n)));
    std::vector<Neighbour> storage(checked::alloc_size(std::min(kQueryBlock, n), k + 1));
    for (std::size_t b = begin; b < end; ++b) run_block(engine, blocks[b], tile, storage, graph);
  });
  return graph;
}

Result<KnnGraph> knn_tiled(ArrayView2<float> embedding, std::size_t k, const tensor::Device& device) {
  TL_TRY(check_knn_arguments(embedding, k));
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  TL_TRY_ASSIGN(auto points, tensor::Tensor::from_vec(centred(embedding), {n, d}, device));
  TL_TRY_ASSIGN(auto squares, points.sqr());
  TL_TRY_ASSIGN(auto norms, squares.sum_keepdim(1));
  TL_TRY_ASSIGN(auto norms_row, norms.reshape({1, n}));
  TL_TRY_ASSIGN(auto transposed, points.t());
  TL_TRY_ASSIGN(auto points_t, transposed.contiguous());
  const float scale = snap_scale(d);

  KnnGraph graph{Array2<std::uint32_t>(n, k), Array2<float>(n, k)};
  const std::size_t block_rows = std::max<std::size_t>(1, kTensorBlockEntries / n);
  for (std::size_t start = 0; start < n; start += block_rows) {
    const std::size_t len = std::min(block_rows, n - start);
    TL_TRY_ASSIGN(const auto block, snapped_block(points, norms, norms_row, points_t, start, len, scale));
    parallel::for_ranges(len, 1, [&](std::size_t begin, std::size_t end) {
      std::vector<Neighbour> scratch;
      scratch.reserve(n - 1);
      for (std::size_t r = begin; r < end; ++r) {
        const std::size_t query = start + r;
        select_nearest(std::span<const float>(block).subspan(r * n, n), query, k, scratch,
                       graph.indices.row(query), graph.distances.row(query));
      }
    });
  }
  return graph;
}

Result<KnnGraph> knn(ArrayView2<float> embedding, std::size_t k, const tensor::Device& device) {
  if (device.is_cpu()) return knn_cpu(embedding, k);
  return knn_tiled(embedding, k, device);
}

}  // namespace tessaloom_core::neighbors
