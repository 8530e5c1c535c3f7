/*
 * Runs FFT t-SNE on the host side of an engine. tsne_fft_with validates the parameters, takes the
 * PCA layout and reorders the cells by z_order. It then finds neighbours with knn_approximate,
 * widened by expand_neighbours for large k, and builds the CSR affinities with
 * symmetric_affinities. Layout and affinities are moved into the engine the factory builds. Every
 * per-cell array after the permutation is indexed by z-order position, and only the final copy
 * maps back to input rows. tsne_fft is the same path with a factory that builds a CpuEngine.
 */
#include "core/tsne/fft_driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "core/base/checked.hpp"
#include "core/base/environment.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/base/total_order.hpp"
#include "core/nndescent/nndescent.hpp"
#include "core/tsne/cpu_engine.hpp"
#include "core/tsne/initial_layout.hpp"
#include "core/tsne/interpolation_grid.hpp"
#include "core/tsne/perplexity.hpp"

namespace tessaloom_core::tsne {

namespace {

// The neighbour count NN-descent is asked for; any wider k is reached through expand_neighbours.
constexpr std::size_t kSeedNeighbours = 15;
// Smallest row range one parallel task takes in the row loops below.
constexpr std::size_t kMinRowsPerTask = 256;

// Prints one profile line with the seconds elapsed since start; snprintf truncates to the 96-byte
// buffer if a stage name is long.
void report(const char* stage, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char line[96];
  std::snprintf(line, sizeof line, "tsne profile: %s %.2f s\n", stage, seconds);
  std::fputs(line, stderr);
}

// Moves bit b of the low 16 bits to bit 2b, leaving the odd bits free for the other axis; for
// example 5 (binary 101) becomes 17 (binary 10001). Higher bits of value are dropped.
std::uint64_t spread_bits(std::uint32_t value) {
  std::uint64_t out = 0;
  for (std::uint32_t bit = 0; bit < 16; ++bit) out |= static_cast<std::uint64_t>((value >> bit) & 1u) << (2 * bit);
  return out;
}

}  // namespace

// Each axis is quantised to 0..65535 over its own range, then x goes on the even bits and y on the
// odd bits, so sorting by the 32-bit code walks the cells along a Z curve.
std::vector<std::size_t> z_order(std::span<const float> layout, std::size_t n) {
  float lo_x = std::numeric_limits<float>::infinity(), lo_y = lo_x;
  float hi_x = -lo_x, hi_y = -lo_x;
  for (std::size_t i = 0; i < n; ++i) {
    lo_x = std::fmin(lo_x, layout[2 * i]);
    hi_x = std::fmax(hi_x, layout[2 * i]);
    lo_y = std::fmin(lo_y, layout[2 * i + 1]);
    hi_y = std::fmax(hi_y, layout[2 * i + 1]);
  }
  // The floor keeps the division finite when every cell has the same coordinate on an axis; every
  // cell then quantises to 0 on that axis.
  const float width_x = std::max(hi_x - lo_x, 1e-12f);
  const float width_y = std::max(hi_y - lo_y, 1e-12f);
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
  parallel::for_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // A cell at the axis minimum maps to 0 and one at the maximum to 65535.
      const auto qx = checked::saturating_cast<std::uint32_t>((layout[2 * i] - lo_x) / width_x * 65535.0f);
      const auto qy = checked::saturating_cast<std::uint32_t>((layout[2 * i + 1] - lo_y) / width_y * 65535.0f);
      keyed[i] = {spread_bits(qx) | (spread_bits(qy) << 1), i};
    }
  });
  // Pairs compare by code first, then by cell index, so cells with equal codes keep a fixed order
  // and the permutation does not depend on thread scheduling.
  parallel::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a < b; });
  std::vector<std::size_t> order(n);
  for (std::size_t j = 0; j < n; ++j) order[j] = keyed[j].second;
  return order;
}

