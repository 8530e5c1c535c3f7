// The CSR and dense Wilcoxon drivers: which cells take part in each comparison and how a gene's
// values reach the ranking. In rest mode every cell takes part with its label as code; in reference
// mode group g's cells take code 0, the reference's cells code 1 and every other cell sits out.
// Each gene is ranked by exactly one task, so no result depends on the pool.
#include "core/markers/wilcoxon.hpp"

#include <algorithm>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/sparse/gene_columns.hpp"

namespace tessaloom_core::markers {

namespace {

// Genes per task of the parallel loops over genes.
constexpr std::size_t kGenesPerTask = 4;
// Genes per block of the dense test: the block buffer holds this many columns of the matrix.
constexpr std::size_t kDenseBlock = 64;

using Rows = std::vector<std::vector<double>>;
using sparse::GeneColumns;
using CellValue = GeneColumns::CellValue;

// Calls f(cell, value) for each cell of a column, a cell stored twice giving only its later value.
template <class F>
void for_each_cell(std::span<const CellValue> column, F&& f) {
  const std::size_t count = column.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && column[i + 1].row == column[i].row) continue;
    f(column[i].row, column[i].value);
  }
}

}  // namespace

Result<Comparison> rank_genes_groups_wilcoxon(sparse::CsrMatrix matrix, const GroupComparison& comparison) {
  const std::size_t n_cells = matrix.n_rows();
  TL_TRY(validate(comparison, n_cells));
  const std::span<const std::uint32_t> labels = comparison.labels;
  const std::optional<std::uint32_t> reference = comparison.reference;
  const bool tie_correct = comparison.tie_correct;
  const std::size_t groups = static_cast<std::size_t>(comparison.n_groups);
  const std::size_t n_genes = checked::alloc_size(matrix.n_cols(), 1);
  checked::alloc_size(groups, n_genes);  // the result's size must be possible before the work starts
  GeneColumns columns = GeneColumns::from_csr(matrix);
  { auto released = std::move(matrix).into_parts(); }  // the rows are no longer needed

  const std::vector<std::uint64_t> group_sizes = cells_per_group(comparison);
  Rows sums(groups, std::vector<double>(n_genes, 0.0));
  Rows z(groups, std::vector<double>(n_genes, 0.0));
  parallel::for_ranges(n_genes, kGenesPerTask, [&](std::size_t begin, std::size_t end) {
    GeneRanker ranker(group_sizes, n_cells, reference, tie_correct);
    std::vector<Entry> entries;
    for (std::size_t j = begin; j < end; ++j) {
      entries.clear();
      for_each_cell(columns.gene(j), [&](std::uint32_t cell, float value) {
        const std::uint32_t label = labels[cell];
        sums[label][j] += static_cast<double>(value);
        if (value != 0.0f) entries.push_back(make_entry(value, label));
      });
      ranker.rank(entries, z, j);
    }
  });
  columns = GeneColumns();
  GroupMeans means = GroupMeans::from_sums(std::move(sums), n_cells, group_sizes);
  return assemble(std::move(z), means, reference, n_genes);
}

Result<Comparison> rank_genes_groups_wilcoxon_dense(std::span<const float> data, std::uint64_t n_cells,
                                                    std::uint64_t n_genes, const GroupComparison& comparison) {
  TL_TRY(sparse::check_dense_length(data.size(), n_cells, n_genes));
  const std::size_t cells = static_cast<std::size_t>(n_cells);
  const std::size_t genes = static_cast<std::size_t>(n_genes);
  TL_TRY(validate(comparison, cells));
  const std::span<const std::uint32_t> labels = comparison.labels;
  const std::optional<std::uint32_t> reference = comparison.reference;
  const bool tie_correct = comparison.tie_correct;
  const std::size_t groups = static_cast<std::size_t>(comparison.n_groups);
  checked::alloc_size(groups, genes);

  const std::vector<std::uint64_t> group_sizes = cells_per_group(comparison);
  Rows sums(groups, std::vector<double>(genes, 0.0));
  Rows z(groups, std::vector<double>(genes, 0.0));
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
        GeneRanker ranker(group_sizes, cells, reference, tie_correct);
        std::vector<Entry> entries;
        for (std::size_t k = begin; k < end; ++k) {
          const std::size_t j = first + k;
          const float* slot = block.data() + k * cells;
          entries.clear();
          for (std::size_t i = 0; i < cells; ++i) {
            sums[labels[i]][j] += static_cast<double>(slot[i]);
            if (slot[i] != 0.0f) entries.push_back(make_entry(slot[i], labels[i]));
          }
          ranker.rank(entries, z, j);
        }
      });
    }
  }
  GroupMeans means = GroupMeans::from_sums(std::move(sums), cells, group_sizes);
  return assemble(std::move(z), means, reference, genes);
}

}  // namespace tessaloom_core::markers
