#include "core/batch/combat.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::batch {

namespace {

constexpr double kSmallestNormal = 1.1754943508222875e-38;  // 2^-126
constexpr float kSmallestNormalFloat = 1.17549435e-38f;
constexpr double kTolerance = 1e-4;
constexpr std::size_t kMaxIterations = 1000;
// Cells per task of the batch sums: fixed, so the sums do not depend on the pool.
constexpr std::size_t kSumChunk = 256;
// The rounding level of a 32-bit least-squares fit over n cells: kRoundingMultiple sqrt(n) u.
constexpr double kRoundingMultiple = 8.0;
constexpr double kUnitRoundoff = 0x1p-24;

// Labels checked in order, then the cells grouped by batch. Only the batches that can hold two cells
// each are counted: among the first floor(n / 2) + 1 batches one has fewer than two cells whenever
// there are more batches than that, so a huge n_batches costs nothing.
Result<BatchCells> group_cells(std::span<const std::uint32_t> batch, std::uint64_t n_batches) {
  const std::size_t n_cells = batch.size();
  for (const std::uint32_t label : batch) {
    if (label >= n_batches) {
      return Error::invalid_parameter("batch", "a label below n_batches",
                                      std::to_string(label) + " with n_batches = " + std::to_string(n_batches));
    }
  }
  const std::size_t counted = static_cast<std::size_t>(std::min<std::uint64_t>(n_batches, n_cells / 2 + 1));
  std::vector<std::size_t> counts(counted, 0);
  for (const std::uint32_t label : batch) {
    if (label < counted) ++counts[label];
  }
  for (std::size_t b = 0; b < counted; ++b) {
    if (counts[b] < 2) {
      return Error::invalid_parameter("batch", "at least 2 cells in every batch",
                                      "batch " + std::to_string(b) + " has " + std::to_string(counts[b]));
    }
  }
  BatchCells out;
  out.starts.assign(counted + 1, 0);
  for (std::size_t b = 0; b < counted; ++b) out.starts[b + 1] = out.starts[b] + counts[b];
  out.cells.resize(n_cells);
  std::vector<std::size_t> next(out.starts.begin(), out.starts.end() - 1);
  for (std::size_t cell = 0; cell < n_cells; ++cell) out.cells[next[batch[cell]]++] = static_cast<std::uint32_t>(cell);
  return out;
}

// One task of the batch sums: a fixed run of one batch's cells.
struct SumTask {
  std::size_t batch;
  std::size_t begin;  // into the batch's cell list
  std::size_t end;
};

std::vector<SumTask> sum_tasks(const BatchCells& batches) {
  std::vector<SumTask> tasks;
  for (std::size_t b = 0; b < batches.n_batches(); ++b) {
    for (const parallel::Range r : parallel::chunks(batches.count(b), kSumChunk)) tasks.push_back({b, r.begin, r.end});
  }
  return tasks;
}

// One block standardised, read cell by cell: z = (y - m) / sd, 0 where sd is not positive.
struct StandardisedBlock {
  std::span<const float> y;     // n_cells x g
  std::span<const float> mean;  // 1 x g, or n_cells x g with covariates
  std::vector<float> sd;        // per gene
  bool mean_per_cell = false;

