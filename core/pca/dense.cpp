/*
 * Provides the dense-input entry points of PCA: column statistics over a row-major block, a full
 * fit that uploads the block once and hands it to fit with the column means when centring, the
 * Gram matrix X^T X, the projection of rows onto given loadings, and a PCA from a precomputed
 * genes x genes scatter matrix. The scatter path finds a basis by randomized subspace iteration in
 * single precision on the device and solves the small projected eigenproblem. It then recomputes
 * each component's variance as a double Rayleigh quotient against the caller's 64-bit matrix.
 */
#include "core/pca/dense.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/pca/linalg.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::pca {

namespace {

using tensor::Tensor;

// Rows per chunk of the statistics pass over a dense matrix.
constexpr std::size_t kStatsChunkRows = 256;
// The chunks are summed in at most this many groups of consecutive chunks, added in group order.
constexpr std::size_t kStatsGroups = 64;
// Extra columns and subspace iterations of the scatter PCA.
constexpr std::size_t kScatterOversampling = 100;
constexpr std::size_t kScatterIterations = 40;
// Values per task when a block is copied to the device.
constexpr std::size_t kCopyGrain = std::size_t{1} << 20;

// The caller's block as a tensor of its own on the device: the one copy of it.
Result<Tensor> upload(std::span<const float> data, std::size_t rows, std::size_t cols, const tensor::Device& device) {
  // Copies parallel ranges of kCopyGrain values straight into the new tensor's storage; every
  // caller checks first that the source holds rows * cols values.
  return Tensor::generate({rows, cols}, device, [&](std::span<float> out) {
    parallel::for_ranges(data.size(), kCopyGrain, [&](std::size_t begin, std::size_t end) {
      std::memcpy(out.data() + begin, data.data() + begin, (end - begin) * sizeof(float));
    });
  });
}

// Per-column sum and sum of squares of rows [begin, end), in row order, added into the accumulators.
void add_rows(std::span<const float> data, std::size_t cols, std::size_t begin, std::size_t end, double* sums,
              double* squares) {
  // Each value is widened to double before squaring, so the squares of large floats do not
  // overflow and the sums keep more precision than in single precision.
  for (std::size_t r = begin; r < end; ++r) {
    const float* row = data.data() + r * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      const double x = static_cast<double>(row[j]);
      sums[j] += x;
      squares[j] += x * x;
    }
  }
}

// w = S v for each of the k rows v of `components` at once, with the caller's 64-bit S; then each
// Rayleigh quotient v^T S v / max(v^T v, MIN_POSITIVE). Every sum runs in index order.
std::vector<double> rayleigh_quotients(std::span<const double> scatter, std::size_t g,
                                       const Array2<float>& components) {
  const std::size_t k = components.rows();
  // Transposed so that the inner loop over the k components reads contiguous memory for each gene
  // m.
  std::vector<double> v_by_gene(checked::alloc_size(g, k));  // g x k, the components transposed
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t m = 0; m < g; ++m) v_by_gene[m * k + j] = static_cast<double>(components(j, m));
  }
  std::vector<double> w(checked::alloc_size(g, k));  // w(i, j) = sum_m S(i, m) v_j(m)
  // Each row i of w is summed from zero by one task, so the result is the same however the rows
  // are split.
  parallel::for_ranges(g, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* acc = w.data() + i * k;
      std::fill(acc, acc + k, 0.0);
      const double* row = scatter.data() + i * g;
      for (std::size_t m = 0; m < g; ++m) {
        const double s = row[m];
        const double* v = v_by_gene.data() + m * k;
        for (std::size_t j = 0; j < k; ++j) acc[j] += s * v[j];
      }
    }
  });
  std::vector<double> quotients(k);
  for (std::size_t j = 0; j < k; ++j) {
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < g; ++i) num += w[i * k + j] * v_by_gene[i * k + j];
    for (std::size_t i = 0; i < g; ++i) den += v_by_gene[i * k + j] * v_by_gene[i * k + j];
    // A zero component row gives a zero numerator over the smallest positive double, hence a
    // quotient of zero rather than NaN.
    quotients[j] = num / std::fmax(den, std::numeric_limits<double>::min());
  }
  return quotients;
}

}  // namespace