// Candidates are the seed neighbours and each seed's own seed neighbours, at most seeds + seeds^2
// before duplicates go; with 15 seeds that is 240. The cell itself is skipped when met.
neighbors::KnnGraph expand_neighbours(ArrayView2<float> embedding, const neighbors::KnnGraph& graph, std::size_t k) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  const std::size_t seeds = graph.indices.cols();
  neighbors::KnnGraph out{Array2<std::uint32_t>(n, k), Array2<float>(n, k)};
  parallel::for_ranges(n, 64, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> candidates;
    std::vector<std::pair<float, std::uint32_t>> scored;
    for (std::size_t i = begin; i < end; ++i) {
      candidates.clear();
      for (std::size_t a = 0; a < seeds; ++a) {
        const std::uint32_t j = graph.indices(i, a);
        candidates.push_back(j);
        for (std::size_t b = 0; b < seeds; ++b) candidates.push_back(graph.indices(j, b));
      }
      // Sorting followed by unique leaves each candidate once, so each is scored once.
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      scored.clear();
      const float* own = embedding.data() + i * d;
      for (const std::uint32_t c : candidates) {
        if (c == i) continue;
        const float* other = embedding.data() + static_cast<std::size_t>(c) * d;
        float squared = 0.0f;
        for (std::size_t m = 0; m < d; ++m) {
          const float diff = own[m] - other[m];
          squared += diff * diff;
        }
        scored.emplace_back(squared, c);
      }
      // The total-order key gives a strict ranking even for NaN distances; equal distances go to
      // the lower cell index.
      std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        const auto ka = total_order_key(a.first), kb = total_order_key(b.first);
        return ka != kb ? ka < kb : a.second < b.second;
      });
      for (std::size_t c = 0; c < k; ++c) {
        // When fewer than k candidates exist, every position past the end reuses the last,
        // farthest one.
        const auto& [squared, cell] = scored[std::min(c, scored.size() - 1)];
        out.indices(i, c) = cell;
        out.distances(i, c) = std::sqrt(std::max(squared, 0.0f));
      }
    }
  });
  return out;
}

SparseAffinities symmetric_affinities(const neighbors::KnnGraph& graph, float perplexity) {
  const std::size_t n = graph.indices.rows();
  const std::size_t k = graph.indices.cols();
  // Each row's conditionals are calibrated in double precision toward entropy ln(perplexity), then
  // narrowed to float.
  const double target = std::log(static_cast<double>(perplexity));
  Array2<float> conditional(n, k);
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    std::vector<double> squared(k), probabilities(k);
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        const double distance = graph.distances(i, j);
        squared[j] = distance * distance;
      }
      calibrate_row<double>(squared, k, target, {0x1p-52, 0x1p-52}, probabilities);
      for (std::size_t j = 0; j < k; ++j) conditional(i, j) = static_cast<float>(probabilities[j]);
    }
  });

  // Both directions of every neighbour pair, row by row: row i holds its own k entries and one for
  // every cell that lists i, in the order of the listing cells (i's own at i). Chunks of listing
  // cells count and scatter on the pool, each into its own slots of every row, so the entries stand
  // as one pass over the cells would place them; a chunk's count table costs n words, so there are
  // never more chunks than k.
  const std::size_t n_chunks = std::clamp<std::size_t>(k, 1, parallel::thread_count());
  // Contiguous row ranges, one per chunk, so chunk order is row order.
  const auto chunks = parallel::chunks(n, (n + n_chunks - 1) / n_chunks);
  std::vector<std::vector<std::size_t>> next(chunks.size());
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    std::vector<std::size_t>& counts = next[c];
    // counts[r] becomes how many entries this chunk's rows put into row r: k for each of its own
    // rows, plus one each time one of its rows lists r.
    counts.assign(n, 0);
    for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i) {
      counts[i] += k;
      for (std::size_t j = 0; j < k; ++j) ++counts[graph.indices(i, j)];
    }
  });
  // Turn the counts into each chunk's first free position in each row.
  std::vector<std::size_t> starts(n + 1, 0);
  std::size_t offset = 0;
  // Within each row, chunks take consecutive slots in chunk order. For example, if row 4 gets 3
  // entries from chunk 0 and 2 from chunk 1 with offset at 100, chunk 0 writes 100..102, chunk 1
  // writes 103..104, and offset moves to 105.
  for (std::size_t r = 0; r < n; ++r) {
    starts[r] = offset;
    for (std::vector<std::size_t>& counts : next) {
      const std::size_t count = counts[r];
      counts[r] = offset;
      offset += count;
    }
  }
  starts[n] = offset;
  std::vector<std::pair<std::uint32_t, float>> entries(offset);
  // Each chunk writes only into the slots it counted, so no two chunks share a position. Each
  // listing adds (j, p_j|i) to row i and (i, p_j|i) to row j.
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    std::vector<std::size_t>& position = next[c];
    for (std::size_t i = chunks[c].begin; i < chunks[c].end; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        const std::uint32_t other = graph.indices(i, j);
        const float p = conditional(i, j);
        entries[position[i]++] = {other, p};
        entries[position[other]++] = {static_cast<std::uint32_t>(i), p};
      }
    }
  });
  // Frees the per-chunk position tables, n words each, before the row merges.
  next = {};

  // Each row sorted by column (stably, so repeated columns add in scatter order) and merged.
  const float scale = 0.5f / static_cast<float>(n);
  std::vector<std::size_t> merged_lengths(n);
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto first = entries.begin() + static_cast<std::ptrdiff_t>(starts[i]);
      auto last = entries.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]);
      std::stable_sort(first, last, [](const auto& a, const auto& b) { return a.first < b.first; });
      // Merged entries are compacted in place to the front of the row's own slot range, and
      // merged_lengths records how many remain.
      auto out = first;
      for (auto it = first; it != last; ++it) {
        if (out != first && std::prev(out)->first == it->first) {
          std::prev(out)->second += it->second * scale;
        } else {
          *out++ = {it->first, it->second * scale};
        }
      }
      merged_lengths[i] = static_cast<std::size_t>(out - first);
    }
  });

  SparseAffinities affinities;
  affinities.indptr.assign(n + 1, 0);
  // Prefix sums of the merged lengths give the CSR row offsets; the copy then takes each row's
  // compacted prefix.
  for (std::size_t i = 0; i < n; ++i) affinities.indptr[i + 1] = affinities.indptr[i] + merged_lengths[i];
  affinities.indices.resize(affinities.indptr[n]);
  affinities.values.resize(affinities.indptr[n]);
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t e = 0; e < merged_lengths[i]; ++e) {
        affinities.indices[affinities.indptr[i] + e] = entries[starts[i] + e].first;
        affinities.values[affinities.indptr[i] + e] = entries[starts[i] + e].second;
      }
    }
  });
  return affinities;
}

