// The online softmax over S^T (keys as rows, queries as columns), for the
// transposed products of a float8 tile in registers: a query's 64 scores of a
// tile lie in one column, spread over the 32 rows of each of the warp group's
// four warps, so the column maxima are reduced across the lanes of a warp by
// shuffles and across the four warps through smem_column_part.
//
// Thread t of the warp group (w = t / 32, g = (t % 32) / 4, q = t % 4) holds
// s[4 j + 2 h + e]: key 16 w + g + 8 h, query column 8 j + 2 q + e; its 16
// columns are slots c = 2 j + e. A column's maximum and rescale factor are
// formed once, by thread `column` of the group, and read by the others.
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

// The scores into base 2 with their column's factor (a float16 query's one
// factor, or a bfloat16 query row's own with its 2^-e): the softmax then needs
// no per-column factor.
template <bool kPerColumn>
QUIRL_DEVICE void scale_scores(float (&s)[32], float scale_log2, const float *column_scale, int tidx) {
#pragma unroll
    for (int j = 0; j < ColumnSlots::kSlots / 2; ++j) {
        ColumnPair f{scale_log2, scale_log2};
        if constexpr (kPerColumn) {
            const ColumnPair q = *reinterpret_cast<const ColumnPair *>(&column_scale[ColumnSlots::column(tidx, 2 * j)]);
            f = ColumnPair{scale_log2 * q.x, scale_log2 * q.y};
        }
        s[4 * j] *= f.x;
        s[4 * j + 2] *= f.x;
        s[4 * j + 1] *= f.y;
        s[4 * j + 3] *= f.y;
    }
}

// One level of the warp's column maxima: m[0, 2 Half) holds the lane's
// current columns; the lane whose bit Lanes is set keeps the upper half, its
// partner (lane ^ Lanes) the lower, and each takes the maximum with what the
// other sent. Afterwards m[0, Half) holds the kept half.
template <int Half, int Lanes, int N>
QUIRL_DEVICE void reduce_half(float (&m)[N], int lane) {
    static_assert(2 * Half <= N, "the current columns lie in m");
    const bool upper = (lane & Lanes) != 0;
#pragma unroll
    for (int i = 0; i < Half; ++i) {
        const float keep = upper ? m[Half + i] : m[i];
        const float send = upper ? m[i] : m[Half + i];
        m[i] = fmaxf(keep, dev::shfl_xor(send, Lanes));
    }
}

template <class Kernel_traits, class SharedStorage>
struct ColumnSoftmax {
    static constexpr int kSlots = ColumnSlots::kSlots;
    static constexpr int kThreads = Kernel_traits::kNThreadsGroup;
    // The warp group's own barrier of the reduction over its warps (MlaBarrier::columns_reduced).
    int reduced_barrier;
    // The scores arrive in base-2 units (scale_scores). The running maxima, in
    // the same units, live in smem_column_max[n % 2] after tile n, one per
    // column, written by threads 0..63 of the group that scored the tile; the
    // partial sums in smem_column_sum, per thread rank (rank t of either group
    // holds the same columns), so that the next tile's scorer may be the other group.

