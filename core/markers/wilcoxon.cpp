// The CSR and dense Wilcoxon drivers: which cells take part in each comparison and how a gene's
// values reach the ranking. In rest mode every cell takes part with its label as code; in reference
// mode group g's cells take code 0, the reference's cells code 1 and every other cell sits out.
// Each gene is ranked by exactly one task, so no result depends on the pool.
#include <algorithm>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"
#include "core/markers/wilcoxon.hpp"

namespace tessaloom_core::markers {

namespace {

// Genes per task of the parallel loops over genes.
constexpr std::size_t kGenesPerTask = 8;
// Genes per block of the dense test: the block buffer holds this many columns of the matrix.
constexpr std::size_t kDenseBlock = 64;

using ZRows = std::vector<std::vector<double>>;

std::vector<std::uint64_t> count_labels(std::span<const std::uint32_t> labels, std::size_t n_groups) {
  std::vector<std::uint64_t> sizes(n_groups, 0);
  for (const std::uint32_t label : labels) sizes[label] += 1;
  return sizes;
}

// Per-cell codes of reference mode for group g against reference r.
std::vector<std::uint32_t> reference_codes(std::span<const std::uint32_t> labels, std::uint32_t g, std::uint32_t r) {
  std::vector<std::uint32_t> codes(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    codes[i] = labels[i] == g ? 0u : labels[i] == r ? 1u : kNoGroup;
  }
  return codes;
}

// Calls f(cell, value) for each cell of a column, a cell stored twice giving only its later value.
template <class F>
void for_each_cell(std::span<const std::uint32_t> rows, std::span<const float> values, F&& f) {
  const std::size_t count = rows.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && rows[i + 1] == rows[i]) continue;
    f(rows[i], values[i]);
  }
}

// z-scores of every code after ranking one gene's entries.
template <class Write>
void z_scores(std::vector<Entry>& entries, std::span<const std::uint64_t> group_sizes, std::uint64_t n,
              bool tie_correct, Write&& write) {
  const RankSums ranked = rank_entries(entries, group_sizes, n);
  for (std::size_t k = 0; k < group_sizes.size(); ++k) {
    write(k, rank_sum_z(ranked.rank_sums[k], group_sizes[k], n, ranked.tie_sum, tie_correct));
  }
}

}  // namespace

Status validate(std::span<const std::uint32_t> labels, std::size_t n_cells, std::uint64_t n_groups,
                std::optional<std::uint32_t> reference) {
  if (labels.size() != n_cells) {
    return Error::shape(std::to_string(n_cells) + " group labels", std::to_string(labels.size()) + " group labels");
  }
  if (n_groups == 0) return Error::invalid_parameter("n_groups", "at least 1", "0");
  for (const std::uint32_t label : labels) {
    if (label >= n_groups) return Error::invalid_parameter("group_labels", "below n_groups", format::value_text(label));
  }
  if (reference && *reference >= n_groups) {
    return Error::invalid_parameter("reference", "below n_groups", format::value_text(*reference));
  }
  return {};
}