  std::size_t width() const { return sd.size(); }
  const float* mean_row(std::size_t cell) const { return mean.data() + (mean_per_cell ? cell * width() : 0); }
  // Row `cell` of z into `out` (width values).
  void row(std::size_t cell, float* out) const {
    const std::size_t g = width();
    const float* y_row = y.data() + cell * g;
    const float* m = mean_row(cell);
    for (std::size_t j = 0; j < g; ++j) out[j] = sd[j] > 0.0f ? (y_row[j] - m[j]) / sd[j] : 0.0f;
  }
};

StandardisedBlock standardised(std::span<const float> y, std::span<const float> mean, std::span<const float> variance) {
  StandardisedBlock block{y, mean, std::vector<float>(variance.size()), mean.size() != variance.size()};
  for (std::size_t j = 0; j < variance.size(); ++j) block.sd[j] = std::sqrt(variance[j]);
  return block;
}

// Adds each batch's (sum z, sum z^2) over its cells into positions start.. of its sums: fixed runs of
// cells summed in parallel, the runs of a batch then added in order.
void add_batch_sums(const StandardisedBlock& z, const BatchCells& batches, std::span<const SumTask> tasks,
                    std::size_t start, std::vector<BatchSums>& sums) {
  const std::size_t g = z.width();
  std::vector<double> partial(checked::alloc_size(tasks.size(), 2 * g), 0.0);
  parallel::for_each_index(tasks.size(), [&](std::size_t t) {
    double* s1 = partial.data() + t * 2 * g;
    double* s2 = s1 + g;
    std::vector<float> row(g);
    const std::span<const std::uint32_t> cells = batches.of(tasks[t].batch);
    for (std::size_t i = tasks[t].begin; i < tasks[t].end; ++i) {
      z.row(cells[i], row.data());
      for (std::size_t j = 0; j < g; ++j) {
        const double v = row[j];
        s1[j] += v;
        s2[j] += v * v;
      }
    }
  });
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    BatchSums& target = sums[tasks[t].batch];
    const double* s1 = partial.data() + t * 2 * g;
    for (std::size_t j = 0; j < g; ++j) {
      target.sum[start + j] += s1[j];
      target.sum_squares[start + j] += s1[g + j];
    }
  }
}

// The mean over all cells of the squared residuals (y - fitted in 32 bits, squared in 32 bits),
// summed in 64 bits over fixed runs of cells added in order, rounded, then divided by n_cells.
//
// A gene that the design fits exactly (constant, or constant within each batch) has residuals that
// are only the rounding of its 32-bit fit, whose coefficients are n-term float sums. Standardised,
// that noise would look like unit variance and pull every other gene's priors, so a pooled standard
// deviation within the probabilistic rounding bound of an n-term float sum, 8 sqrt(n) u (u = 2^-24),
// times the gene's largest fitted magnitude, counts as zero.
void pooled_variance(std::span<const float> y, std::span<const float> fitted, std::size_t n_cells,
                     std::span<float> variance) {
  const std::size_t g = variance.size();
  const std::vector<parallel::Range> runs = parallel::chunks(n_cells, kSumChunk * 4);
  std::vector<double> partial(checked::alloc_size(runs.size(), g), 0.0);
  std::vector<float> largest(checked::alloc_size(runs.size(), g), 0.0f);
  parallel::for_each_index(runs.size(), [&](std::size_t r) {
    double* sums = partial.data() + r * g;
    float* fitted_max = largest.data() + r * g;
    for (std::size_t i = runs[r].begin; i < runs[r].end; ++i) {
      for (std::size_t j = 0; j < g; ++j) {
        const float residual = y[i * g + j] - fitted[i * g + j];
        sums[j] += static_cast<double>(residual * residual);
        fitted_max[j] = std::fmax(fitted_max[j], std::abs(fitted[i * g + j]));
      }
    }
  });
  const double rounding = kRoundingMultiple * std::sqrt(static_cast<double>(n_cells)) * kUnitRoundoff;
  for (std::size_t j = 0; j < g; ++j) {
    double total = 0.0;
    float fitted_max = 0.0f;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      total += partial[r * g + j];
      fitted_max = std::fmax(fitted_max, largest[r * g + j]);
    }
    variance[j] = static_cast<float>(total) / static_cast<float>(n_cells);
    if (std::sqrt(static_cast<double>(variance[j])) <= rounding * static_cast<double>(fitted_max)) variance[j] = 0.0f;
  }
}

// The fit of one block on the host: y, its coefficients' fitted values and standardisation mean.
struct BlockFit {
  HostValues y;
  tensor::Tensor coefficients;
  HostValues mean;
};

Result<BlockFit> fit_block(const GeneBlocks& genes, GeneBlock block, const Design& design,
                           const tensor::Tensor& proportions, std::size_t n_batches, const tensor::Device& device) {
  TL_TRY_ASSIGN(const tensor::Tensor y, block_tensor(genes, block, device));
  TL_TRY_ASSIGN(tensor::Tensor coefficients, design.solve().matmul(y));
  TL_TRY_ASSIGN(const tensor::Tensor mean, standardisation_mean(design.x(), proportions, coefficients, n_batches));
  TL_TRY_ASSIGN(HostValues y_values, HostValues::of(y));
  TL_TRY_ASSIGN(HostValues mean_values, HostValues::of(mean));
  return BlockFit{std::move(y_values), std::move(coefficients), std::move(mean_values)};
}

}  // namespace

