// Metal Shading Language sources of the three k-nearest-neighbour kernels, compiled at run time.
// The host replaces the placeholders (__NDIMS__, __K__, __NDP__, __CT__) with decimal numbers and
// renames the kernel function per specialisation before compiling.
//
// Each kernel follows the CPU engine's distance rule: squared distances of centred points, snapped
// to 0 below (d + 2) x 2^-23 x (s_i + s_j), the query excluded, candidates ordered by (squared
// distance, cell id) through `closer`, square roots taken of the k survivors only. F32_EPSILON is
// 2^-23 written exactly, so that the threshold equals the one the CPU engine forms.
#pragma once

#include <string_view>

namespace tessaloom_gpu::kernels::knn {

// One thread per query; candidates stream through threadgroup memory in tiles of T rows; the
// query and its top-k list live in registers.
inline constexpr std::string_view kTiledSource = R"knn_tiled(
#include <metal_stdlib>
using namespace metal;

#define NDIMS __NDIMS__
#define KK __K__

constant float F32_EPSILON = 1.1920928955078125e-07f;

static inline bool closer(float lhs_distance, uint lhs_cell, float rhs_distance, uint rhs_cell) {
    return lhs_distance < rhs_distance || (lhs_distance == rhs_distance && lhs_cell < rhs_cell);
}

kernel void knn_tiled(device const float* embedding [[buffer(0)]],
                      device uint* out_cells [[buffer(1)]],
                      device float* out_distances [[buffer(2)]],
                      constant uint& n_cells [[buffer(3)]],
                      constant uint& n_dims_unused [[buffer(4)]],
                      constant uint& k_unused [[buffer(5)]],
                      device const float* norm_sq [[buffer(6)]],
                      threadgroup float* candidates [[threadgroup(0)]],
                      threadgroup float* cand_norms [[threadgroup(1)]],
                      uint group [[threadgroup_position_in_grid]],
                      uint lane [[thread_position_in_threadgroup]],
                      uint tile [[threads_per_threadgroup]]) {
    const uint query = group * tile + lane;
    const bool active = query < n_cells;
    float point[NDIMS];
    for (uint dim = 0; dim < NDIMS; ++dim) {
        point[dim] = active ? embedding[query * NDIMS + dim] : 0.0f;
    }
    float best_distances[KK];
    uint best_cells[KK];
    for (uint slot = 0; slot < KK; ++slot) {
        best_distances[slot] = INFINITY;
        best_cells[slot] = 0xFFFFFFFFu;
    }
    float worst_distance = best_distances[KK - 1];
    uint worst_cell = best_cells[KK - 1];
    const float own_norm = active ? norm_sq[query] : 0.0f;
    const float scale = float(NDIMS + 2) * F32_EPSILON;

    for (uint base = 0; base < n_cells; base += tile) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        for (uint i = lane; i < tile * NDIMS; i += tile) {
            const uint row = base + i / NDIMS;
            candidates[i] = row < n_cells ? embedding[row * NDIMS + i % NDIMS] : 0.0f;
        }
        cand_norms[lane] = base + lane < n_cells ? norm_sq[base + lane] : 0.0f;
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (!active) {
            continue;
        }
        const uint count = min(tile, n_cells - base);
        for (uint c = 0; c < count; ++c) {
            const uint cell = base + c;
            float squared = 0.0f;
            for (uint dim = 0; dim < NDIMS; ++dim) {
                const float delta = point[dim] - candidates[c * NDIMS + dim];
                squared = fma(delta, delta, squared);
            }
            if (squared < scale * (own_norm + cand_norms[c])) {
                squared = 0.0f;
            }
            if (cell == query || !closer(squared, cell, worst_distance, worst_cell)) {
                continue;
            }
            uint slot = KK - 1;
            while (slot > 0 && closer(squared, cell, best_distances[slot - 1], best_cells[slot - 1])) {
                best_distances[slot] = best_distances[slot - 1];
                best_cells[slot] = best_cells[slot - 1];
                --slot;
            }
            best_distances[slot] = squared;
            best_cells[slot] = cell;
            worst_distance = best_distances[KK - 1];
            worst_cell = best_cells[KK - 1];
        }
    }
    if (!active) {
        return;
    }
    for (uint slot = 0; slot < KK; ++slot) {
        out_cells[query * KK + slot] = best_cells[slot];
        out_distances[query * KK + slot] = sqrt(best_distances[slot]);
    }
}
)knn_tiled";

