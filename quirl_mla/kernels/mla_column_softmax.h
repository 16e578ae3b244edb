// The online softmax over S^T (keys as rows, queries as columns), for the
// transposed products of a float8 tile in registers: a query's 64 scores of a
// tile lie in one column, spread over the 32 rows of each of the warp group's
// four warps, so the column maxima are reduced across the lanes of a warp by
// shuffles and across the four warps through smem_column_part.
//
// Thread t of the warp group (w = t / 32, g = (t % 32) / 4, q = t % 4) holds
// s[4 j + 2 h + e]: key 16 w + g + 8 h, query column 8 j + 2 q + e; its 16
// columns are slots c = 2 j + e. Every thread of the group computes the same
// maximum and rescale factor for a column.
#pragma once

#include <cmath>
#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_fp8_register_tile.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_softmax.h"

namespace quirl {

struct alignas(8) ColumnPair {
    float x, y;
};
struct alignas(16) ColumnQuad {
    float x, y, z, w;
};

struct ColumnSlots {
    static constexpr int kSlots = 16;
    QUIRL_DEVICE static int column(int tidx, int c) { return 8 * (c / 2) + 2 * (tidx % 4) + c % 2; }
    QUIRL_DEVICE static int key(int tidx, int h) { return 16 * (tidx / 32) + (tidx % 32) / 4 + 8 * h; }
};

// Keys at and beyond `limit` (tile positions) hold no key.
QUIRL_DEVICE void mask_keys_transposed(float (&s)[32], int tidx, int limit) {
#pragma unroll
    for (int i = 0; i < 32; ++i)
        if (ColumnSlots::key(tidx, (i >> 1) & 1) >= limit) s[i] = -INFINITY;
}

// Column c may see the keys at tile positions up to limit[c].
QUIRL_DEVICE void mask_causal_transposed(float (&s)[32], int tidx, const int (&limit)[ColumnSlots::kSlots]) {
#pragma unroll
    for (int i = 0; i < 32; ++i)
        if (ColumnSlots::key(tidx, (i >> 1) & 1) > limit[2 * (i >> 2) + (i & 1)]) s[i] = -INFINITY;
}

// Multiplies O^T's columns (o[32 i + 4 j + 2 h + e], column slot 2 j + e) by
// their factors; skipped when every factor of the warp is exactly 1.
QUIRL_DEVICE void rescale_output_columns(float (&o)[128], const float (&scale)[ColumnSlots::kSlots]) {
    bool ones = true;
#pragma unroll
    for (int c = 0; c < ColumnSlots::kSlots; ++c) ones = ones && scale[c] == 1.0f;
    if (dev::warp_all(ones)) return;
#pragma unroll
    for (int i = 0; i < 128; ++i) o[i] *= scale[2 * ((i % 32) >> 2) + (i & 1)];
}

template <class Kernel_traits, class SharedStorage>
struct ColumnSoftmax {
    static constexpr int kSlots = ColumnSlots::kSlots;
    static constexpr int kThreads = Kernel_traits::kNThreadsGroup;
    float col_max[kSlots];  // running maxima of the thread's columns, in units of the computed scores

