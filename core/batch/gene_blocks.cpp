/*
 * Serves a sparse cells x genes matrix as dense row-major blocks of whole genes, and turns the
 * machine's physical memory into a budget for a dense result. ColumnBlocks::fill_block zeroes the
 * output and then scatters each gene's stored entries into its column. GeneBlocks::block and
 * block_tensor wrap fill_block into a host array or a device tensor. gene_blocks cuts the genes
 * into consecutive blocks of one width, and write_residuals stores a block's y - fitted into the
 * matching columns of the full result. result_budget_for and check_result_budget size the result
 * and refuse one that is too large.
 */
#include "core/batch/gene_blocks.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::batch {

namespace {

// The fallback budget when the machine's memory cannot be read: 2^31 elements, 8 GiB of floats.
constexpr std::uint64_t kFallbackBudget = std::uint64_t{1} << 31;

// Physical memory in bytes, or 0 when it cannot be read. On Linux sysconf gives the count and the
// size of the physical pages (there is no single "memory size" query as on other systems).
std::uint64_t physical_memory_bytes() {
  // sysconf returns -1 when a value cannot be read, so any non-positive count or size gives 0,
  // which result_budget_for maps to the fallback budget.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  // A byte count that overflows 64 bits saturates to the largest value rather than failing.
  return checked::checked_mul<std::uint64_t>(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size))
      .value_or(std::numeric_limits<std::uint64_t>::max());
}

std::string gib_text(double bytes) {
  char text[64];
  // Bytes to GiB (2^30) with one decimal; 8589934592 bytes gives "8.0".
  std::snprintf(text, sizeof text, "%.1f", bytes / 1073741824.0);
  return text;
}

}  // namespace

Array2<float> GeneBlocks::block(std::size_t start, std::size_t end) const {
  Array2<float> out(n_cells(), end - start);
  fill_block({start, end}, out.flat());
  return out;
}

ColumnBlocks ColumnBlocks::from_csr(const sparse::CsrMatrix& matrix) {
  return ColumnBlocks(sparse::GeneColumns::from_csr(matrix), matrix.n_rows());
}

void ColumnBlocks::fill_block(GeneBlock block, std::span<float> out) const {
  const std::size_t width = block.width();
  // Zeros first (rows in parallel), then each gene's column written by one task, in stored order.
  parallel::for_ranges(out.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
    // Only stored entries are written afterwards, so every element is zeroed first, whatever the
    // buffer held before.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin), out.begin() + static_cast<std::ptrdiff_t>(end), 0.0f);
  });
  // One gene per task: each gene writes only its own column of every row, so no two tasks write
  // the same element, and duplicate cells within a gene are written in stored order.
  parallel::for_ranges(width, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t column = begin; column < end; ++column) {
      const std::size_t gene = block.start + column;
      for (const sparse::GeneColumns::CellValue entry : columns_.gene(gene)) {
        // The cell index picks the row; the offset within the block is cell * width + column.
        out[static_cast<std::size_t>(entry.row) * width + column] = entry.value;
      }
    }
  });
}

Result<tensor::Tensor> block_tensor(const GeneBlocks& genes, GeneBlock block, const tensor::Device& device) {
  const tensor::Shape shape{genes.n_cells(), block.width()};
  if (device.is_cpu()) {
    // On the CPU the tensor's own storage is filled directly, with no intermediate Array2 to copy.
    return tensor::Tensor::generate(shape, device, [&](std::span<float> out) { genes.fill_block(block, out); });
  }
  Array2<float> dense = genes.block(block.start, block.end);
  return tensor::Tensor::from_vec(std::move(dense).into_vector(), shape, device);
}

void write_residuals(std::span<float> result, std::size_t n_genes, GeneBlock block, std::span<const float> y,
                     std::span<const float> fitted) {
  const std::size_t width = block.width();
  // The cell count is recovered from the block's size; a zero-width block gives no rows and avoids
  // dividing by zero.
  const std::size_t n_cells = width == 0 ? 0 : y.size() / width;
  parallel::for_ranges(n_cells, rows_per_task(width), [&](std::size_t begin, std::size_t end) {
    for (std::size_t cell = begin; cell < end; ++cell) {
      const float* y_row = y.data() + cell * width;
      const float* fitted_row = fitted.data() + cell * width;
      // Points at this cell's row of the full result, offset to the block's first gene.
      float* out = result.data() + cell * n_genes + block.start;
      for (std::size_t j = 0; j < width; ++j) out[j] = y_row[j] - fitted_row[j];
    }
  });
}

std::vector<GeneBlock> gene_blocks(std::size_t n_cells, std::size_t n_genes, std::size_t block_elements) {
  // Width is always at least 1, so the loop ends. With 1000 cells and E = 8388608, the width is
  // 8388, capped at n_genes. With more than E cells, single-gene blocks exceed E.
  const std::size_t width = n_cells <= block_elements ? std::min(block_elements / std::max<std::size_t>(n_cells, 1),
                                                                 std::max<std::size_t>(n_genes, 1))
                                                      : 1;
  std::vector<GeneBlock> blocks;
  for (std::size_t start = 0; start < n_genes; start += width) {
    blocks.push_back({start, std::min(n_genes, start + width)});
  }
  return blocks;
}

std::uint64_t result_budget_for(std::uint64_t memory_bytes) {
  if (memory_bytes == 0) return kFallbackBudget;
  // 60% of the memory in bytes, 4 bytes per element; in double precision and truncated.
  return checked::saturating_cast<std::uint64_t>(static_cast<double>(memory_bytes) * 0.6 * 0.25);
}

std::uint64_t result_budget() { return result_budget_for(physical_memory_bytes()); }

Status check_result_budget(std::uint64_t n_cells, std::uint64_t n_genes, std::uint64_t budget) {
  // An overflowing element count saturates, so it always exceeds any budget.
  const std::uint64_t elements =
      checked::checked_mul<std::uint64_t>(n_cells, n_genes).value_or(std::numeric_limits<std::uint64_t>::max());
  if (elements <= budget) return {};
  // Sizes are shown in bytes, 4 per element.
  return Error::shape("a dense result within " + gib_text(static_cast<double>(budget) * 4.0) + " GiB, " +
                          std::to_string(kResultMemoryPercent) + "% of this machine's memory",
                      std::to_string(n_cells) + " cells x " + std::to_string(n_genes) + " genes needs " +
                          gib_text(static_cast<double>(elements) * 4.0) + " GiB");
}

}  // namespace tessaloom_core::batch
