#include "core/tsne/exact.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/tsne/initial_layout.hpp"
#include "core/tsne/perplexity.hpp"

namespace tessaloom_core::tsne {

namespace {

constexpr std::size_t kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
// Blocks of kLanes pairs summed in 32-bit lanes before they join a row's 64-bit sums.
constexpr std::size_t kFlushBlocks = 32;
constexpr std::size_t kMinRowsPerTask = 16;
constexpr float kEpsilon = 0x1p-52f;

// The Student-t kernel of the layout's dimension count.
struct Kernel {
  bool cauchy;     // alpha = 1: num = 1 / (d + 1)
  float alpha;     // degrees of freedom
  float exponent;  // -(alpha + 1) / 2
  float factor;    // gradient factor 2 (alpha + 1) / alpha

  static Kernel for_dims(std::size_t dims) {
    const double alpha = static_cast<double>(std::max<std::size_t>(dims, 2) - 1);
    return {alpha == 1.0, static_cast<float>(alpha), static_cast<float>(-(alpha + 1.0) / 2.0),
            static_cast<float>(2.0 * (alpha + 1.0) / alpha)};
  }

  float operator()(float squared) const {
    return cauchy ? 1.0f / (squared + 1.0f) : std::pow(squared / alpha + 1.0f, exponent);
  }
  // Lanes travel by reference: passed by value they would change the calling convention between the
  // instruction sets the passes are compiled for.
  [[gnu::always_inline]] void of_lanes(const Lanes& squared, Lanes& out) const {
    if (cauchy) {
      out = 1.0f / (squared + 1.0f);
      return;
    }
    for (std::size_t l = 0; l < kLanes; ++l) out[l] = std::pow(squared[l] / alpha + 1.0f, exponent);
  }
};

[[gnu::always_inline]] inline void load(const float* values, Lanes& out) { std::memcpy(&out, values, sizeof(out)); }

[[gnu::always_inline]] inline double lane_sum(const Lanes& lanes) {
  double sum = 0.0;
  for (std::size_t l = 0; l < kLanes; ++l) sum += lanes[l];
  return sum;
}

// What one iteration's pass reads and writes. Per row i: z_share = sum_j num_ij (the j = i term, 1,
// included), attraction = sum_j x p_ij num_ij (y_i - y_j), repulsion = sum_j num_ij^2 (y_i - y_j).
struct Pass {
  std::size_t n;
  std::size_t dims;
  std::size_t padded;      // n rounded up to whole lane blocks
  const float* columns;    // dims x padded, the layout column by column, zero beyond n
  const float* layout;     // n x dims
  const float* joint;      // n x n
  float exaggeration;
  Kernel kernel;
  double* z_shares;        // n
  double* attraction;      // n x dims
  double* repulsion;       // n x dims
};

// The pairs of rows [begin, end). kDims is the dimension count, or 0 for any.
template <std::size_t kDims>
[[gnu::always_inline]] inline void pass_rows(const Pass& pass, std::size_t begin, std::size_t end, Lanes* lanes) {
  const std::size_t dims = kDims != 0 ? kDims : pass.dims;
  const std::size_t n = pass.n;
  const std::size_t full = n / kLanes;
  Lanes* attract_lanes = lanes;
  Lanes* repel_lanes = lanes + dims;
  for (std::size_t i = begin; i < end; ++i) {
    const float* own = pass.layout + i * dims;
    const float* p_row = pass.joint + i * n;
    double z_sum = 0.0;
    double* attraction = pass.attraction + i * dims;
    double* repulsion = pass.repulsion + i * dims;
    for (std::size_t c = 0; c < dims; ++c) attraction[c] = repulsion[c] = 0.0;
    Lanes z_lanes = {};
    for (std::size_t c = 0; c < dims; ++c) attract_lanes[c] = repel_lanes[c] = Lanes{};

    auto flush = [&] {
      z_sum += lane_sum(z_lanes);
      z_lanes = Lanes{};
      for (std::size_t c = 0; c < dims; ++c) {
        attraction[c] += lane_sum(attract_lanes[c]);
        repulsion[c] += lane_sum(repel_lanes[c]);
        attract_lanes[c] = repel_lanes[c] = Lanes{};
      }
    };
    // Pairs (i, j .. j + kLanes); `mask` zeroes the lanes beyond n.
    auto block = [&](std::size_t j, const Lanes& p, const Lanes* mask) {
      Lanes squared = {}, other;
      for (std::size_t c = 0; c < dims; ++c) {
        load(pass.columns + c * pass.padded + j, other);
        const Lanes diff = own[c] - other;
        squared += diff * diff;
      }
      Lanes num;
      pass.kernel.of_lanes(squared, num);
      if (mask != nullptr) num *= *mask;
      const Lanes attract = (p * pass.exaggeration) * num;
      const Lanes repel = num * num;
      z_lanes += num;
      for (std::size_t c = 0; c < dims; ++c) {
        load(pass.columns + c * pass.padded + j, other);
        const Lanes diff = own[c] - other;
        attract_lanes[c] += attract * diff;
        repel_lanes[c] += repel * diff;
      }
    };

    Lanes p;
    for (std::size_t b = 0; b < full; ++b) {
      load(p_row + b * kLanes, p);
      block(b * kLanes, p, nullptr);
      if ((b + 1) % kFlushBlocks == 0) flush();
    }
    if (const std::size_t rest = n - full * kLanes; rest != 0) {
      float tail[kLanes] = {};
      std::memcpy(tail, p_row + full * kLanes, rest * sizeof(float));
      Lanes mask = {};
      for (std::size_t l = 0; l < rest; ++l) mask[l] = 1.0f;
      load(tail, p);
      block(full * kLanes, p, &mask);
    }
    flush();
    pass.z_shares[i] = z_sum;
  }
}

// One instance per common dimension count, each compiled for several instruction sets; the lanes
// are element-wise and summed in a fixed order, so every instruction set gives the same bits.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void pass_rows_1(const Pass& pass, std::size_t begin, std::size_t end, Lanes* lanes) {
  pass_rows<1>(pass, begin, end, lanes);
}
[[gnu::target_clones("avx512f", "avx2", "default")]]
void pass_rows_2(const Pass& pass, std::size_t begin, std::size_t end, Lanes* lanes) {
  pass_rows<2>(pass, begin, end, lanes);
}
[[gnu::target_clones("avx512f", "avx2", "default")]]
void pass_rows_3(const Pass& pass, std::size_t begin, std::size_t end, Lanes* lanes) {
  pass_rows<3>(pass, begin, end, lanes);
}
void pass_rows_any(const Pass& pass, std::size_t begin, std::size_t end, Lanes* lanes) {
  pass_rows<0>(pass, begin, end, lanes);
}

// Lanes as an element type that keeps its alignment in containers (a vector of the bare vector
// type would drop it).
struct alignas(sizeof(Lanes)) LaneSlot {
  Lanes lanes;
};

void run_pass(const Pass& pass) {
  parallel::for_ranges(pass.n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    std::vector<LaneSlot> slots(2 * pass.dims);
    Lanes* lanes = &slots.front().lanes;
    switch (pass.dims) {
      case 1: pass_rows_1(pass, begin, end, lanes); break;
      case 2: pass_rows_2(pass, begin, end, lanes); break;
      case 3: pass_rows_3(pass, begin, end, lanes); break;
      default: pass_rows_any(pass, begin, end, lanes); break;
    }
  });
}

