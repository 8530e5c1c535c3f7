// Metal Shading Language source of the UMAP epoch kernel (Metal Shading Language 3.0), compiled at
// run time. One thread per edge: an edge that fires in this epoch pulls its tail towards its head at
// once, draws negative_sample_rate vertices from a SplitMix64 stream of (seed, epoch, edge) to push
// the head away from, and adds the head's whole motion at the end. Coordinates are read and updated
// with relaxed atomics, so no update is lost while threads run concurrently.
#pragma once

#include <string_view>

namespace tessaloom_gpu::kernels::umap_sgd {

// Worked firing rule: with a period of 2.5, epoch 5 gives now = 2 and before = floor(4 / 2.5) = 1,
// so the edge fires; epoch 4 gives 1 and 1, so it does not. A period that is zero, negative or NaN
// never fires. Coincident endpoints give a zero attraction coefficient, and each step is clipped
// to [-4, 4] before alpha scales it. Negative samples are only read, never written; a sample equal
// to the head or at zero distance is skipped. The random state depends only on the seed, epoch and
// edge, so each thread's draws do not depend on scheduling.
inline constexpr std::string_view kEpochSource = R"umap_sgd_epoch(
#include <metal_stdlib>
#include <metal_atomic>
using namespace metal;

#define MAX_EMBEDDING_DIM 16

struct EpochUniforms {
    float a;
    float b;
    float gamma;
    float alpha;
    uint dim;
    uint n_vertices;
    uint n_edges;
    uint negative_sample_rate;
    uint epoch;
    uint seed_lo;
    uint seed_hi;
    uint padding;
};

static inline float clip(float value) {
    return clamp(value, -4.0f, 4.0f);
}

// The SplitMix64 finaliser.
static inline ulong scramble(ulong z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ul;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBul;
    return z ^ (z >> 31);
}

static inline uint next_random(thread ulong& state) {
    state += 0x9E3779B97F4A7C15ul;
    return uint(scramble(state) >> 32);
}

kernel void umap_sgd_epoch(device atomic_float* embedding [[buffer(0)]],
                           device const uint* head [[buffer(1)]],
                           device const uint* tail [[buffer(2)]],
                           device const float* epochs_per_sample [[buffer(3)]],
                           constant EpochUniforms& uniforms [[buffer(4)]],
                           uint edge [[thread_position_in_grid]]) {
    if (edge >= uniforms.n_edges) {
        return;
    }
    const float schedule = epochs_per_sample[edge];
    if (!(schedule > 0.0f)) {
        return;
    }
    // The edge fires when (epoch - 1, epoch] holds a multiple of its period; never in epoch 0.
    const uint epoch = uniforms.epoch;
    const uint now = uint(floor(float(epoch) / schedule));
    const uint before = epoch == 0 ? 0u : uint(floor(float(epoch - 1) / schedule));
    if (now == before) {
        return;
    }

    const uint dim = uniforms.dim;
    const uint j = head[edge];
    const uint k = tail[edge];
    float current[MAX_EMBEDDING_DIM];
    float other[MAX_EMBEDDING_DIM];
    float accumulated[MAX_EMBEDDING_DIM];
    float dist_sq = 0.0f;
    for (uint d = 0; d < dim; ++d) {
        current[d] = atomic_load_explicit(&embedding[j * dim + d], memory_order_relaxed);
        other[d] = atomic_load_explicit(&embedding[k * dim + d], memory_order_relaxed);
        const float diff = current[d] - other[d];
        dist_sq += diff * diff;
    }
    float coefficient = 0.0f;
    if (dist_sq > 0.0f) {
        coefficient = (-2.0f * uniforms.a * uniforms.b * pow(dist_sq, uniforms.b - 1.0f)) /
                      (uniforms.a * pow(dist_sq, uniforms.b) + 1.0f);
    }
    for (uint d = 0; d < dim; ++d) {
        const float step = clip(coefficient * (current[d] - other[d])) * uniforms.alpha;
        accumulated[d] = step;
        current[d] += step;
        atomic_fetch_add_explicit(&embedding[k * dim + d], -step, memory_order_relaxed);
    }

    ulong state = scramble((ulong(uniforms.seed_hi) << 32) | ulong(uniforms.seed_lo)) ^
                  scramble((ulong(epoch) << 32) | ulong(edge));
    for (uint sample = 0; sample < uniforms.negative_sample_rate; ++sample) {
        const uint c = next_random(state) % uniforms.n_vertices;
        if (c == j) {
            continue;
        }
        float neg_sq = 0.0f;
        for (uint d = 0; d < dim; ++d) {
            other[d] = atomic_load_explicit(&embedding[c * dim + d], memory_order_relaxed);
            const float diff = current[d] - other[d];
            neg_sq += diff * diff;
        }
        if (!(neg_sq > 0.0f)) {
            continue;
        }
        const float repulsion = (2.0f * uniforms.gamma * uniforms.b) /
                                ((0.001f + neg_sq) * (uniforms.a * pow(neg_sq, uniforms.b) + 1.0f));
        for (uint d = 0; d < dim; ++d) {
            const float step = clip(repulsion * (current[d] - other[d])) * uniforms.alpha;
            accumulated[d] += step;
            current[d] += step;
        }
    }
    for (uint d = 0; d < dim; ++d) {
        atomic_fetch_add_explicit(&embedding[j * dim + d], accumulated[d], memory_order_relaxed);
    }
}
)umap_sgd_epoch";

}  // namespace tessaloom_gpu::kernels::umap_sgd