Result<Array2<float>> tsne_fft_with(ArrayView2<float> embedding, const TsneParams& params,
                                    const EngineFactory& factory) {
  // Clears the timing table first so the profile line covers only this run.
  reset_profile();
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  if (params.n_components != 2) {
    return Error::invalid_parameter("n_components", "2 for the FFT-accelerated method",
                                    format::value_text(params.n_components));
  }
  if (n < 2) return Error::invalid_parameter("n_cells", "at least 2", format::value_text(std::uint64_t{n}));
  const bool profiling = environment::profile() != nullptr;
  // k is three times the perplexity, at least 1 and at most n - 1; for example perplexity 30 gives
  // 90, cut to 49 when n = 50.
  std::size_t k = checked::saturating_cast<std::size_t>(std::floor(3.0f * params.perplexity));
  k = k == 0 ? 1 : std::min(k, n - 1);

  TL_TRY_ASSIGN(const Array2<float> initial, principal_component_initialisation(embedding, params));
  // From here on, position j stands for input cell order[j]; the embedding rows and the initial
  // layout are both copied in that order.
  const std::vector<std::size_t> order = z_order(initial.flat(), n);

  Array2<float> permuted(n, d);
  std::vector<float> layout(2 * n);
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      std::copy_n(embedding.data() + order[j] * d, d, permuted.data() + j * d);
      layout[2 * j] = initial(order[j], 0);
      layout[2 * j + 1] = initial(order[j], 1);
    }
  });

  auto start = Clock::now();
  nndescent::NnDescentParams search;
  search.seed = params.seed;
  TL_TRY_ASSIGN(neighbors::KnnGraph graph,
                nndescent::knn_approximate(permuted.view(), std::min(k, kSeedNeighbours), search));
  if (k > kSeedNeighbours) graph = expand_neighbours(permuted.view(), graph, k);
  if (profiling) report("neighbours", start);

  start = Clock::now();
  SparseAffinities affinities = symmetric_affinities(graph, params.perplexity);
  // Releases the graph before the engine is built; only the affinities are passed on.
  graph = {};
  if (profiling) report("affinities", start);

  start = Clock::now();
  TL_TRY_ASSIGN(std::unique_ptr<Engine> engine, factory(std::move(layout), std::move(affinities)));
  TL_TRY_ASSIGN(const std::vector<float> final_layout, optimise(*engine, params));
  // Destroys the engine before the timing report and the copy back, releasing what it holds.
  engine.reset();
  if (profiling) {
    report("optimisation", start);
    write_profile_line();
  }
  // Guards the copy below, which reads 2n values.
  if (final_layout.size() != 2 * n) return Error::shape(std::to_string(n) + " by 2", "a mismatch");

  Array2<float> result(n, 2);
  // Writing position j's coordinates to row order[j] undoes the permutation, so row i of the
  // result belongs to input row i.
  parallel::for_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      result(order[j], 0) = final_layout[2 * j];
      result(order[j], 1) = final_layout[2 * j + 1];
    }
  });
  return result;
}

Result<Array2<float>> tsne_fft(ArrayView2<float> embedding, const TsneParams& params) {
  const EngineFactory cpu_factory = [](std::vector<float> layout,
                                       SparseAffinities affinities) -> Result<std::unique_ptr<Engine>> {
    return std::unique_ptr<Engine>(std::make_unique<CpuEngine>(std::move(layout), std::move(affinities)));
  };
  return tsne_fft_with(embedding, params, cpu_factory);
}

}  // namespace tessaloom_core::tsne