// KL(P' || Q) with P' = x P and Q = max(num / Z, eps), each term in 32 bits, rows summed in 64 bits
// and added in row order; entries with P' <= 0 add nothing.
double kl_divergence(const Pass& pass, double z) {
  const std::size_t n = pass.n;
  const std::size_t dims = pass.dims;
  const float z32 = static_cast<float>(z);
  std::vector<double> rows(n);
  parallel::for_ranges(n, kMinRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* own = pass.layout + i * dims;
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const float p = pass.joint[i * n + j] * pass.exaggeration;
        if (!(p > 0.0f) || j == i) continue;
        const float* other = pass.layout + j * dims;
        float squared = 0.0f;
        for (std::size_t c = 0; c < dims; ++c) {
          const float diff = own[c] - other[c];
          squared += diff * diff;
        }
        const float q = std::max(pass.kernel(squared) / z32, kEpsilon);
        sum += p * std::log(std::max(p, kEpsilon) / q);
      }
      rows[i] = sum;
    }
  });
  double total = 0.0;
  for (double row : rows) total += row;
  return static_cast<float>(total);
}

}  // namespace

ExactEngine::ExactEngine(std::vector<float> layout, std::size_t dims, std::vector<float> joint)
    : n_(dims == 0 ? 0 : layout.size() / dims),
      dims_(dims),
      layout_(std::move(layout)),
      update_(layout_.size(), 0.0f),
      gains_(layout_.size(), 1.0f),
      joint_(std::move(joint)) {}