    // The softmax of tile `n_block` (its first when IsFirstTile): probabilities
    // in place of the scores, P^T into smem_pt, the rescale factors into
    // scale_o and smem_scale, the partial sums into smem_column_sum.
    // `between` runs after the first level of the warp's reduction (the
    // caller's tile copy: its issue fills the shuffles' latency).
    template <bool IsFirstTile, class Between>
    QUIRL_DEVICE void update(SharedStorage &storage, float (&s)[32], int n_block, int tidx, float (&scale_o)[kSlots], Between &&between) {
        const int lane = tidx % 32, warp = tidx / 32;
        float m[kSlots];
#pragma unroll
        for (int c = 0; c < kSlots; ++c) m[c] = fmaxf(s[4 * (c / 2) + c % 2], s[4 * (c / 2) + 2 + c % 2]);
        // The warp's maxima over its 8 lanes g of each column, halving the
        // columns at each of the three levels: a lane keeps the half its g bit
        // names and sends the other (8 + 4 + 2 shuffles, not 3 x 16). Lane g
        // ends with column slots 2 g, 2 g + 1 (query columns 8 g + 2 q + e).
        reduce_half<8, 16>(m, lane);
        between();  // work of the caller's that fills the shuffles' latency
        reduce_half<4, 8>(m, lane);
        reduce_half<2, 4>(m, lane);
        float(&part)[4][64] = storage.smem_column_part[n_block & 1];
        *reinterpret_cast<ColumnPair *>(&part[warp][ColumnSlots::column(tidx, 2 * (lane / 4))]) = ColumnPair{m[0], m[1]};
        dev::named_barrier_sync(reduced_barrier, kThreads);
        // Threads 0..63 reduce column t over the warps, with tile n + 1's maximum
        // (its half, written in that tile), once for the group: the new maximum
        // and the rescale factor.
        if (tidx < Kernel_traits::kBlockM) {
            const int col = tidx;
            float mx = fmaxf(fmaxf(part[0][col], part[1][col]), fmaxf(part[2][col], part[3][col]));
            float factor = 0.0f;
            if (!IsFirstTile) {
                const float old = storage.smem_column_max[(n_block + 1) & 1][col];
                mx = fmaxf(mx, old);
                // Both maxima -inf (a column masked in consecutive tiles): its sum and
                // output are still zero, any finite factor keeps them so.
                factor = mx == -INFINITY ? 1.0f : exp2f_keep_subnormal(old - mx);
            }
            storage.smem_column_max[n_block & 1][col] = mx;
            storage.smem_scale[n_block & 1][col] = factor;
        }
        dev::named_barrier_sync(reduced_barrier, kThreads);
#pragma unroll
        for (int j = 0; j < kSlots / 2; ++j) {
            const int col = ColumnSlots::column(tidx, 2 * j);
            const ColumnPair mj = *reinterpret_cast<const ColumnPair *>(&storage.smem_column_max[n_block & 1][col]);
            const ColumnPair fj = *reinterpret_cast<const ColumnPair *>(&storage.smem_scale[n_block & 1][col]);
            scale_o[2 * j] = fj.x;
            scale_o[2 * j + 1] = fj.y;
            // A column without any key so far keeps exponents finite: p = 2^-inf = 0.
            m[2 * j] = mj.x == -INFINITY ? 0.0f : mj.x;
            m[2 * j + 1] = mj.y == -INFINITY ? 0.0f : mj.y;
        }
        float tile_sum[kSlots];
#pragma unroll
        for (int c = 0; c < kSlots; ++c) {
            float &p0 = s[4 * (c / 2) + c % 2];
            float &p1 = s[4 * (c / 2) + 2 + c % 2];
            p0 = exp2f_keep_subnormal(p0 - m[c]);
            p1 = exp2f_keep_subnormal(p1 - m[c]);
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
        // P^T: the thread's two keys of a column are adjacent key slots. Column
        // 8 j + 2 q + e has row % 8 = 2 q + e for every j, so each e has one
        // swizzled base and j adds 8 rows.
        const int slot = Fp8RegisterTile<Kernel_traits>::p_slot(ColumnSlots::key(tidx, 0));
#pragma unroll
        for (int e = 0; e < 2; ++e) {
            typename SharedStorage::Product *base = storage.smem_pt[n_block & 1] + SwizzledTile::offset(ColumnSlots::column(tidx, e), slot);
#pragma unroll
            for (int j = 0; j < kSlots / 2; ++j)
                *reinterpret_cast<uint32_t *>(base + 8 * j * SwizzledTile::kRowElems) =
                    pack_pair<typename SharedStorage::Product>(s[4 * j + e], s[4 * j + 2 + e]);
        }
    }

    // After the entry's last tile (last_tile): each query's maximum (divided by
    // scale_log2, from base 2 back to the units of q k) and full sum, into smem_max / smem_sum at the
    // thread rank and row half of the epilogue's row layout (the sum on the
    // row's first lane, zeros on the three others, which its quad sum adds).
    // Every thread of the warp group that scored the last tile (warp group 0
    // when has_tiles is false: no sums were stored).
    QUIRL_DEVICE void publish_rows(SharedStorage &storage, float scale_log2, bool has_tiles, int last_tile, int tidx) {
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
        // Both halves are free: the other group's last softmax was handed over
        // (its kPReady) before this group's last one, and this group's reads are its own.
        float(&sums)[4][64] = storage.smem_column_part[0];
        float(&maxima)[4][64] = storage.smem_column_part[1];
        if (lane / 4 == 0) {
#pragma unroll
            for (int c = 0; c < kSlots; ++c) {
                sums[warp][ColumnSlots::column(tidx, c)] = sum[c];
                const int col = ColumnSlots::column(tidx, c);
                // An entry without tiles has the maxima of no tile: 0, as its sums.
                if (warp == 0) maxima[0][col] = has_tiles ? storage.smem_column_max[last_tile & 1][col] / scale_log2 : 0.0f;
            }
        }
        dev::named_barrier_sync(reduced_barrier, kThreads);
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