Result<tensor::Tensor> standardisation_mean(const tensor::Tensor& x, const tensor::Tensor& proportions,
                                            const tensor::Tensor& coefficients, std::size_t n_batches) {
  TL_TRY_ASSIGN(const tensor::Tensor batch_rows, coefficients.narrow(0, 0, n_batches));
  TL_TRY_ASSIGN(tensor::Tensor grand, proportions.matmul(batch_rows));
  const std::size_t rows = coefficients.dim(0);
  if (rows <= n_batches) return grand;
  TL_TRY_ASSIGN(const tensor::Tensor x_cov, x.narrow(1, n_batches, rows - n_batches));
  TL_TRY_ASSIGN(const tensor::Tensor x_cov_dense, x_cov.contiguous());
  TL_TRY_ASSIGN(const tensor::Tensor coef_cov, coefficients.narrow(0, n_batches, rows - n_batches));
  TL_TRY_ASSIGN(const tensor::Tensor coef_cov_dense, coef_cov.contiguous());
  TL_TRY_ASSIGN(const tensor::Tensor fitted, x_cov_dense.matmul(coef_cov_dense));
  return grand.broadcast_add(fitted);
}

Result<std::vector<std::size_t>> informative_genes(std::span<const float> variance) {
  std::vector<std::size_t> informative;
  for (std::size_t j = 0; j < variance.size(); ++j) {
    if (variance[j] > 0.0f && std::isfinite(variance[j])) informative.push_back(j);
  }
  if (informative.size() == 1) {
    return Error::invalid_parameter("genes",
                                    "at least 2 with a non-zero pooled variance, since the priors are estimated "
                                    "across genes",
                                    "1");
  }
  return informative;
}

Result<ShrunkEffect> shrink_batch_effect(const BatchSums& sums, std::size_t n_cells,
                                         std::span<const std::size_t> informative, std::size_t batch) {
  const std::size_t g = sums.sum.size();
  const auto n = static_cast<double>(n_cells);
  ShrunkEffect effect{std::vector<double>(g, 0.0), std::vector<double>(g, 1.0)};
  if (informative.empty()) return effect;
  const auto genes = static_cast<double>(informative.size());
  std::vector<double> gamma_hat(g, 0.0);
  std::vector<double> delta_hat(g, 0.0);
  for (const std::size_t j : informative) {
    gamma_hat[j] = sums.sum[j] / n;
    delta_hat[j] = (sums.sum_squares[j] - gamma_hat[j] * (gamma_hat[j] * n)) / (n - 1.0);
  }
  // Priors by moments across the informative genes.
  double gamma_bar = 0.0;
  for (const std::size_t j : informative) gamma_bar += gamma_hat[j];
  gamma_bar /= genes;
  double tau2 = 0.0;
  for (const std::size_t j : informative) tau2 += (gamma_hat[j] - gamma_bar) * (gamma_hat[j] - gamma_bar);
  tau2 /= genes;
  double m = 0.0;
  for (const std::size_t j : informative) m += delta_hat[j];
  m /= genes;
  double s2 = 0.0;
  for (const std::size_t j : informative) s2 += (delta_hat[j] - m) * (delta_hat[j] - m);
  s2 /= genes - 1.0;
  // Variances equal in every gene (genes that are multiples of one another) leave the scale prior
  // without a spread: a and b would be infinite and every scale NaN.
  if (!(s2 > 0.0)) {
    return Error::invalid_parameter("genes",
                                    "of differing variances within every batch, since the scale prior is "
                                    "fitted across them",
                                    "the same variance in every gene of batch " + std::to_string(batch));
  }
  const double a = (m * m + 2.0 * s2) / s2;
  const double b = (m * m * m + m * s2) / s2;

  std::vector<double>& gamma = effect.location;
  std::vector<double>& delta = effect.scale;
  for (const std::size_t j : informative) {
    gamma[j] = gamma_hat[j];
    delta[j] = delta_hat[j];
  }
  for (std::size_t iteration = 1;; ++iteration) {
    double change = 0.0;
    for (const std::size_t j : informative) {
      const double gamma_new = (gamma_bar * delta[j] + n * tau2 * gamma_hat[j]) / (n * tau2 + delta[j]);
      const double delta_new =
          (b + 0.5 * (gamma_new * (gamma_new * n) + (sums.sum_squares[j] - 2.0 * gamma_new * sums.sum[j]))) /
          (n / 2.0 + a - 1.0);
      // A NaN term compares false and is ignored.
      const double gamma_change = std::abs(gamma_new - gamma[j]) / std::max(std::abs(gamma[j]), kSmallestNormal);
      const double delta_change = std::abs(delta_new - delta[j]) / std::max(std::abs(delta[j]), kSmallestNormal);
      if (gamma_change > change) change = gamma_change;
      if (delta_change > change) change = delta_change;
      gamma[j] = gamma_new;
      delta[j] = delta_new;
    }
    if (change <= kTolerance) return effect;
    if (iteration == kMaxIterations) return Error::not_converged("combat empirical Bayes", kMaxIterations);
  }
}