GeneColumns GeneColumns::from_csr(const sparse::CsrMatrix& matrix) {
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_genes = checked::alloc_size(matrix.n_cols(), 1);
  const std::size_t nnz = matrix.nnz();
  GeneColumns columns;
  columns.starts_.assign(checked::alloc_size(n_genes, 1) + 1, 0);
  // Chunks of rows count their columns separately, so that each can scatter without contention;
  // a chunk's count table costs n_genes words, so there are never many more than nnz / n_genes.
  const std::size_t wanted = 4 * parallel::thread_count();
  const std::size_t n_chunks = std::clamp<std::size_t>(n_genes == 0 ? 1 : nnz / n_genes, 1, wanted);
  const auto chunks = parallel::chunks(n_rows, std::max<std::size_t>(1, (n_rows + n_chunks - 1) / n_chunks));
  std::vector<std::vector<std::uint32_t>> next(chunks.size());
  const auto indptr = matrix.indptr();
  const auto indices = matrix.indices();
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    std::vector<std::uint32_t>& counts = next[c];
    counts.assign(n_genes, 0);
    for (std::size_t k = indptr[chunks[c].begin]; k < indptr[chunks[c].end]; ++k) counts[indices[k]] += 1;
  });
  // Turn the counts into each chunk's first free position in each column.
  std::uint32_t offset = 0;
  for (std::size_t j = 0; j < n_genes; ++j) {
    columns.starts_[j] = offset;
    for (auto& counts : next) {
      const std::uint32_t count = counts[j];
      counts[j] = offset;
      offset += count;
    }
  }
  columns.starts_[n_genes] = offset;
  columns.rows_ = memory::zeroed_vector<std::uint32_t>(nnz);
  columns.values_ = memory::zeroed_vector<float>(nnz);
  const auto values = matrix.values();
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    std::vector<std::uint32_t>& position = next[c];
    for (std::size_t row = chunks[c].begin; row < chunks[c].end; ++row) {
      for (std::size_t k = indptr[row]; k < indptr[row + 1]; ++k) {
        const std::uint32_t at = position[indices[k]]++;
        columns.rows_[at] = static_cast<std::uint32_t>(row);
        columns.values_[at] = values[k];
      }
    }
  });
  return columns;
}

Result<Comparison> rank_genes_groups_wilcoxon(sparse::CsrMatrix matrix, std::span<const std::uint32_t> labels,
                                              std::uint64_t n_groups, std::optional<std::uint32_t> reference,
                                              bool tie_correct) {
  const std::size_t n_cells = matrix.n_rows();
  TL_TRY(validate(labels, n_cells, n_groups, reference));
  const std::size_t groups = static_cast<std::size_t>(n_groups);
  const std::size_t n_genes = checked::alloc_size(matrix.n_cols(), 1);
  checked::alloc_size(groups, n_genes);  // the result's size must be possible before the work starts
  GeneColumns columns = GeneColumns::from_csr(matrix);
  { auto released = std::move(matrix).into_parts(); }  // the rows are no longer needed

  const std::vector<std::uint64_t> group_sizes = count_labels(labels, groups);
  std::vector<std::vector<double>> sums(groups, std::vector<double>(n_genes, 0.0));
  ZRows z(groups, std::vector<double>(n_genes, 0.0));
  auto accumulate_sums = [&](std::size_t j) {
    for_each_cell(columns.rows(j), columns.values(j),
                  [&](std::uint32_t cell, float value) { sums[labels[cell]][j] += static_cast<double>(value); });
  };

  if (!reference) {
    parallel::for_ranges(n_genes, kGenesPerTask, [&](std::size_t begin, std::size_t end) {
      std::vector<Entry> entries;
      for (std::size_t j = begin; j < end; ++j) {
        accumulate_sums(j);
        entries.clear();
        for_each_cell(columns.rows(j), columns.values(j), [&](std::uint32_t cell, float value) {
          if (value != 0.0f) entries.push_back(make_entry(value, labels[cell]));
        });
        z_scores(entries, group_sizes, n_cells, tie_correct, [&](std::size_t k, double score) { z[k][j] = score; });
      }
    });
  } else {
    parallel::for_ranges(n_genes, kGenesPerTask, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) accumulate_sums(j);
    });
    const std::uint32_t r = *reference;
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (g == r) continue;
      const std::vector<std::uint32_t> codes = reference_codes(labels, g, r);
      const std::uint64_t pair_sizes[2] = {group_sizes[g], group_sizes[r]};
      const std::uint64_t n = pair_sizes[0] + pair_sizes[1];
      parallel::for_ranges(n_genes, kGenesPerTask, [&](std::size_t begin, std::size_t end) {
        std::vector<Entry> entries;
        for (std::size_t j = begin; j < end; ++j) {
          entries.clear();
          for_each_cell(columns.rows(j), columns.values(j), [&](std::uint32_t cell, float value) {
            if (value != 0.0f && codes[cell] != kNoGroup) entries.push_back(make_entry(value, codes[cell]));
          });
          const RankSums ranked = rank_entries(entries, pair_sizes, n);
          z[g][j] = rank_sum_z(ranked.rank_sums[0], pair_sizes[0], n, ranked.tie_sum, tie_correct);
        }
      });
    }
  }
  columns = GeneColumns();
  GroupMeans means = GroupMeans::from_sums(std::move(sums), n_cells, group_sizes);
  return assemble(std::move(z), means, reference, n_genes);
}

