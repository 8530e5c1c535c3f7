#include "core/pca/csr_products.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::pca {

namespace {

// Rows per task of the row-parallel product.
constexpr std::size_t kRowsPerTask = 64;
// The transposed product sums row blocks of at least this many rows into partial products ...
constexpr std::size_t kRowsPerPartial = 4096;
// ... at most this many of them, holding at most this many floats together.
constexpr std::size_t kMaxPartials = 32;
constexpr std::size_t kPartialFloats = std::size_t{1} << 26;  // 256 MiB

tensor::TensorError mismatch(const char* operation, const sparse::CsrMatrix& a, const tensor::Tensor& block) {
  return {std::string("shape mismatch in ") + operation + ", matrix: [" + std::to_string(a.n_rows()) + ", " +
          std::to_string(a.n_cols()) + "], block: " + tensor::shape_text(block.shape())};
}

// Output columns handled together, so their running sums stay in registers; blocks are padded to a
// multiple of this width with zero columns. Written as a vector type so that every instruction set
// computes the lanes side by side, each lane exactly as a scalar loop would.
constexpr std::size_t kLanes = 16;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// Vectors go by reference: these helpers stay inside this file, whatever the instruction set.
void add_scaled(Lanes& sum, float value, const float* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof(Lanes));
  sum += value * lanes;
}

std::size_t padded_width(std::size_t w) { return (w + kLanes - 1) / kLanes * kLanes; }

// Columns [c0, c0 + kLanes) of one row of A x. Four running sums take the row's entries in turn (entry
// e goes to sum e mod 4, the last count mod 4 entries to the first), so consecutive additions do not
// wait for each other; they are added as (s0 + s1) + (s2 + s3).
inline void row_times(const std::uint32_t* columns, const float* values, std::size_t count, const float* x,
                      std::size_t width, std::size_t c0, Lanes& sums) {
  Lanes s0{};
  Lanes s1{};
  Lanes s2{};
  Lanes s3{};
  std::size_t e = 0;
  for (; e + 4 <= count; e += 4) {
    add_scaled(s0, values[e], x + std::size_t{columns[e]} * width + c0);
    add_scaled(s1, values[e + 1], x + std::size_t{columns[e + 1]} * width + c0);
    add_scaled(s2, values[e + 2], x + std::size_t{columns[e + 2]} * width + c0);
    add_scaled(s3, values[e + 3], x + std::size_t{columns[e + 3]} * width + c0);
  }
  for (; e < count; ++e) add_scaled(s0, values[e], x + std::size_t{columns[e]} * width + c0);
  sums = (s0 + s1) + (s2 + s3);
}

// partial[column, c0 + c) += value * lanes[c] for each stored entry of one row, in storage order.
inline void row_scatter(const std::uint32_t* columns, const float* values, std::size_t count, const Lanes& lanes,
                        std::size_t width, std::size_t c0, float* partial) {
  for (std::size_t e = 0; e < count; ++e) {
    float* target = partial + std::size_t{columns[e]} * width + c0;
    Lanes sum;
    std::memcpy(&sum, target, sizeof(Lanes));
    sum += values[e] * lanes;
    std::memcpy(target, &sum, sizeof(Lanes));
  }
}

// Rows [begin, end) of A x into out (w columns), from x padded to `width` columns. Every value is
// computed lane by lane without fused operations, so the wider instruction sets chosen at run time
// give the same bits as the baseline.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void times_rows(const std::uint32_t* indptr, const std::uint32_t* indices, const float* values, const float* x,
                std::size_t width, std::size_t w, std::size_t begin, std::size_t end, float* out) {
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint32_t* columns = indices + indptr[r];
    const float* row_values = values + indptr[r];
    const std::size_t count = indptr[r + 1] - indptr[r];
    for (std::size_t c0 = 0; c0 < w; c0 += kLanes) {
      Lanes sums;
      row_times(columns, row_values, count, x, width, c0, sums);
      std::memcpy(out + r * w + c0, &sums, std::min(kLanes, w - c0) * sizeof(float));
    }
  }
}

// Rows [begin, end) of y (w columns) scattered into partial (`width` columns) by A's entries.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void scatter_rows(const std::uint32_t* indptr, const std::uint32_t* indices, const float* values, const float* y,
                  std::size_t width, std::size_t w, std::size_t begin, std::size_t end, float* partial) {
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint32_t* columns = indices + indptr[r];
    const float* row_values = values + indptr[r];
    const std::size_t count = indptr[r + 1] - indptr[r];
    for (std::size_t c0 = 0; c0 < w; c0 += kLanes) {
      Lanes lanes{};
      std::memcpy(&lanes, y + r * w + c0, std::min(kLanes, w - c0) * sizeof(float));
      row_scatter(columns, row_values, count, lanes, width, c0, partial);
    }
  }
}

}  // namespace

Result<tensor::Tensor> csr_times(const sparse::CsrMatrix& a, const tensor::Tensor& x) {
  TL_TRY_ASSIGN(const auto dims, x.dims2());
  if (dims.first != a.n_cols()) return mismatch("csr_times", a, x);
  const std::size_t w = dims.second;
  TL_TRY_ASSIGN(const tensor::Tensor block, x.contiguous());
  TL_TRY_ASSIGN(const std::span<const float> xs, block.host_values());
  const std::size_t g = dims.first;
  const std::size_t width = padded_width(w);
  // x with zero columns up to the padded width.
  std::vector<float> padded(checked::alloc_size(g, width), 0.0f);
  for (std::size_t j = 0; j < g; ++j) std::memcpy(padded.data() + j * width, xs.data() + j * w, w * sizeof(float));
  const std::size_t n = a.n_rows();
  const auto indptr = a.indptr();
  const auto indices = a.indices();
  const auto values = a.values();
  return tensor::Tensor::generate({n, w}, x.device(), [&](std::span<float> out) {
    parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
      times_rows(indptr.data(), indices.data(), values.data(), padded.data(), width, w, begin, end, out.data());
    });
  });
}