Result<Array2<float>> combat_blocks(const GeneBlocks& genes, const Design& design, const BatchCells& batches,
                                    const tensor::Device& device, std::size_t block_elements, DataValues data) {
  const std::size_t n_cells = genes.n_cells();
  const std::size_t n_genes = genes.n_genes();
  const std::size_t n_batches = batches.n_batches();
  std::vector<float> proportion_values(n_batches);
  for (std::size_t b = 0; b < n_batches; ++b) {
    proportion_values[b] = static_cast<float>(batches.count(b)) / static_cast<float>(n_cells);
  }
  TL_TRY_ASSIGN(const tensor::Tensor proportions,
                tensor::Tensor::from_vec(std::move(proportion_values), {1, n_batches}, device));
  const std::vector<GeneBlock> blocks = gene_blocks(n_cells, n_genes, block_elements);
  const std::vector<SumTask> tasks = sum_tasks(batches);

  // First pass: pooled variances and the batch sums of the standardised data.
  std::vector<float> variance(n_genes);
  std::vector<BatchSums> sums(n_batches);
  for (BatchSums& s : sums) {
    s.sum.assign(n_genes, 0.0);
    s.sum_squares.assign(n_genes, 0.0);
  }
  for (const GeneBlock block : blocks) {
    TL_TRY_ASSIGN(const BlockFit fit, fit_block(genes, block, design, proportions, n_batches, device));
    TL_TRY(design.check_finite_coefficients(fit.coefficients, block.start, data));
    TL_TRY_ASSIGN(const tensor::Tensor fitted, design.fitted(fit.coefficients));
    TL_TRY_ASSIGN(const HostValues fitted_values, HostValues::of(fitted));
    const std::span<float> block_variance = std::span<float>(variance).subspan(block.start, block.width());
    pooled_variance(fit.y.values(), fitted_values.values(), n_cells, block_variance);
    add_batch_sums(standardised(fit.y.values(), fit.mean.values(), block_variance), batches, tasks, block.start, sums);
  }

  TL_TRY_ASSIGN(const std::vector<std::size_t> informative, informative_genes(variance));
  std::vector<ShrunkEffect> effects;
  effects.reserve(n_batches);
  for (std::size_t b = 0; b < n_batches; ++b) {
    TL_TRY_ASSIGN(ShrunkEffect effect, shrink_batch_effect(sums[b], batches.count(b), informative, b));
    effects.push_back(std::move(effect));
  }
  sums.clear();

  // Per cell, its batch; the effects in 32 bits as the transformation uses them.
  std::vector<std::uint32_t> batch_of(n_cells);
  for (std::size_t b = 0; b < n_batches; ++b) {
    for (const std::uint32_t cell : batches.of(b)) batch_of[cell] = static_cast<std::uint32_t>(b);
  }
  Array2<float> location(n_batches, n_genes);
  Array2<float> scale_divisor(n_batches, n_genes);
  for (std::size_t b = 0; b < n_batches; ++b) {
    for (std::size_t j = 0; j < n_genes; ++j) {
      location(b, j) = static_cast<float>(effects[b].location[j]);
      // fmaxf ignores a NaN operand, as the transformation asks.
      scale_divisor(b, j) = std::fmax(std::sqrt(static_cast<float>(effects[b].scale[j])), kSmallestNormalFloat);
    }
  }
  effects.clear();

  // Second pass: sd * (z - gamma*) / sqrt(delta*) + m, cells in parallel. A gene of zero pooled
  // variance keeps its fitted mean, which is the gene itself when it is constant.
  std::vector<float> result = memory::zeroed_vector<float>(checked::alloc_size(n_cells, n_genes));
  for (const GeneBlock block : blocks) {
    const std::size_t g = block.width();
    TL_TRY_ASSIGN(const BlockFit fit, fit_block(genes, block, design, proportions, n_batches, device));
    const StandardisedBlock z =
        standardised(fit.y.values(), fit.mean.values(), std::span<const float>(variance).subspan(block.start, g));
    parallel::for_ranges(n_cells, rows_per_task(g), [&](std::size_t begin, std::size_t end) {
      std::vector<float> z_row(g);
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t b = batch_of[i];
        z.row(i, z_row.data());
        const float* m = z.mean_row(i);
        const float* gamma = &location(b, block.start);
        const float* divisor = &scale_divisor(b, block.start);
        float* out = result.data() + i * n_genes + block.start;
        for (std::size_t j = 0; j < g; ++j) {
          const float sd = z.sd[j];
          out[j] = sd == 0.0f ? m[j] : sd * (z_row[j] - gamma[j]) / divisor[j] + m[j];
        }
      }
    });
  }
  return Array2<float>(std::move(result), n_cells, n_genes);
}

