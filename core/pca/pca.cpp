#include "core/pca/pca.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/base/checked.hpp"
#include "core/base/environment.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/pca/csr_products.hpp"
#include "core/pca/linalg.hpp"

namespace tessaloom_core::pca {

namespace {

using tensor::Tensor;

// Extra columns of the test block beyond the requested components.
constexpr std::size_t kOversampling = 24;
// Rows of a sparse matrix expanded at a time when products read densified blocks.
constexpr std::size_t kBlockRows = 2048;
// Up to this fraction of stored entries, products straight from the CSR entries beat BLAS on
// densified blocks on the host.
constexpr double kDirectDensity = 0.25;
// Rows per task when the dense copy is filled.
constexpr std::size_t kDensifyRows = 64;

// The sparse source's rows [start, end) as a dense tensor.
Result<Tensor> densified_block(const sparse::CsrMatrix& csr, std::size_t start, std::size_t end,
                               const tensor::Device& device) {
  return Tensor::from_vec(csr.densify_rows(start, end), {end - start, static_cast<std::size_t>(csr.n_cols())}, device);
}

// The whole matrix as a dense tensor, rows filled in parallel; a later entry of a row overwrites an
// earlier one of the same column, as in densify_rows.
Result<Tensor> densify_parallel(const sparse::CsrMatrix& csr, const tensor::Device& device) {
  const std::size_t n = csr.n_rows();
  const std::size_t g = static_cast<std::size_t>(csr.n_cols());
  checked::alloc_size(n, g);
  return Tensor::generate({n, g}, device, [&](std::span<float> dense) {
    parallel::for_ranges(n, kDensifyRows, [&](std::size_t begin, std::size_t end) {
      float* rows = dense.data() + begin * g;
      std::fill(rows, rows + (end - begin) * g, 0.0f);
      for (std::size_t r = begin; r < end; ++r) {
        const auto columns = csr.row_indices(r);
        const auto values = csr.row_values(r);
        for (std::size_t e = 0; e < columns.size(); ++e) dense[r * g + columns[e]] = values[e];
      }
    });
  });
}

// The uncentred sparse matrix times x, by the matrix's route.
Result<Tensor> sparse_times(const CentredMatrix& m, const Tensor& x) {
  if (m.route == SparseRoute::Direct) return csr_times(*m.csr, x);
  std::vector<Tensor> products;
  for (std::size_t start = 0; start < m.n_rows; start += kBlockRows) {
    const std::size_t end = std::min(start + kBlockRows, m.n_rows);
    TL_TRY_ASSIGN(const Tensor block, densified_block(*m.csr, start, end, *m.device));
    TL_TRY_ASSIGN(Tensor product, block.matmul(x));
    products.push_back(std::move(product));
  }
  if (products.size() == 1) return products.front();
  return Tensor::cat(products, 0);
}

// The uncentred sparse matrix transposed times y, by the matrix's route.
Result<Tensor> sparse_transpose_times(const CentredMatrix& m, const Tensor& y) {
  if (m.n_rows == 0) return Error::shape("at least one cell", "an empty matrix");
  if (m.route == SparseRoute::Direct) return csr_transpose_times(*m.csr, y);
  std::optional<Tensor> sum;
  for (std::size_t start = 0; start < m.n_rows; start += kBlockRows) {
    const std::size_t end = std::min(start + kBlockRows, m.n_rows);
    TL_TRY_ASSIGN(const Tensor rows_of_y, y.narrow(0, start, end - start));
    TL_TRY_ASSIGN(const Tensor block, densified_block(*m.csr, start, end, *m.device));
    TL_TRY_ASSIGN(const Tensor block_t, block.t());
    TL_TRY_ASSIGN(Tensor product, block_t.matmul(rows_of_y));
    if (sum) {
      TL_TRY_ASSIGN(sum, sum->add(product));
    } else {
      sum = std::move(product);
    }
  }
  return *std::move(sum);
}

struct Singular {
  std::vector<double> values;  // s_j, j < k
  std::vector<float> u_selected;
  std::vector<float> u_scaled;  // U(r, order[j]) / s_j (0 where s_j = 0)
};

// The leading k singular values and their right vectors of the l x l problem B B^T.
Result<Singular> leading_singular(const Tensor& bt, std::size_t l, std::size_t k) {
  TL_TRY_ASSIGN(const Tensor b, bt.t());
  TL_TRY_ASSIGN(const Tensor m, b.matmul(bt));
  TL_TRY_ASSIGN(std::vector<double> rows, to_f64_rows(m));
  TL_TRY_ASSIGN(const EigenDecomposition eigen, jacobi_eigen(std::move(rows), l));
  const std::vector<std::size_t> order = descending_order(eigen.values);
  Singular out{std::vector<double>(k), std::vector<float>(l * k), std::vector<float>(l * k)};
  for (std::size_t j = 0; j < k; ++j) out.values[j] = std::sqrt(std::fmax(eigen.values[order[j]], 0.0));
  for (std::size_t r = 0; r < l; ++r) {
    for (std::size_t j = 0; j < k; ++j) {
      const double u = eigen.vectors[r * l + order[j]];
      const double inverse = out.values[j] > 0.0 ? 1.0 / out.values[j] : 0.0;
      out.u_selected[r * k + j] = static_cast<float>(u);
      out.u_scaled[r * k + j] = checked::narrow_to_float(inverse * u);
    }
  }
  return out;
}

// An unsigned decimal with at most one leading "+", or nothing.
std::optional<std::uint64_t> parse_mebibytes(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto next = checked::checked_mul<std::uint64_t>(value, 10);
    if (next) next = checked::checked_add<std::uint64_t>(*next, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

struct ColumnSums {
  std::vector<double> sums;
  std::vector<double> squares;
};

// Per-column sums and sums of squares over the stored entries, in storage order (a matrix without
// overwritten entries, so every stored value is an entry of the matrix).
ColumnSums column_sums(const sparse::CsrMatrix& csr) {
  const std::size_t g = checked::alloc_size(csr.n_cols(), 1);
  ColumnSums out{std::vector<double>(g, 0.0), std::vector<double>(g, 0.0)};
  const auto indices = csr.indices();
  const auto values = csr.values();
  for (std::size_t e = 0; e < indices.size(); ++e) {
    const double x = static_cast<double>(values[e]);
    out.sums[indices[e]] += x;
    out.squares[indices[e]] += x * x;
  }
  return out;
}

}  // namespace

ColumnStats ColumnStats::from_sums(const std::vector<double>& sums, const std::vector<double>& squares, std::size_t n,
                                   bool zero_center) {
  const double cells = static_cast<double>(n);
  const double divisor = zero_center ? cells - 1.0 : cells;
  ColumnStats stats;
  stats.means.resize(sums.size());
  for (std::size_t j = 0; j < sums.size(); ++j) {
    stats.means[j] = static_cast<float>(sums[j] / cells);
    const double spread = squares[j] - (sums[j] * sums[j]) / cells;
    // Rounding can leave a constant column slightly negative; a NaN column counts as 0 too.
    stats.total_variance += (spread > 0.0 ? spread : 0.0) / divisor;
  }
  return stats;
}

ColumnStats ColumnStats::of_csr(const sparse::CsrMatrix& csr, bool zero_center) {
  const std::optional<sparse::CsrMatrix> kept = without_overwritten_entries(csr);
  const ColumnSums sums = column_sums(kept ? *kept : csr);
  return from_sums(sums.sums, sums.squares, csr.n_rows(), zero_center);
}

Result<Tensor> CentredMatrix::times(const Tensor& x) const {
  std::optional<Tensor> product;
  if (dense) {
    TL_TRY_ASSIGN(product, dense->matmul(x));
  } else if (csr) {
    TL_TRY_ASSIGN(product, sparse_times(*this, x));
  } else {
    throw std::logic_error("sparse source when no dense copy");
  }
  if (!means) return *std::move(product);
  TL_TRY_ASSIGN(const Tensor shift, means->matmul(x));
  return product->broadcast_sub(shift);
}

Result<Tensor> CentredMatrix::transpose_times(const Tensor& y) const {
  std::optional<Tensor> product;
  if (dense) {
    TL_TRY_ASSIGN(const Tensor yt, y.t());
    TL_TRY_ASSIGN(const Tensor product_t, yt.matmul(*dense));
    TL_TRY_ASSIGN(const Tensor transposed, product_t.t());
    TL_TRY_ASSIGN(product, transposed.contiguous());
  } else if (csr) {
    TL_TRY_ASSIGN(product, sparse_transpose_times(*this, y));
  } else {
    throw std::logic_error("sparse source when no dense copy");
  }
  if (!means) return *std::move(product);
  // (X - 1 mu^T)^T y = X^T y - mu (1^T y).
  TL_TRY_ASSIGN(const Tensor column_sums_of_y, y.sum_keepdim(0));
  TL_TRY_ASSIGN(const Tensor means_t, means->t());
  TL_TRY_ASSIGN(const Tensor shift, means_t.matmul(column_sums_of_y));
  return product->sub(shift);
}

Result<PcaResult> fit(const CentredMatrix& matrix, const ColumnStats& stats, const PcaParams& params) {
  const tensor::Device& device = *matrix.device;
  const std::size_t n_rows = matrix.n_rows;
  const std::size_t n_cols = matrix.n_cols;
  const std::size_t smaller = std::min(n_rows, n_cols);
  const std::size_t k = params.n_components;
  const std::size_t l = std::min(k + kOversampling, smaller);
  TL_TRY_ASSIGN(const Tensor omega, gaussian_matrix(n_cols, l, params.seed, device));
  TL_TRY_ASSIGN(const Tensor sketch, matrix.times(omega));
  TL_TRY_ASSIGN(Tensor q, orthonormalize(sketch));
  const std::size_t power_iterations = 0.1 * static_cast<double>(smaller) > static_cast<double>(k) ? 7 : 4;
  for (std::size_t i = 0; i < power_iterations; ++i) {
    TL_TRY_ASSIGN(const Tensor back, matrix.transpose_times(q));
    TL_TRY_ASSIGN(const Tensor z, orthonormalize(back));
    TL_TRY_ASSIGN(const Tensor forth, matrix.times(z));
    TL_TRY_ASSIGN(q, orthonormalize(forth));
  }
  TL_TRY_ASSIGN(const Tensor bt, matrix.transpose_times(q));
  TL_TRY_ASSIGN(Singular singular, leading_singular(bt, l, k));

  TL_TRY_ASSIGN(const Tensor u_selected, Tensor::from_vec(std::move(singular.u_selected), {l, k}, device));
  TL_TRY_ASSIGN(const Tensor u_scaled, Tensor::from_vec(std::move(singular.u_scaled), {l, k}, device));
  std::vector<float> s32(k);
  for (std::size_t j = 0; j < k; ++j) s32[j] = checked::narrow_to_float(singular.values[j]);
  TL_TRY_ASSIGN(const Tensor s, Tensor::from_vec(std::move(s32), {1, k}, device));
  TL_TRY_ASSIGN(const Tensor q_u, q.matmul(u_selected));
  TL_TRY_ASSIGN(const Tensor scores, q_u.broadcast_mul(s));
  TL_TRY_ASSIGN(const Tensor loadings_t, bt.matmul(u_scaled));
  TL_TRY_ASSIGN(const Tensor loadings_view, loadings_t.t());
  TL_TRY_ASSIGN(const Tensor loadings, loadings_view.contiguous());

  TL_TRY_ASSIGN(Array2<float> embedding, to_array2(scores));
  TL_TRY_ASSIGN(Array2<float> components, to_array2(loadings));
  fix_component_signs(embedding, components);

  std::vector<float> variance(k);
  if (params.zero_center) {
    const double dof = static_cast<double>(n_rows) - 1.0;
    for (std::size_t j = 0; j < k; ++j) {
      variance[j] = checked::narrow_to_float(singular.values[j] * singular.values[j] / dof);
    }
  } else {
    variance = column_variances(embedding.view());
  }
  std::vector<float> ratio(k);
  for (std::size_t j = 0; j < k; ++j) {
    const double total = stats.total_variance;
    ratio[j] = total > 0.0 ? checked::narrow_to_float(static_cast<double>(variance[j]) / total) : 0.0f;
  }
  return PcaResult{std::move(embedding), std::move(components), std::move(variance), std::move(ratio)};
}

Status validate(std::size_t n_rows, std::size_t n_cols, std::size_t n_components) {
  if (n_components == 0) return Error::invalid_parameter("n_components", "at least 1", "0");
  if (n_components > std::min(n_rows, n_cols)) {
    return Error::invalid_parameter("n_components", "at most min(n_cells, n_genes)",
                                    format::value_text(std::uint64_t{n_components}));
  }
  if (n_rows < 2) {
    return Error::invalid_parameter("n_cells", "at least 2", format::value_text(std::uint64_t{n_rows}));
  }
  return {};
}

bool copies_dense(std::uint64_t n_rows, std::uint64_t n_cols, const char* limit_text) {
  __extension__ using Wide = unsigned __int128;
  std::uint64_t mebibytes = 4096;
  if (limit_text != nullptr) {
    if (auto parsed = parse_mebibytes(limit_text)) mebibytes = *parsed;
  }
  // cells x genes < 2^128 and the limit < 2^84 never wrap; the limit is a multiple of 4 bytes, so
  // cells x genes x 4 <= limit exactly when cells x genes <= limit / 4.
  const Wide values = Wide{n_rows} * Wide{n_cols};
  const Wide limit = Wide{mebibytes} << 20;
  return values <= limit / 4;
}

Result<PcaResult> pca(const sparse::CsrMatrix& csr, const PcaParams& params, const tensor::Device& device) {
  const std::size_t n = csr.n_rows();
  const std::uint64_t g64 = csr.n_cols();
  const std::size_t g = checked::alloc_size(g64, 1);
  TL_TRY(validate(n, g, params.n_components));
  // Every product and statistic sees the matrix as its dense form does: the later of two entries of
  // one column in a row.
  const std::optional<sparse::CsrMatrix> kept = without_overwritten_entries(csr);
  const sparse::CsrMatrix& source = kept ? *kept : csr;
  const ColumnSums sums = column_sums(source);
  const ColumnStats stats = ColumnStats::from_sums(sums.sums, sums.squares, n, params.zero_center);

  CentredMatrix matrix;
  matrix.device = &device;
  matrix.csr = &source;
  matrix.n_rows = n;
  matrix.n_cols = g;
  if (params.zero_center) {
    TL_TRY_ASSIGN(matrix.means, Tensor::from_slice(stats.means, {1, g}, device));
  }
  if (copies_dense(n, g64, environment::pca_dense_mb())) {
    TL_TRY_ASSIGN(matrix.dense, densify_parallel(source, device));
  } else {
    const double density = static_cast<double>(source.nnz()) / (static_cast<double>(n) * static_cast<double>(g));
    matrix.route = device.is_cpu() && density <= kDirectDensity ? SparseRoute::Direct : SparseRoute::DensifiedBlocks;
  }
  return fit(matrix, stats, params);
}

}  // namespace tessaloom_core::pca
