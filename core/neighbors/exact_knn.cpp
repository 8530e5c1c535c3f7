// Exact k-nearest neighbours: centring, the shared checks, the CPU engine and the tensor engine.
//
// The CPU engine cuts the cells into blocks of kBlock. For every pair of blocks I <= J one sgemm
// gives their dot products, which become snapped squared distances in place; the snapped value of
// (i, j) is that of (j, i), so the tile is offered row by row to the lists of block I and column by
// column to those of block J, and each product is formed once for both cells. Every cell keeps a
// sorted list of its k closest so far. The k smallest under a strict total order do not depend on
// the order candidates arrive in, so pairs run in any order on the pool; a block's lists are locked
// while a tile is offered to them. Memory: the lists (n x (k + 1) entries) and one kBlock x kBlock
// tile per running task.
//
// The tensor engine forms blocks of whole rows of the squared-distance matrix with tensor operations
// on the device (a block holds at most kTensorBlockEntries values), snaps them there, copies each
// block to the host and selects every row's k closest on the pool.
#include "core/neighbors/exact_knn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include "core/base/blas.hpp"
#include "core/base/format.hpp"
#include "core/base/non_finite.hpp"
#include "core/base/parallel.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::neighbors {

namespace {

// Cells per block: a pair's tile of kBlock x kBlock floats (256 KiB) stays in a core's cache between
// the product and the scans.
constexpr std::size_t kBlock = 256;
// Candidates of a row whose snapped distances are compared with the list's bound together.
constexpr std::size_t kScanChunk = 64;
static_assert(kBlock % kScanChunk == 0);
constexpr std::size_t kMinRowsPerTask = 256;
constexpr std::size_t kTensorBlockEntries = std::size_t{1} << 26;

// A candidate under the neighbour order. Squared distances here are snapped: never NaN, never
// negative (and never -0), so the numeric order is the IEEE total order.
struct Neighbour {
  float squared;
  std::uint32_t cell;
};

bool closer(Neighbour a, Neighbour b) { return a.squared < b.squared || (a.squared == b.squared && a.cell < b.cell); }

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

// The exact engines expand a squared distance as |a|^2 + |b|^2 - 2 a.b in single precision. With every
// centred squared norm at most 2^125, no term and no distance can pass the largest float; beyond that
// the expansion can overflow, and the snap rule would report inf - inf as distance 0.
constexpr float kLargestSquaredNorm = 0x1p125f;

Status check_norm_range(std::span<const float> norms) {
  const auto largest = std::max_element(norms.begin(), norms.end());
  if (largest == norms.end() || *largest <= kLargestSquaredNorm) return {};
  return Error::invalid_parameter("embedding",
                                  "small enough that squared distances fit in 32-bit floats (squared norms of the "
                                  "centred cells at most 2^125)",
                                  format::value_text(*largest));
}

// Snapped squared distances of a block pair, in place over their dot products (rows x cols).
// Element-wise, so the wider instruction sets chosen at run time give the same bits as the baseline.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void snap_tile(float* __restrict tile, std::size_t rows, std::size_t cols, const float* __restrict row_norms,
               const float* __restrict col_norms, float scale) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = tile + r * cols;
    const float norm_i = row_norms[r];
    for (std::size_t c = 0; c < cols; ++c) row[c] = snapped_squared_distance(norm_i, col_norms[c], row[c], scale);
  }
}

// Per chunk of kScanChunk values of a row, how many are within `bound`; whether any is.
[[gnu::target_clones("avx512f", "avx2", "default")]]
bool count_within(const float* __restrict row, std::size_t count, float bound, std::uint32_t* __restrict chunks) {
  std::uint32_t any = 0;
  for (std::size_t chunk = 0; chunk * kScanChunk < count; ++chunk) {
    const std::size_t end = std::min(count, (chunk + 1) * kScanChunk);
    std::uint32_t within = 0;
    for (std::size_t j = chunk * kScanChunk; j < end; ++j) within += row[j] <= bound;
    chunks[chunk] = within;
    any |= within;
  }
  return any != 0;
}