ColumnStats column_stats_of_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                                  bool zero_center) {
  // Chunk sums are added into their group's running pair in chunk order, and the groups' pairs in
  // group order: the grouping follows the shape alone.
  const std::vector<parallel::Range> chunks = parallel::chunks(n_rows, kStatsChunkRows);
  // Example: 100000 rows make 391 chunks of 256; 391 / 64 rounds up to 7 chunks per group, giving
  // 56 groups.
  const std::size_t per_group = std::max<std::size_t>(1, (chunks.size() + kStatsGroups - 1) / kStatsGroups);
  const std::vector<parallel::Range> groups = parallel::chunks(chunks.size(), per_group);
  const std::size_t width = checked::alloc_size(n_cols, 2);
  std::vector<double> group_sums(checked::alloc_size(groups.size(), width), 0.0);
  parallel::for_each_index(groups.size(), [&](std::size_t g) {
    double* running = group_sums.data() + g * width;
    // One buffer holds the chunk's sums and then its squares (2 * n_cols doubles). It is zeroed
    // for each chunk, so each chunk is summed on its own before it joins the group's total.
    std::vector<double> chunk(width);
    for (std::size_t c = groups[g].begin; c < groups[g].end; ++c) {
      std::fill(chunk.begin(), chunk.end(), 0.0);
      add_rows(data, n_cols, chunks[c].begin, chunks[c].end, chunk.data(), chunk.data() + n_cols);
      for (std::size_t j = 0; j < width; ++j) running[j] += chunk[j];
    }
  });
  std::vector<double> sums(n_cols, 0.0);
  std::vector<double> squares(n_cols, 0.0);
  // Serial and in group order, so the totals do not depend on which task finished first.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const double* pair = group_sums.data() + g * width;
    for (std::size_t j = 0; j < n_cols; ++j) {
      sums[j] += pair[j];
      squares[j] += pair[n_cols + j];
    }
  }
  return ColumnStats::from_sums(sums, squares, n_rows, zero_center);
}

Result<PcaResult> pca_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                            const PcaParams& params, const tensor::Device& device) {
  // Lengths are checked before the statistics pass or the upload reads rows * cols values.
  TL_TRY(sparse::check_dense_length(data.size(), n_rows, n_cols));
  TL_TRY(validate(n_rows, n_cols, params.n_components));
  const ColumnStats stats = column_stats_of_dense(data, n_rows, n_cols, params.zero_center);
  CentredMatrix matrix;
  matrix.device = &device;
  matrix.n_rows = n_rows;
  matrix.n_cols = n_cols;
  TL_TRY_ASSIGN(matrix.dense, upload(data, n_rows, n_cols, device));
  // Means go to the device only when centring; otherwise matrix.means is left default-constructed.
  if (params.zero_center) {
    TL_TRY_ASSIGN(matrix.means, Tensor::from_slice(stats.means, {1, n_cols}, device));
  }
  return fit(matrix, stats, params);
}

Result<std::vector<double>> gram_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                                       const tensor::Device& device) {
  TL_TRY(sparse::check_dense_length(data.size(), n_rows, n_cols));
  // X^T X is formed on the device from the uploaded block and returned as 64-bit rows of an n_cols
  // x n_cols matrix.
  TL_TRY_ASSIGN(const Tensor x, upload(data, n_rows, n_cols, device));
  TL_TRY_ASSIGN(const Tensor xt, x.t());
  TL_TRY_ASSIGN(const Tensor gram, xt.matmul(x));
  return to_f64_rows(gram);
}

Result<Array2<float>> project_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                                    ArrayView2<float> components, const tensor::Device& device) {
  // A rows * cols product that overflows 64 bits gives no value and falls into the same shape
  // error.
  const auto expected = checked::checked_mul<std::uint64_t>(n_rows, n_cols);
  if (!expected || *expected != data.size() || components.cols() != n_cols) {
    const std::string cols = std::to_string(n_cols);
    return Error::shape(std::to_string(n_rows) + " rows of " + cols + " values and loadings " + cols + " wide",
                        std::to_string(data.size()) + " values, loadings " + std::to_string(components.cols()) +
                            " wide");
  }
  TL_TRY_ASSIGN(const Tensor x, upload(data, n_rows, n_cols, device));
  TL_TRY_ASSIGN(const Tensor loadings, Tensor::from_slice(components.flat(), {components.rows(), n_cols}, device));
  TL_TRY_ASSIGN(const Tensor loadings_t, loadings.t());
  // X (n_rows x n_cols) times the transposed k x n_cols loadings gives the n_rows x k scores.
  TL_TRY_ASSIGN(const Tensor scores, x.matmul(loadings_t));
  return to_array2(scores);
}