// 64 queries per threadgroup, two SIMD groups of 32; dot products of each SIMD group's 32 queries
// with 32-candidate tiles by 8 x 8 SIMD-group matrix multiply-accumulate, squared distances by the
// norm expansion. Points are padded to NDP dimensions and n_pad rows with zeros.
inline constexpr std::string_view kSimdSource = R"knn_simd(
#include <metal_stdlib>
#include <metal_simdgroup_matrix>
using namespace metal;

#define NDP __NDP__
#define KK __K__
#define QT 64u
#define CT __CT__

constant float F32_EPSILON = 1.1920928955078125e-07f;

static inline bool closer(float lhs_distance, uint lhs_cell, float rhs_distance, uint rhs_cell) {
    return lhs_distance < rhs_distance || (lhs_distance == rhs_distance && lhs_cell < rhs_cell);
}

kernel void knn_simd(device const float* embedding [[buffer(0)]],
                     device uint* out_cells [[buffer(1)]],
                     device float* out_distances [[buffer(2)]],
                     constant uint& n_cells [[buffer(3)]],
                     constant uint& n_pad [[buffer(4)]],
                     constant uint& n_dims [[buffer(5)]],
                     device const float* norm_sq [[buffer(6)]],
                     threadgroup float* cand_t [[threadgroup(0)]],
                     threadgroup float* dots [[threadgroup(1)]],
                     threadgroup float* qtile [[threadgroup(2)]],
                     uint group [[threadgroup_position_in_grid]],
                     uint lane [[thread_position_in_threadgroup]],
                     uint sg [[simdgroup_index_in_threadgroup]]) {
    const uint qbase = group * QT;
    const uint query = qbase + lane;
    const bool active = query < n_cells;
    for (uint i = lane; i < QT * NDP; i += QT) {
        qtile[i] = embedding[qbase * NDP + i];
    }
    float best_distances[KK];
    uint best_cells[KK];
    for (uint slot = 0; slot < KK; ++slot) {
        best_distances[slot] = INFINITY;
        best_cells[slot] = 0xFFFFFFFFu;
    }
    float worst_distance = best_distances[KK - 1];
    uint worst_cell = best_cells[KK - 1];
    const float own_norm = norm_sq[query];
    const float scale = float(n_dims + 2) * F32_EPSILON;

    for (uint base = 0; base < n_cells; base += CT) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        // Candidates transposed, dimension-major, so their 8 x 8 blocks load without a transpose.
        for (uint i = lane; i < CT * NDP; i += QT) {
            const uint c = i / NDP;
            const uint dim = i % NDP;
            const uint row = base + c;
            cand_t[dim * CT + c] = row < n_pad ? embedding[row * NDP + dim] : 0.0f;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);

        for (uint cbase = 0; cbase < CT; cbase += 32) {
            simdgroup_float8x8 acc[4][4];
            for (uint qb = 0; qb < 4; ++qb) {
                for (uint cb = 0; cb < 4; ++cb) {
                    acc[qb][cb] = make_filled_simdgroup_matrix<float, 8, 8>(0.0f);
                }
            }
            for (uint kk = 0; kk < NDP; kk += 8) {
                simdgroup_float8x8 cand_block[4];
                for (uint cb = 0; cb < 4; ++cb) {
                    simdgroup_load(cand_block[cb], cand_t + kk * CT + cbase + cb * 8, CT);
                }
                for (uint qb = 0; qb < 4; ++qb) {
                    simdgroup_float8x8 query_block;
                    simdgroup_load(query_block, qtile + (sg * 32 + qb * 8) * NDP + kk, NDP);
                    for (uint cb = 0; cb < 4; ++cb) {
                        simdgroup_multiply_accumulate(acc[qb][cb], query_block, cand_block[cb], acc[qb][cb]);
                    }
                }
            }
            // Candidate-major, so that a SIMD group's 32 lanes read 32 consecutive words below.
            for (uint qb = 0; qb < 4; ++qb) {
                for (uint cb = 0; cb < 4; ++cb) {
                    simdgroup_store(acc[qb][cb], dots + (cbase + cb * 8) * QT + sg * 32 + qb * 8, QT,
                                    ulong2(0, 0), true);
                }
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (!active) {
            continue;
        }
        const uint count = min(CT, n_cells - base);
        for (uint c = 0; c < count; ++c) {
            const uint cell = base + c;
            const float norm_sum = own_norm + norm_sq[cell];
            float squared = fma(-2.0f, dots[c * QT + lane], norm_sum);
            if (squared < scale * norm_sum) {
                squared = 0.0f;
            }
            squared = max(squared, 0.0f);
            if (cell == query || !closer(squared, cell, worst_distance, worst_cell)) {
                continue;
            }
            uint slot = KK - 1;
            while (slot > 0 && closer(squared, cell, best_distances[slot - 1], best_cells[slot - 1])) {
                best_distances[slot] = best_distances[slot - 1];
                best_cells[slot] = best_cells[slot - 1];
                --slot;
            }
            best_distances[slot] = squared;
            best_cells[slot] = cell;
            worst_distance = best_distances[KK - 1];
            worst_cell = best_cells[KK - 1];
        }
    }
    if (!active) {
        return;
    }
    for (uint slot = 0; slot < KK; ++slot) {
        out_cells[query * KK + slot] = best_cells[slot];
        out_distances[query * KK + slot] = sqrt(best_distances[slot]);
    }
}
)knn_simd";

