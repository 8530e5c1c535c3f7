// The streamed Wilcoxon test. Each push gathers, for every selected gene, the block's stored
// non-zero values with their cells' labels and appends them to that gene's list; finish ranks the
// lists exactly as the CSR test ranks a gene's column.
//
// A push is gathered in parallel without depending on the pool: rows are cut into a fixed number of
// consecutive chunks, each chunk counts its retained values per gene, prefix sums place every chunk's
// values of a gene after those of the chunks before it, and each gene's range of the staging buffer
// then holds its values in row order.
#include <algorithm>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/markers/wilcoxon.hpp"

namespace tessaloom_core::markers {

namespace {

// Calls f(position, value) for the selected genes of one CSR row, each gene once with the value its
// row stores last (as densify_rows reads a row that stores a gene twice). `seen` holds, per
// position, the stamp of the last row that visited it.
template <class F>
void for_each_selected(std::span<const std::uint32_t> indices, std::span<const float> values,
                       std::span<const std::uint32_t> slots, std::vector<std::uint64_t>& seen, std::uint64_t stamp,
                       F&& f) {
  for (std::size_t k = indices.size(); k-- > 0;) {
    const std::uint32_t position = slots[indices[k]];
    if (position == kNoGroup || seen[position] == stamp) continue;
    seen[position] = stamp;
    f(position, values[k]);
  }
}

}  // namespace

Result<StreamedWilcoxon> StreamedWilcoxon::create(std::span<const std::uint64_t> columns, std::uint64_t n_genes_total,
                                                  std::uint64_t n_groups) {
  if (n_groups == 0) return Error::invalid_parameter("n_groups", "at least 1", "0");
  for (const std::uint64_t column : columns) {
    if (column >= n_genes_total) {
      return Error::invalid_parameter("columns", "indices below the gene count", format::value_text(column));
    }
  }
  StreamedWilcoxon stream;
  stream.n_genes_total_ = n_genes_total;
  stream.slots_.assign(checked::alloc_size(n_genes_total, 1), kNoGroup);
  if (columns.size() >= kNoGroup) throw std::bad_alloc();
  std::uint32_t distinct = 0;
  stream.column_positions_.reserve(columns.size());
  for (const std::uint64_t column : columns) {
    std::uint32_t& slot = stream.slots_[static_cast<std::size_t>(column)];
    if (slot == kNoGroup) slot = distinct++;
    stream.column_positions_.push_back(slot);
  }
  const auto groups = static_cast<std::size_t>(n_groups);
  checked::alloc_size(groups, distinct);
  stream.entries_.resize(distinct);
  stream.group_sizes_.assign(groups, 0);
  stream.sums_.assign(groups, std::vector<double>(distinct, 0.0));
  return stream;
}

Status StreamedWilcoxon::push(const sparse::CsrMatrix& block, std::span<const std::uint32_t> labels) {
  const std::size_t rows = block.n_rows();
  if (labels.size() != rows) {
    return Error::shape("one label per row (" + std::to_string(rows) + ")", std::to_string(labels.size()) + " labels");
  }
  if (block.n_cols() != n_genes_total_) {
    return Error::shape(std::to_string(n_genes_total_) + " genes", std::to_string(block.n_cols()) + " columns");
  }
  const std::size_t n_groups = group_sizes_.size();
  for (const std::uint32_t label : labels) {
    if (label != kNoGroup && label >= n_groups) {
      return Error::invalid_parameter("labels", "below n_groups", format::value_text(label));
    }
  }
  const std::size_t positions = entries_.size();

  // Chunks: 2 x threads consecutive row ranges; each counts its retained values per position.
  const std::size_t wanted = 2 * parallel::thread_count();
  const auto chunks = parallel::chunks(rows, std::max<std::size_t>(1, (rows + wanted - 1) / wanted));
  std::vector<std::vector<std::size_t>> offsets(chunks.size());
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    std::vector<std::size_t>& counts = offsets[c];
    counts.assign(positions, 0);
    std::vector<std::uint64_t> seen(positions, 0);
    for (std::size_t row = chunks[c].begin; row < chunks[c].end; ++row) {
      if (labels[row] == kNoGroup) continue;
      for_each_selected(block.row_indices(row), block.row_values(row), slots_, seen, row + 1,
                        [&](std::uint32_t position, float value) {
                          if (value != 0.0f) counts[position] += 1;
                        });
    }
  });
  // Position-major staging: position p's values of chunk c follow those of chunks before c.
  std::vector<std::size_t> starts(positions + 1, 0);
  std::size_t total = 0;
  for (std::size_t p = 0; p < positions; ++p) {
    starts[p] = total;
    for (auto& counts : offsets) {
      const std::size_t count = counts[p];
      counts[p] = total;
      total += count;
    }
  }
  starts[positions] = total;
  // Room for every position's new values first, so that nothing below can fail half-way.
  for (std::size_t p = 0; p < positions; ++p) {
    const std::size_t needed = entries_[p].size() + (starts[p + 1] - starts[p]);
    if (needed > entries_[p].capacity()) entries_[p].reserve(std::max(needed, 2 * entries_[p].capacity()));
  }
  std::vector<Entry> staging(total);
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    std::vector<std::size_t>& next = offsets[c];
    std::vector<std::uint64_t> seen(positions, 0);
    for (std::size_t row = chunks[c].begin; row < chunks[c].end; ++row) {
      const std::uint32_t label = labels[row];
      if (label == kNoGroup) continue;
      for_each_selected(block.row_indices(row), block.row_values(row), slots_, seen, row + 1,
                        [&](std::uint32_t position, float value) {
                          if (value != 0.0f) staging[next[position]++] = make_entry(value, label);
                        });
    }
  });
  // Values are kept as packed entries; their sums need the float back, which the key encodes. Every
  // buffer is allocated before the first append: the loop below changes the stream and must not fail.
  const auto position_blocks = parallel::chunks(positions, 64);
  std::vector<double> sums_buffer(checked::alloc_size(position_blocks.size(), n_groups));
  parallel::for_each_index(position_blocks.size(), [&](std::size_t b) {
    const std::span<double> block_sums(sums_buffer.data() + b * n_groups, n_groups);
    for (std::size_t p = position_blocks[b].begin; p < position_blocks[b].end; ++p) {
      std::fill(block_sums.begin(), block_sums.end(), 0.0);
      const auto first = staging.begin() + static_cast<std::ptrdiff_t>(starts[p]);
      const auto last = staging.begin() + static_cast<std::ptrdiff_t>(starts[p + 1]);
      for (auto it = first; it != last; ++it) block_sums[entry_code(*it)] += static_cast<double>(entry_value(*it));
      entries_[p].insert(entries_[p].end(), first, last);
      for (std::size_t g = 0; g < n_groups; ++g) sums_[g][p] += block_sums[g];
    }
  });
  for (const std::uint32_t label : labels) {
    if (label == kNoGroup) continue;
    group_sizes_[label] += 1;
    n_cells_ += 1;
  }
  return {};
}