// Per column of a tile, whether any of its values is within that column's bound.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void columns_within(const float* __restrict tile, std::size_t rows, std::size_t cols, const float* __restrict bounds,
                    std::uint32_t* __restrict hits) {
  for (std::size_t c = 0; c < cols; ++c) hits[c] = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = tile + r * cols;
    for (std::size_t c = 0; c < cols; ++c) hits[c] |= row[c] <= bounds[c];
  }
}

struct Engine {
  std::span<const float> points;  // centred, n x d
  std::span<const float> norms;
  std::size_t n;
  std::size_t d;
  std::size_t k;
  float scale;
};

// The lists of every cell, and one lock per block guarding its cells' lists.
struct Lists {
  std::vector<Neighbour> storage;
  std::vector<SortedList> lists;
  std::vector<std::mutex> locks;
};

// Offers row r of the tile (candidates first_col, first_col + 1, ...) to the list of first_row + r.
// The bound only falls as a list fills, so chunks with nothing within the starting bound are
// skipped; once lists are full, most rows hold nothing. A diagonal tile leaves each cell out of
// its own list.
void offer_rows(Lists& lists, const float* tile, std::size_t rows, std::size_t cols, std::size_t first_row,
                std::size_t first_col, bool diagonal) {
  std::uint32_t chunks[kBlock / kScanChunk];
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = tile + r * cols;
    SortedList& list = lists.lists[first_row + r];
    float bound = list.bound();
    if (!count_within(row, cols, bound, chunks)) continue;
    for (std::size_t chunk = 0; chunk * kScanChunk < cols; ++chunk) {
      if (chunks[chunk] == 0) continue;
      for (std::size_t c = chunk * kScanChunk; c < std::min(cols, (chunk + 1) * kScanChunk); ++c) {
        if (row[c] <= bound && !(diagonal && c == r)) {
          list.offer({row[c], static_cast<std::uint32_t>(first_col + c)});
          bound = list.bound();
        }
      }
    }
  }
}

// Offers column c of the tile (candidates first_row, first_row + 1, ...) to the list of first_col + c.
// Only columns with a value within their starting bound are visited, row by row so the tile is read
// in storage order.
void offer_columns(Lists& lists, const float* tile, std::size_t rows, std::size_t cols, std::size_t first_row,
                   std::size_t first_col) {
  float bounds[kBlock] = {};  // only the first `cols` are read; zeroed so the compiler can see that
  std::uint32_t hits[kBlock];
  std::uint32_t visited[kBlock];
  for (std::size_t c = 0; c < cols; ++c) bounds[c] = lists.lists[first_col + c].bound();
  columns_within(tile, rows, cols, bounds, hits);
  std::size_t visit_count = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    if (hits[c] != 0) visited[visit_count++] = static_cast<std::uint32_t>(c);
  }
  for (std::size_t r = 0; r < rows && visit_count > 0; ++r) {
    const float* row = tile + r * cols;
    for (std::size_t v = 0; v < visit_count; ++v) {
      const std::size_t c = visited[v];
      if (row[c] <= bounds[c]) {
        SortedList& list = lists.lists[first_col + c];
        list.offer({row[c], static_cast<std::uint32_t>(first_row + r)});
        bounds[c] = list.bound();
      }
    }
  }
}

// One pair of blocks I <= J: their product, snapped, offered to both blocks' lists.
void run_pair(const Engine& engine, const std::vector<parallel::Range>& blocks,
              std::pair<std::size_t, std::size_t> pair, std::vector<float>& tile, Lists& lists) {
  const auto [i, j] = pair;
  const parallel::Range rows = blocks[i];
  const parallel::Range cols = blocks[j];
  blas::sgemm(blas::Op::None, blas::Op::Transpose, rows.size(), cols.size(), engine.d, 1.0f,
              engine.points.data() + rows.begin * engine.d, engine.d, engine.points.data() + cols.begin * engine.d,
              engine.d, 0.0f, tile.data(), cols.size());
  snap_tile(tile.data(), rows.size(), cols.size(), engine.norms.data() + rows.begin, engine.norms.data() + cols.begin,
            engine.scale);
  {
    std::lock_guard<std::mutex> hold(lists.locks[i]);
    offer_rows(lists, tile.data(), rows.size(), cols.size(), rows.begin, cols.begin, i == j);
  }
  if (i != j) {
    std::lock_guard<std::mutex> hold(lists.locks[j]);
    offer_columns(lists, tile.data(), rows.size(), cols.size(), rows.begin, cols.begin);
  }
}