    // The softmax of tile `n_block` (its first when IsFirstTile): probabilities
    // in place of the scores, P^T into smem_pt, the rescale factors into
    // scale_o and smem_scale, the partial sums into smem_column_sum.
    // col_scale[c] is column c's factor from the computed score to base 2.
    template <bool IsFirstTile>
    QUIRL_DEVICE void update(SharedStorage &storage, float (&s)[32], const float (&col_scale)[kSlots], int n_block, int tidx,
                             float (&scale_o)[kSlots]) {
        const int lane = tidx % 32, warp = tidx / 32;
        float m[kSlots];
#pragma unroll
        for (int c = 0; c < kSlots; ++c) m[c] = fmaxf(s[4 * (c / 2) + c % 2], s[4 * (c / 2) + 2 + c % 2]);
#pragma unroll
        for (int width = 4; width < 32; width *= 2)
#pragma unroll
            for (int c = 0; c < kSlots; ++c) m[c] = fmaxf(m[c], dev::shfl_xor(m[c], width));
        float(&part)[4][64] = storage.smem_column_part[n_block & 1];
        if (lane / 4 == 0) {
#pragma unroll
            for (int j = 0; j < kSlots / 2; ++j)
                *reinterpret_cast<ColumnPair *>(&part[warp][ColumnSlots::column(tidx, 2 * j)]) = ColumnPair{m[2 * j], m[2 * j + 1]};
        }
        dev::named_barrier_sync(MlaBarrier::kColumnsReduced, kThreads);
#pragma unroll
        for (int j = 0; j < kSlots / 2; ++j) {
#pragma unroll
            for (int w = 0; w < 4; ++w) {
                const ColumnPair v = *reinterpret_cast<const ColumnPair *>(&part[w][ColumnSlots::column(tidx, 2 * j)]);
                m[2 * j] = w == 0 && IsFirstTile ? v.x : fmaxf(w == 0 ? col_max[2 * j] : m[2 * j], v.x);
                m[2 * j + 1] = w == 0 && IsFirstTile ? v.y : fmaxf(w == 0 ? col_max[2 * j + 1] : m[2 * j + 1], v.y);
            }
        }
        float tile_sum[kSlots];
#pragma unroll
        for (int c = 0; c < kSlots; ++c) {
            // A column without any key so far keeps exponents finite: p = 2^-inf = 0.
            const float m_scaled = m[c] == -INFINITY ? 0.0f : m[c] * col_scale[c];
            if (IsFirstTile) scale_o[c] = 0.0f;
            else scale_o[c] = m[c] == -INFINITY ? 1.0f : exp2f_keep_subnormal((col_max[c] - m[c]) * col_scale[c]);
            col_max[c] = m[c];
            float &p0 = s[4 * (c / 2) + c % 2];
            float &p1 = s[4 * (c / 2) + 2 + c % 2];
            p0 = exp2f_keep_subnormal(fmaf(p0, col_scale[c], -m_scaled));
            p1 = exp2f_keep_subnormal(fmaf(p1, col_scale[c], -m_scaled));
            tile_sum[c] = p0 + p1;
        }
        // The partial sums, each thread's own four float4s.
#pragma unroll
        for (int v = 0; v < kSlots / 4; ++v) {
            ColumnQuad &sum = *reinterpret_cast<ColumnQuad *>(storage.smem_column_sum[v][tidx]);
            ColumnQuad next = ColumnQuad{tile_sum[4 * v], tile_sum[4 * v + 1], tile_sum[4 * v + 2], tile_sum[4 * v + 3]};
            if (!IsFirstTile) {
                const ColumnQuad old = sum;
                next.x = fmaf(scale_o[4 * v], old.x, next.x);
                next.y = fmaf(scale_o[4 * v + 1], old.y, next.y);
                next.z = fmaf(scale_o[4 * v + 2], old.z, next.z);
                next.w = fmaf(scale_o[4 * v + 3], old.w, next.w);
            }
            sum = next;
        }
        // P^T: the thread's two keys of a column are adjacent key slots.
        const int slot = Fp8RegisterTile<Kernel_traits>::p_slot(ColumnSlots::key(tidx, 0));
#pragma unroll
        for (int c = 0; c < kSlots; ++c) {
            const int col = ColumnSlots::column(tidx, c);
            *reinterpret_cast<uint32_t *>(&storage.smem_pt[SwizzledTile::offset(col, slot)]) =
                pack_pair<cutlass::half_t>(s[4 * (c / 2) + c % 2], s[4 * (c / 2) + 2 + c % 2]);
        }
        if (warp == 0 && lane / 4 == 0) {
#pragma unroll
            for (int j = 0; j < kSlots / 2; ++j)
                *reinterpret_cast<ColumnPair *>(&storage.smem_scale[ColumnSlots::column(tidx, 2 * j)]) =
                    ColumnPair{scale_o[2 * j], scale_o[2 * j + 1]};
        }
    }

    // After the entry's last tile: each query's maximum (times max_scale[c],
    // back to the scores' units) and full sum, into smem_max / smem_sum at the
    // thread rank and row half of the epilogue's row layout (the sum on the
    // row's first lane, zeros on the three others, which its quad sum adds).
    // Every thread of warp group 0; has_tiles false: no sums were stored.
    QUIRL_DEVICE void publish_rows(SharedStorage &storage, const float (&max_scale)[kSlots], bool has_tiles, int tidx) {
        const int lane = tidx % 32, warp = tidx / 32;
        float sum[kSlots];
#pragma unroll
        for (int v = 0; v < kSlots / 4; ++v) {
            const ColumnQuad part = has_tiles ? *reinterpret_cast<const ColumnQuad *>(storage.smem_column_sum[v][tidx]) : ColumnQuad{0, 0, 0, 0};
            sum[4 * v] = part.x;
            sum[4 * v + 1] = part.y;
            sum[4 * v + 2] = part.z;
            sum[4 * v + 3] = part.w;
        }
#pragma unroll
        for (int width = 4; width < 32; width *= 2)
#pragma unroll
            for (int c = 0; c < kSlots; ++c) sum[c] += dev::shfl_xor(sum[c], width);
        // Both halves are free: every thread of the group passed the last tile's kSoftmaxReady after its reads.
        float(&sums)[4][64] = storage.smem_column_part[0];
        float(&maxima)[4][64] = storage.smem_column_part[1];
        if (lane / 4 == 0) {
#pragma unroll
            for (int c = 0; c < kSlots; ++c) {
                sums[warp][ColumnSlots::column(tidx, c)] = sum[c];
                if (warp == 0) maxima[0][ColumnSlots::column(tidx, c)] = col_max[c] * max_scale[c];
            }
        }
        dev::named_barrier_sync(MlaBarrier::kColumnsReduced, kThreads);
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            const int row = 16 * warp + lane / 4 + 8 * r;
            const float total = ((sums[0][row] + sums[1][row]) + sums[2][row]) + sums[3][row];
            storage.smem_max[tidx][r] = maxima[0][row];
            storage.smem_sum[tidx][r] = lane % 4 == 0 ? total : 0.0f;
        }
    }
};

}  // namespace quirl
