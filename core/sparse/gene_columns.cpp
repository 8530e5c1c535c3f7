#include "core/sparse/gene_columns.hpp"

#include <algorithm>

#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::sparse {

GeneColumns GeneColumns::from_csr(const CsrMatrix& matrix) {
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
  columns.entries_ = memory::zeroed_vector<CellValue>(nnz);
  const auto values = matrix.values();
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    std::vector<std::uint32_t>& position = next[c];
    for (std::size_t row = chunks[c].begin; row < chunks[c].end; ++row) {
      for (std::size_t k = indptr[row]; k < indptr[row + 1]; ++k) {
        columns.entries_[position[indices[k]]++] = CellValue{static_cast<std::uint32_t>(row), values[k]};
      }
    }
  });
  return columns;
}

}  // namespace tessaloom_core::sparse