Result<Comparison> rank_genes_groups_wilcoxon_dense(std::span<const float> data, std::uint64_t n_cells,
                                                    std::uint64_t n_genes, std::span<const std::uint32_t> labels,
                                                    std::uint64_t n_groups, std::optional<std::uint32_t> reference,
                                                    bool tie_correct) {
  TL_TRY(sparse::check_dense_length(data.size(), n_cells, n_genes));
  const std::size_t cells = static_cast<std::size_t>(n_cells);
  const std::size_t genes = static_cast<std::size_t>(n_genes);
  TL_TRY(validate(labels, cells, n_groups, reference));
  const std::size_t groups = static_cast<std::size_t>(n_groups);
  checked::alloc_size(groups, genes);

  const std::vector<std::uint64_t> group_sizes = count_labels(labels, groups);
  std::vector<std::vector<double>> sums(groups, std::vector<double>(genes, 0.0));
  ZRows z(groups, std::vector<double>(genes, 0.0));

  // Comparison tasks: one over all cells in rest mode, one per non-reference group otherwise.
  struct Task {
    std::vector<std::uint32_t> codes;
    std::vector<std::uint64_t> sizes;
    std::uint64_t n;
    std::optional<std::uint32_t> group;  // the tested group of a reference-mode task
  };
  std::vector<Task> tasks;
  if (!reference) {
    tasks.push_back({std::vector<std::uint32_t>(labels.begin(), labels.end()), group_sizes, cells, std::nullopt});
  } else {
    const std::uint32_t r = *reference;
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (g == r) continue;
      tasks.push_back({reference_codes(labels, g, r), {group_sizes[g], group_sizes[r]},
                       group_sizes[g] + group_sizes[r], g});
    }
  }

  if (cells > 0 && genes > 0) {
    std::vector<float> block(checked::alloc_size(kDenseBlock, cells), 0.0f);
    for (std::size_t first = 0; first < genes; first += kDenseBlock) {
      const std::size_t width = std::min(kDenseBlock, genes - first);
      // Cells in ranges: each range reads its rows' slices once and spreads them over the slots.
      parallel::for_ranges(cells, 2048, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const float* row = data.data() + i * genes + first;
          for (std::size_t k = 0; k < width; ++k) block[k * cells + i] = row[k];
        }
      });
      parallel::for_ranges(width, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          const float* slot = block.data() + k * cells;
          for (std::size_t i = 0; i < cells; ++i) sums[labels[i]][first + k] += static_cast<double>(slot[i]);
        }
      });
      for (const Task& task : tasks) {
        parallel::for_ranges(width, 1, [&](std::size_t begin, std::size_t end) {
          std::vector<Entry> entries;
          for (std::size_t k = begin; k < end; ++k) {
            const std::size_t j = first + k;
            const float* slot = block.data() + k * cells;
            entries.clear();
            for (std::size_t i = 0; i < cells; ++i) {
              if (slot[i] != 0.0f && task.codes[i] != kNoGroup) entries.push_back(make_entry(slot[i], task.codes[i]));
            }
            if (task.group) {
              const RankSums ranked = rank_entries(entries, task.sizes, task.n);
              z[*task.group][j] = rank_sum_z(ranked.rank_sums[0], task.sizes[0], task.n, ranked.tie_sum, tie_correct);
            } else {
              z_scores(entries, task.sizes, task.n, tie_correct, [&](std::size_t g, double score) { z[g][j] = score; });
            }
          }
        });
      }
    }
  }
  GroupMeans means = GroupMeans::from_sums(std::move(sums), cells, group_sizes);
  return assemble(std::move(z), means, reference, genes);
}

}  // namespace tessaloom_core::markers