// One threadgroup per query, P lanes: each lane keeps a top-k list over its share of the
// candidates in threadgroup memory, and the lists are merged pairwise up a tree.
inline constexpr std::string_view kSelectSource = R"knn_select(
#include <metal_stdlib>
using namespace metal;

constant float F32_EPSILON = 1.1920928955078125e-07f;

static inline bool closer(float lhs_distance, uint lhs_cell, float rhs_distance, uint rhs_cell) {
    return lhs_distance < rhs_distance || (lhs_distance == rhs_distance && lhs_cell < rhs_cell);
}

// Puts (distance, cell) into an ascending list of k entries when it is closer than the last.
static inline void insert(threadgroup float* distances, threadgroup uint* cells, uint k, float distance, uint cell) {
    if (!closer(distance, cell, distances[k - 1], cells[k - 1])) {
        return;
    }
    uint slot = k - 1;
    while (slot > 0 && closer(distance, cell, distances[slot - 1], cells[slot - 1])) {
        distances[slot] = distances[slot - 1];
        cells[slot] = cells[slot - 1];
        --slot;
    }
    distances[slot] = distance;
    cells[slot] = cell;
}

kernel void knn_select(device const float* embedding [[buffer(0)]],
                       device uint* out_cells [[buffer(1)]],
                       device float* out_distances [[buffer(2)]],
                       constant uint& n_cells [[buffer(3)]],
                       constant uint& n_dims [[buffer(4)]],
                       constant uint& k [[buffer(5)]],
                       device const float* norm_sq [[buffer(6)]],
                       threadgroup float* list_distances [[threadgroup(0)]],
                       threadgroup uint* list_cells [[threadgroup(1)]],
                       uint query [[threadgroup_position_in_grid]],
                       uint lane [[thread_position_in_threadgroup]],
                       uint lane_count [[threads_per_threadgroup]]) {
    threadgroup float* own_distances = list_distances + lane * k;
    threadgroup uint* own_cells = list_cells + lane * k;
    for (uint slot = 0; slot < k; ++slot) {
        own_distances[slot] = INFINITY;
        own_cells[slot] = 0xFFFFFFFFu;
    }
    const float scale = float(n_dims + 2) * F32_EPSILON;
    const float own_norm = norm_sq[query];
    for (uint cell = lane; cell < n_cells; cell += lane_count) {
        if (cell == query) {
            continue;
        }
        float squared = 0.0f;
        for (uint dim = 0; dim < n_dims; ++dim) {
            const float delta = embedding[query * n_dims + dim] - embedding[cell * n_dims + dim];
            squared = fma(delta, delta, squared);
        }
        if (squared < scale * (own_norm + norm_sq[cell])) {
            squared = 0.0f;
        }
        insert(own_distances, own_cells, k, squared, cell);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    for (uint stride = lane_count / 2; stride > 0; stride /= 2) {
        if (lane < stride) {
            threadgroup const float* other_distances = list_distances + (lane + stride) * k;
            threadgroup const uint* other_cells = list_cells + (lane + stride) * k;
            // The other list ascends: once an entry cannot enter, no later one can.
            for (uint slot = 0; slot < k; ++slot) {
                if (!closer(other_distances[slot], other_cells[slot], own_distances[k - 1], own_cells[k - 1])) {
                    break;
                }
                insert(own_distances, own_cells, k, other_distances[slot], other_cells[slot]);
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    for (uint slot = lane; slot < k; slot += lane_count) {
        out_cells[query * k + slot] = list_cells[slot];
        out_distances[query * k + slot] = sqrt(list_distances[slot]);
    }
}
)knn_select";

}  // namespace tessaloom_gpu::kernels::knn