Result<ScatterPcaResult> pca_from_scatter(std::span<const double> scatter, std::size_t n_genes, std::size_t n_cells,
                                          const ScatterPcaParams& params, const tensor::Device& device) {
  const std::size_t g = n_genes;
  const std::size_t k = params.n_components;
  TL_TRY(sparse::check_dense_length(scatter.size(), g, g));
  // At least two cells are needed, so the degrees of freedom n_cells - 1 used for the variances
  // are positive.
  if (n_cells < 2) return Error::invalid_parameter("n_cells", "at least 2", format::value_text(std::uint64_t{n_cells}));
  if (k == 0 || k > g) {
    return Error::invalid_parameter("n_components", "between 1 and n_genes", format::value_text(std::uint64_t{k}));
  }
  // The trace is the total scatter, the denominator of every explained-variance ratio.
  double trace = 0.0;
  for (std::size_t i = 0; i < g; ++i) trace += scatter[i * g + i];
  // Example: k = 10 with 50 genes gives l = 50; k = 50 with 2000 genes gives l = 150.
  const std::size_t l = std::min(g, k + kScatterOversampling);

  // The device works on a single-precision copy; the 64-bit scatter is kept for the trace and the
  // Rayleigh quotients.
  TL_TRY_ASSIGN(const Tensor s, Tensor::generate({g, g}, device, [&](std::span<float> out) {
                  parallel::for_ranges(out.size(), kCopyGrain, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) out[i] = checked::narrow_to_float(scatter[i]);
                  });
                }));
  TL_TRY_ASSIGN(const Tensor omega, gaussian_matrix(g, l, params.seed, device));
  TL_TRY_ASSIGN(const Tensor sketch, s.matmul(omega));
  TL_TRY_ASSIGN(Tensor q, orthonormalize(sketch));
  // Each multiplication by S is followed by orthonormalization, so the l columns do not all turn
  // toward the leading eigenvector over 40 rounds.
  for (std::size_t i = 0; i < kScatterIterations; ++i) {
    TL_TRY_ASSIGN(const Tensor next, s.matmul(q));
    TL_TRY_ASSIGN(q, orthonormalize(next));
  }
  TL_TRY_ASSIGN(const Tensor qt, q.t());
  TL_TRY_ASSIGN(const Tensor qt_s, qt.matmul(s));
  // Q^T S Q, the l x l projection of S onto the subspace, is small enough to solve in double by
  // Jacobi rotations.
  TL_TRY_ASSIGN(const Tensor ritz, qt_s.matmul(q));
  TL_TRY_ASSIGN(std::vector<double> ritz_rows, to_f64_rows(ritz));
  TL_TRY_ASSIGN(const EigenDecomposition eigen, jacobi_eigen(std::move(ritz_rows), l));
  const std::vector<std::size_t> order = descending_order(eigen.values);

  // Eigenvector order[j] is read as column order[j] of the row-major l x l vectors, so the k
  // largest come first.
  std::vector<float> u_selected(l * k);
  for (std::size_t r = 0; r < l; ++r) {
    for (std::size_t j = 0; j < k; ++j) u_selected[r * k + j] = static_cast<float>(eigen.vectors[r * l + order[j]]);
  }
  TL_TRY_ASSIGN(const Tensor u, Tensor::from_vec(std::move(u_selected), {l, k}, device));
  // Q U maps the chosen eigenvectors back to genes (g x k); transposing gives one component per
  // row.
  TL_TRY_ASSIGN(const Tensor v, q.matmul(u));
  TL_TRY_ASSIGN(const Tensor v_t, v.t());
  TL_TRY_ASSIGN(const Tensor rows, v_t.contiguous());
  TL_TRY_ASSIGN(Array2<float> components, to_array2(rows));

  const double dof = static_cast<double>(n_cells) - 1.0;
  const std::vector<double> quotients = rayleigh_quotients(scatter, g, components);
  std::vector<float> variance(k);
  std::vector<float> ratio(k);
  for (std::size_t j = 0; j < k; ++j) {
    // Variance is the quotient over n_cells - 1; the ratio multiplies it back by dof over the
    // trace, so a zero or negative trace gives a ratio of 0.
    variance[j] = checked::narrow_to_float(quotients[j] / dof);
    ratio[j] = trace > 0.0 ? checked::narrow_to_float(static_cast<double>(variance[j]) * dof / trace) : 0.0f;
  }
  // This path has no scores, so a zero-row score block goes with the components into the sign
  // convention.
  Array2<float> no_scores(0, k);
  fix_component_signs(no_scores, components);
  return ScatterPcaResult{std::move(components), std::move(variance), std::move(ratio)};
}

}  // namespace tessaloom_core::pca