Result<Comparison> StreamedWilcoxon::finish(std::optional<std::uint32_t> reference, bool tie_correct) {
  const std::size_t n_groups = group_sizes_.size();
  if (reference && *reference >= n_groups) {
    return Error::invalid_parameter("reference", "below n_groups", format::value_text(*reference));
  }
  const std::size_t positions = entries_.size();
  const std::vector<std::uint64_t> group_sizes = group_sizes_;
  const std::uint64_t n_cells = n_cells_;
  std::vector<std::vector<double>> z(n_groups, std::vector<double>(positions, 0.0));
  parallel::for_ranges(positions, 4, [&](std::size_t begin, std::size_t end) {
    GeneRanker ranker(group_sizes, n_cells, reference, tie_correct);
    std::vector<Entry> copy;
    for (std::size_t p = begin; p < end; ++p) {
      if (!reference) {
        ranker.rank(entries_[p], z, p);
        continue;
      }
      // The stored order stays as it is; the ranking works on a copy.
      copy.assign(entries_[p].begin(), entries_[p].end());
      ranker.rank(copy, z, p);
    }
  });
  // Distinct positions back to the listed columns.
  const std::size_t n_columns = column_positions_.size();
  std::vector<std::vector<double>> z_rows(n_groups, std::vector<double>(n_columns));
  std::vector<std::vector<double>> sums(n_groups, std::vector<double>(n_columns));
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t i = 0; i < n_columns; ++i) {
      z_rows[g][i] = z[g][column_positions_[i]];
      sums[g][i] = sums_[g][column_positions_[i]];
    }
  }
  GroupMeans means = GroupMeans::from_sums(std::move(sums), n_cells, group_sizes);
  return assemble(std::move(z_rows), means, reference, n_columns);
}

}  // namespace tessaloom_core::markers