std::vector<float> ExactEngine::gradient(float exaggeration, std::optional<double>* kl) {
  const std::size_t padded = (n_ + kLanes - 1) / kLanes * kLanes;
  std::vector<float> columns(checked::alloc_size(dims_, padded), 0.0f);
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t c = 0; c < dims_; ++c) columns[c * padded + i] = layout_[i * dims_ + c];
  }
  std::vector<double> z_shares(n_);
  std::vector<double> attraction(layout_.size());
  std::vector<double> repulsion(layout_.size());
  const Pass pass{n_,
                  dims_,
                  padded,
                  columns.data(),
                  layout_.data(),
                  joint_.data(),
                  exaggeration,
                  Kernel::for_dims(dims_),
                  z_shares.data(),
                  attraction.data(),
                  repulsion.data()};
  run_pass(pass);

  // Z counts every pair i != j; each row's share held its own term, exactly 1.
  double z = 0.0;
  for (double share : z_shares) z += share;
  z -= static_cast<double>(n_);
  if (kl != nullptr) *kl = kl_divergence(pass, z);

  // (x p - num / Z) num = x p num - num^2 / Z. The floor eps of q only matters for pairs with
  // num < eps Z, whose terms lie far below a float's resolution of the gradient.
  std::vector<float> gradient(layout_.size());
  const double factor = pass.kernel.factor;
  for (std::size_t k = 0; k < gradient.size(); ++k) {
    gradient[k] = static_cast<float>(factor * (attraction[k] - repulsion[k] / z));
  }
  return gradient;
}

std::optional<StepResult> ExactEngine::step(const StepRequest& request) {
  if (request.start == StepStart::Reset) {
    std::fill(update_.begin(), update_.end(), 0.0f);
    std::fill(gains_.begin(), gains_.end(), 1.0f);
  }
  StepResult result;
  const std::vector<float> grad =
      gradient(request.exaggeration, request.kl == KlReport::Compute ? &result.kl : nullptr);

  const std::optional<double> norm =
      update_layout(layout_, update_, gains_, grad, request.momentum, request.learning_rate);
  if (!norm) return std::nullopt;
  result.squared_norm = *norm;
  return result;
}

Result<Array2<float>> tsne_exact(ArrayView2<float> embedding, const TsneParams& params) {
  const std::size_t n = embedding.rows();
  const std::size_t dims = static_cast<std::size_t>(params.n_components);
  // The initial layout first: it refuses what PCA refuses before the n x n work starts.
  TL_TRY_ASSIGN(Array2<float> initial, principal_component_initialisation(embedding, params));
  if (params.n_iterations == 0) return initial;  // the affinities would go unused
  std::vector<float> joint = conditional_affinities(embedding, params.perplexity);
  joint_probabilities(joint, n);

  ExactEngine engine(std::move(initial).into_vector(), dims, std::move(joint));
  TL_TRY_ASSIGN(std::vector<float> layout, optimise(engine, params));
  if (layout.size() != n * dims) {
    return Error::shape(std::to_string(n) + " by " + std::to_string(dims), "a mismatch");
  }
  return Array2<float>(std::move(layout), n, dims);
}

}  // namespace tessaloom_core::tsne