Result<tensor::Tensor> csr_transpose_times(const sparse::CsrMatrix& a, const tensor::Tensor& y) {
  TL_TRY_ASSIGN(const auto dims, y.dims2());
  if (dims.first != a.n_rows()) return mismatch("csr_transpose_times", a, y);
  const std::size_t w = dims.second;
  const std::size_t n = a.n_rows();
  const std::size_t g = static_cast<std::size_t>(a.n_cols());
  TL_TRY_ASSIGN(const tensor::Tensor block, y.contiguous());
  TL_TRY_ASSIGN(const std::span<const float> ys, block.host_values());
  const std::size_t width = padded_width(w);
  const std::size_t partial_size = checked::alloc_size(g, width);
  // Each block scatters its rows into a genes x w partial product of its own; the partials are then
  // added in block order. Block lengths follow from the shapes only.
  const std::size_t max_partials =
      std::clamp<std::size_t>(kPartialFloats / std::max<std::size_t>(partial_size, 1), 1, kMaxPartials);
  const std::size_t rows_per_block = std::max(kRowsPerPartial, (n + max_partials - 1) / max_partials);
  const std::vector<parallel::Range> blocks = parallel::chunks(n, rows_per_block);
  const std::size_t n_partials = std::max<std::size_t>(blocks.size(), 1);
  auto partials = std::make_unique_for_overwrite<float[]>(checked::alloc_size(n_partials, partial_size));
  const auto indptr = a.indptr();
  const auto indices = a.indices();
  const auto values = a.values();
  if (blocks.empty()) std::fill(partials.get(), partials.get() + partial_size, 0.0f);
  parallel::for_each_index(blocks.size(), [&](std::size_t b) {
    float* partial = partials.get() + b * partial_size;
    std::fill(partial, partial + partial_size, 0.0f);
    scatter_rows(indptr.data(), indices.data(), values.data(), ys.data(), width, w, blocks[b].begin, blocks[b].end,
                 partial);
  });
  return tensor::Tensor::generate({g, w}, y.device(), [&](std::span<float> out) {
    parallel::for_ranges(g, 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        for (std::size_t c = 0; c < w; ++c) {
          float sum = partials[j * width + c];
          for (std::size_t b = 1; b < n_partials; ++b) sum += partials[b * partial_size + j * width + c];
          out[j * w + c] = sum;
        }
      }
    });
  });
}

namespace {

// Calls keep(e) for every entry of rows [begin, end) that no later entry of its row overwrites.
// Walking a row backwards, the first sight of a column is its last entry: the one that counts.
// `seen_in_row` holds one slot per column, none equal to a row of the range.
template <class Keep>
void visit_last_entries(const sparse::CsrMatrix& a, std::size_t begin, std::size_t end,
                        std::vector<std::size_t>& seen_in_row, Keep keep) {
  const auto indptr = a.indptr();
  const auto indices = a.indices();
  for (std::size_t r = begin; r < end; ++r) {
    for (std::uint32_t e = indptr[r + 1]; e-- > indptr[r];) {
      if (seen_in_row[indices[e]] == r) continue;
      seen_in_row[indices[e]] = r;
      keep(e);
    }
  }
}

constexpr std::size_t kUnseen = std::numeric_limits<std::size_t>::max();

bool has_overwritten_entries(const sparse::CsrMatrix& a) {
  const std::vector<parallel::Range> blocks = parallel::row_blocks(a.n_rows(), 4096);
  std::vector<std::uint8_t> found(blocks.size(), 0);
  parallel::for_each_index(blocks.size(), [&](std::size_t b) {
    std::vector<std::size_t> seen_in_row(checked::alloc_size(a.n_cols(), 1), kUnseen);
    std::size_t kept = 0;
    visit_last_entries(a, blocks[b].begin, blocks[b].end, seen_in_row, [&](std::uint32_t) { ++kept; });
    found[b] = kept != a.indptr()[blocks[b].end] - a.indptr()[blocks[b].begin];
  });
  return std::find(found.begin(), found.end(), 1) != found.end();
}

}  // namespace

std::optional<sparse::CsrMatrix> without_overwritten_entries(const sparse::CsrMatrix& a) {
  if (!has_overwritten_entries(a)) return std::nullopt;
  const std::size_t n = a.n_rows();
  std::vector<std::size_t> seen_in_row(checked::alloc_size(a.n_cols(), 1), kUnseen);
  std::vector<std::uint8_t> keep(a.nnz(), 0);
  visit_last_entries(a, 0, n, seen_in_row, [&](std::uint32_t e) { keep[e] = 1; });
  const auto indptr = a.indptr();
  const auto indices = a.indices();
  const auto values = a.values();
  std::vector<std::uint32_t> kept_indptr(n + 1, 0);
  std::vector<std::uint32_t> kept_indices;
  std::vector<float> kept_values;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::uint32_t e = indptr[r]; e < indptr[r + 1]; ++e) {
      if (!keep[e]) continue;
      kept_indices.push_back(indices[e]);
      kept_values.push_back(values[e]);
    }
    kept_indptr[r + 1] = static_cast<std::uint32_t>(kept_indices.size());
  }
  auto rebuilt =
      sparse::CsrMatrix::create(std::move(kept_indptr), std::move(kept_indices), std::move(kept_values), a.n_cols());
  if (!rebuilt) throw std::logic_error("dropping overwritten entries broke the CSR matrix");
  return std::move(rebuilt).value();
}

}  // namespace tessaloom_core::pca