// The pairs I <= J of `count` blocks, numbered diagonal by diagonal: first every (I, I), then every
// (I, I + 1), and so on. Tasks running at once work on distant stretches of the diagonals, so they
// rarely want one block's lock together. Pairs are found from their number, not listed: there are
// about count^2 / 2 of them.
class BlockPairs {
 public:
  explicit BlockPairs(std::size_t count) : count_(count) {}

  std::size_t size() const { return before(count_); }

  // The pair numbered `number`.
  std::pair<std::size_t, std::size_t> at(std::size_t number) const {
    std::size_t low = 0, high = count_;  // the offset is the last one whose first number is <= number
    while (high - low > 1) {
      const std::size_t middle = low + (high - low) / 2;
      (before(middle) <= number ? low : high) = middle;
    }
    const std::size_t i = number - before(low);
    return {i, i + low};
  }

  // The pair after `pair` in numbering order.
  std::pair<std::size_t, std::size_t> next(std::pair<std::size_t, std::size_t> pair) const {
    const auto [i, j] = pair;
    if (j + 1 < count_) return {i + 1, j + 1};
    return {0, j - i + 1};
  }

 private:
  // The number of pairs on the diagonals before `offset`.
  std::size_t before(std::size_t offset) const { return offset * (2 * count_ - offset + 1) / 2; }

  std::size_t count_;
};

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

void centred_into(ArrayView2<float> embedding, std::span<float> out) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  std::vector<double> means(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = embedding.row(i);
    for (std::size_t j = 0; j < d; ++j) means[j] += static_cast<double>(row[j]);
  }
  for (double& mean : means) mean /= static_cast<double>(n);
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto row = embedding.row(i);
      for (std::size_t j = 0; j < d; ++j) out[i * d + j] = static_cast<float>(static_cast<double>(row[j]) - means[j]);
    }
  });
}

std::vector<float> centred(ArrayView2<float> embedding) {
  std::vector<float> out(checked::alloc_size(embedding.rows(), embedding.cols()));
  centred_into(embedding, out);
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
  if (auto bad = first_non_finite(embedding.flat())) {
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
  TL_TRY(check_norm_range(norms));
  const Engine engine{points, norms, n, d, k, snap_scale(d)};

  const auto blocks = parallel::chunks(n, kBlock);
  Lists lists{std::vector<Neighbour>(checked::alloc_size(n, k + 1)), {}, std::vector<std::mutex>(blocks.size())};
  lists.lists.reserve(n);
  for (std::size_t i = 0; i < n; ++i) lists.lists.emplace_back(lists.storage.data() + i * (k + 1), k);

  const BlockPairs pairs(blocks.size());
  parallel::for_ranges(pairs.size(), 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> tile(checked::alloc_size(std::min(kBlock, n), std::min(kBlock, n)));  // reused by the range
    auto pair = pairs.at(begin);
    for (std::size_t p = begin; p < end; ++p, pair = pairs.next(pair)) run_pair(engine, blocks, pair, tile, lists);
  });

  KnnGraph graph{Array2<std::uint32_t>(n, k), Array2<float>(n, k)};
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto entries = lists.lists[i].entries();
      for (std::size_t m = 0; m < k; ++m) {
        graph.indices(i, m) = entries[m].cell;
        graph.distances(i, m) = std::sqrt(entries[m].squared);
      }
    }
  });
  return graph;
}

Result<KnnGraph> knn_tiled(ArrayView2<float> embedding, std::size_t k, const tensor::Device& device) {
  TL_TRY(check_knn_arguments(embedding, k));
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  std::vector<float> host_points = centred(embedding);
  TL_TRY(check_norm_range(squared_norms(host_points, n, d)));
  TL_TRY_ASSIGN(auto points, tensor::Tensor::from_vec(std::move(host_points), {n, d}, device));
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
        select_nearest(std::span<const float>(block).subspan(r * n, n), query, k, scratch, graph.indices.row(query),
                       graph.distances.row(query));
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