Result<Array2<float>> combat_csr(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> batch,
                                 std::uint64_t n_batches, std::optional<ArrayView2<float>> covariates,
                                 const tensor::Device& device) {
  return combat_csr(matrix, batch, n_batches, covariates, device, MemoryLimits::of_this_machine());
}

Result<Array2<float>> combat_csr(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> batch,
                                 std::uint64_t n_batches, std::optional<ArrayView2<float>> covariates,
                                 const tensor::Device& device, const MemoryLimits& limits) {
  const std::size_t n_cells = matrix.n_rows();
  if (batch.size() != n_cells) {
    return Error::shape(std::to_string(n_cells) + " batch labels, one per cell",
                        std::to_string(batch.size()) + " labels");
  }
  if (n_batches == 0) return Error::invalid_parameter("n_batches", "at least 1", "0");
  TL_TRY_ASSIGN(const BatchCells batches, group_cells(batch, n_batches));
  if (covariates && covariates->rows() != n_cells) {
    return Error::shape(std::to_string(n_cells) + " covariate rows, one per cell",
                        std::to_string(covariates->rows()) + " rows");
  }
  if (covariates) TL_TRY(check_finite_covariates(*covariates));
  TL_TRY(check_result_budget(n_cells, matrix.n_cols(), limits.result_elements));
  const auto n_genes = static_cast<std::size_t>(matrix.n_cols());  // bounded by the budget
  if (n_genes == 0) return Array2<float>(n_cells, 0);
  // The prior of the batch scales is fitted across genes with divisor G - 1.
  if (n_genes < 2) {
    return Error::invalid_parameter("n_cols", "at least 2 genes, since the priors are estimated across genes", "1");
  }

  // X = [batch indicators | covariates].
  const std::size_t n_covariates = covariates ? covariates->cols() : 0;
  const std::size_t p = checked::checked_add<std::size_t>(batches.n_batches(), n_covariates).value();
  Array2<float> x(n_cells, p);
  for (std::size_t b = 0; b < batches.n_batches(); ++b) {
    for (const std::uint32_t cell : batches.of(b)) x(cell, b) = 1.0f;
  }
  for (std::size_t cell = 0; cell < n_cells && n_covariates > 0; ++cell) {
    const std::span<const float> row = covariates->row(cell);
    std::copy(row.begin(), row.end(), x.row(cell).begin() + static_cast<std::ptrdiff_t>(batches.n_batches()));
  }
  TL_TRY_ASSIGN(const Design design, Design::create(x.view(), device));

  const ColumnBlocks columns = ColumnBlocks::from_csr(matrix);
  return combat_blocks(columns, design, batches, device, limits.block_elements, data_values_of(matrix.values()));
}

}  // namespace tessaloom_core::batch
