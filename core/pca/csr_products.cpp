#include "core/pca/csr_products.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/parallel.hpp"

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

// Output columns handled together, so their running sums stay in registers.
constexpr std::size_t kLanes = 32;

// out[c0, c0 + L) of one row of A x: each entry sums the row's stored values times x's rows in
// storage order, starting from 0.
template <std::size_t L>
inline void row_times(const std::uint32_t* columns, const float* values, std::size_t count, const float* x,
                      std::size_t w, std::size_t c0, float* __restrict out) {
  float acc[L] = {};
  for (std::size_t e = 0; e < count; ++e) {
    const float v = values[e];
    const float* __restrict xr = x + std::size_t{columns[e]} * w + c0;
    for (std::size_t c = 0; c < L; ++c) acc[c] += v * xr[c];
  }
  for (std::size_t c = 0; c < L; ++c) out[c0 + c] = acc[c];
}

// partial[column, c0 + c) += value * y_row[c0 + c) for each stored entry of one row, in storage order.
template <std::size_t L>
inline void row_scatter(const std::uint32_t* columns, const float* values, std::size_t count, const float* y_row,
                        std::size_t w, std::size_t c0, float* partial) {
  float yr[L];
  for (std::size_t c = 0; c < L; ++c) yr[c] = y_row[c0 + c];
  for (std::size_t e = 0; e < count; ++e) {
    const float v = values[e];
    float* __restrict target = partial + std::size_t{columns[e]} * w + c0;
    for (std::size_t c = 0; c < L; ++c) target[c] += v * yr[c];
  }
}

// Each output value is an ordered sum of products, computed lane by lane without fused operations,
// so the wider instruction sets chosen at run time give the same bits as the baseline.
__attribute__((target_clones("avx512f", "avx2", "default")))
void times_rows(const std::uint32_t* indptr, const std::uint32_t* indices, const float* values, const float* x,
                std::size_t w, std::size_t begin, std::size_t end, float* out) {
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint32_t* columns = indices + indptr[r];
    const float* row_values = values + indptr[r];
    const std::size_t count = indptr[r + 1] - indptr[r];
    float* row_out = out + r * w;
    std::size_t c0 = 0;
    for (; c0 + kLanes <= w; c0 += kLanes) row_times<kLanes>(columns, row_values, count, x, w, c0, row_out);
    for (; c0 + 8 <= w; c0 += 8) row_times<8>(columns, row_values, count, x, w, c0, row_out);
    for (; c0 < w; ++c0) row_times<1>(columns, row_values, count, x, w, c0, row_out);
  }
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void scatter_rows(const std::uint32_t* indptr, const std::uint32_t* indices, const float* values, const float* y,
                  std::size_t w, std::size_t begin, std::size_t end, float* partial) {
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint32_t* columns = indices + indptr[r];
    const float* row_values = values + indptr[r];
    const std::size_t count = indptr[r + 1] - indptr[r];
    const float* y_row = y + r * w;
    std::size_t c0 = 0;
    for (; c0 + kLanes <= w; c0 += kLanes) row_scatter<kLanes>(columns, row_values, count, y_row, w, c0, partial);
    for (; c0 + 8 <= w; c0 += 8) row_scatter<8>(columns, row_values, count, y_row, w, c0, partial);
    for (; c0 < w; ++c0) row_scatter<1>(columns, row_values, count, y_row, w, c0, partial);
  }
}

}  // namespace

Result<tensor::Tensor> csr_times(const sparse::CsrMatrix& a, const tensor::Tensor& x) {
  TL_TRY_ASSIGN(const auto dims, x.dims2());
  if (dims.first != a.n_cols()) return mismatch("csr_times", a, x);
  const std::size_t w = dims.second;
  TL_TRY_ASSIGN(const tensor::Tensor block, x.contiguous());
  TL_TRY_ASSIGN(const std::span<const float> xs, block.host_values());
  const std::size_t n = a.n_rows();
  const auto indptr = a.indptr();
  const auto indices = a.indices();
  const auto values = a.values();
  return tensor::Tensor::generate({n, w}, x.device(), [&](std::span<float> out) {
    parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
      times_rows(indptr.data(), indices.data(), values.data(), xs.data(), w, begin, end, out.data());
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
  const std::size_t partial_size = checked::alloc_size(g, w);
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
    scatter_rows(indptr.data(), indices.data(), values.data(), ys.data(), w, blocks[b].begin, blocks[b].end, partial);
  });
  return tensor::Tensor::generate({g, w}, y.device(), [&](std::span<float> out) {
    parallel::for_ranges(partial_size, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        float sum = partials[i];
        for (std::size_t b = 1; b < n_partials; ++b) sum += partials[b * partial_size + i];
        out[i] = sum;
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
  auto rebuilt = sparse::CsrMatrix::create(std::move(kept_indptr), std::move(kept_indices), std::move(kept_values),
                                           a.n_cols());
  if (!rebuilt) throw std::logic_error("dropping overwritten entries broke the CSR matrix");
  return std::move(rebuilt).value();
}

}  // namespace tessaloom_core::pca
