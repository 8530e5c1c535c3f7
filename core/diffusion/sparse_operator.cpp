/*
 * Checks the padded size of the transition matrix once, then multiplies it into dense blocks.
 * create finds the widest CSR row and takes ownership of the matrix only if n times that width
 * fits the slot limit. multiply builds each output row as the weighted sum of the block rows its
 * stored columns name, with chunks of 1024 rows running in parallel and each chunk writing only
 * its own rows.
 */
#include "core/diffusion/sparse_operator.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::diffusion {

namespace {

constexpr std::uint64_t kMaxSlotEntries = std::uint64_t{1} << 28;  // 2 GiB of 8-byte pads
constexpr std::size_t kRowChunk = 1024;
constexpr std::size_t kPrefetchAhead = 6;
constexpr std::size_t kFloatsPerLine = 16;  // 64-byte cache lines

}  // namespace

Result<SparseOperator> SparseOperator::create(sparse::CsrMatrix transitions) {
  const std::size_t n = transitions.n_rows();
  const auto indptr = transitions.indptr();
  std::uint64_t widest = 0;
  // For example, 1,000,000 cells whose widest row holds 300 entries give 3e8 padded entries, above
  // 2^28 = 268,435,456, so create refuses.
  for (std::size_t i = 0; i < n; ++i) widest = std::max<std::uint64_t>(widest, indptr[i + 1] - indptr[i]);
  const auto entries = checked::checked_mul<std::uint64_t>(n, widest);
  // An overflowing product leaves both empty and the error reports the largest 64-bit value; bytes
  // is tested first, so entries is only read when present.
  const auto bytes = entries ? checked::checked_mul<std::uint64_t>(*entries, 8) : std::nullopt;
  if (!bytes || *entries > kMaxSlotEntries) {
    return Error::invalid_parameter("graph", "sparse enough that n_cells * max_neighbours * 8 stays under 2 GiB",
                                    format::value_text(bytes ? *bytes : std::numeric_limits<std::uint64_t>::max()) +
                                        " bytes");
  }
  return SparseOperator(std::move(transitions));
}

void SparseOperator::multiply(const Array2<float>& block, Array2<float>& product) const {
  const std::size_t b = block.cols();
  const auto chunks = parallel::chunks(n(), kRowChunk);
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i) {
      const auto columns = transitions_.row_indices(i);
      const auto weights = transitions_.row_values(i);
      float* out = product.row(i).data();
      if (columns.empty()) {
        std::fill(out, out + b, 0.0f);
        continue;
      }
      const float* first = block.row(columns[0]).data();
      const float w0 = weights[0];
      // The first entry assigns rather than adds, so product needs no zeroing beforehand, but it
      // must already be n x b.
      for (std::size_t j = 0; j < b; ++j) out[j] = w0 * first[j];
      for (std::size_t s = 1; s < columns.size(); ++s) {
        // The gathered rows lie anywhere in the block: ask early for the one kPrefetchAhead entries
        // on, so that the latencies of the scattered reads overlap.
        if (s + kPrefetchAhead < columns.size()) {
          const float* ahead = block.row(columns[s + kPrefetchAhead]).data();
          // One prefetch per 16-float line: b = 40 asks for offsets 0, 16 and 32.
          for (std::size_t offset = 0; offset < b; offset += kFloatsPerLine) __builtin_prefetch(ahead + offset);
        }
        const float* source = block.row(columns[s]).data();
        const float w = weights[s];
        for (std::size_t j = 0; j < b; ++j) out[j] = out[j] + w * source[j];
      }
    }
  });
}

}  // namespace tessaloom_core::diffusion
