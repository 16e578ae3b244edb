// Tile math of warp group 0 after S = Q K^T: masking, the online softmax in
// base 2, and the hand-off of P and the rescale factors to warp group 1.
//
// Thread t of the warp group owns rows r0 = 16 (t / 32) + (t % 32) / 4 and
// r1 = r0 + 8; register i of S lies in row r0 + 8 ((i >> 1) & 1), column
// 8 (i >> 2) + 2 (t % 4) + (i & 1).
#pragma once

#include <cmath>
#include <cstdint>

#include "quirl_mla/platform/device_platform.h"

namespace quirl {

QUIRL_DEVICE int s_col(int lane, int i) { return 8 * (i >> 2) + 2 * (lane % 4) + (i & 1); }
QUIRL_DEVICE int s_row_half(int i) { return (i >> 1) & 1; }

// Base-2 exponential that keeps subnormal results: one hardware exponential
// without flushing (ex2.approx.f32).
QUIRL_DEVICE float exp2f_keep_subnormal(float x) { return dev::ex2_approx(x); }

// Two probabilities or outputs as one register of two Elements, the lower column in the low half.
template <class Element>
QUIRL_DEVICE uint32_t pack_pair(float lo, float hi) {
    return dev::pack_rn<Element>(lo, hi);
}

// Columns of the tile at and beyond `limit` hold no key.
QUIRL_DEVICE void mask_key_length(float (&s)[32], int lane, int limit) {
#pragma unroll
    for (int i = 0; i < 32; ++i)
        if (s_col(lane, i) >= limit) s[i] = -INFINITY;
}

// Row r may see column c of tile n_block when c <= limit[r]: the new query
// positions are the last of the key sequence, so position s sees the keys up to
// seqlen_k - new_positions + s.
QUIRL_DEVICE void mask_causal(float (&s)[32], int lane, const int (&limit)[2]) {
#pragma unroll
    for (int i = 0; i < 32; ++i)
        if (s_col(lane, i) > limit[s_row_half(i)]) s[i] = -INFINITY;
}

// One level of a maximum tree: v[i] = max(v[i], v[i + Width]) for i < Width, then the next level.
template <int Width, int N>
QUIRL_DEVICE void max_tree_level(float (&v)[N]) {
#pragma unroll
    for (int i = 0; i < Width; ++i) v[i] = fmaxf(v[i], v[i + Width]);
    if constexpr (Width > 1) max_tree_level<Width / 2>(v);
}

// The largest of the thread's values of row half r, as a tree of pairwise
// maxima (depth 4 for 16 values instead of a chain of 15): the maximum is exact
// and ignores NaN operands, so any order gives the same value.
template <int N>
QUIRL_DEVICE float thread_row_max(const float (&s)[N], int r) {
    constexpr int kValues = N / 2;  // the thread's values of one row: pairs 4 j + 2 r, + 1
    static_assert(kValues > 0 && (kValues & (kValues - 1)) == 0, "a power of two per row");
    float v[kValues];
#pragma unroll
    for (int i = 0; i < kValues; ++i) v[i] = s[4 * (i / 2) + 2 * r + i % 2];
    max_tree_level<kValues / 2>(v);
    return v[0];
}

// Multiplies the output accumulators of row r0 by scale[0] and of row r1 by
// scale[1] (register 4 j + 2 r + h lies in row half r). Skipped when every
// factor of the warp is exactly 1, the row maxima having not changed: x * 1 is
// x bit for bit. The vote keeps the branch uniform across the warp.
template <int N>
QUIRL_DEVICE void rescale_output(float (&o)[N], const float (&scale)[2]) {
    if (dev::warp_all(scale[0] == 1.0f && scale[1] == 1.0f)) return;
#pragma unroll
    for (int j = 0; j < N / 4; ++j) {
        o[4 * j + 0] *= scale[0];
        o[4 * j + 1] *= scale[0];
        o[4 * j + 2] *= scale[1];
        o[4 * j + 3] *= scale[1];
    }
}

struct OnlineSoftmax {
    float row_max[2];
    float row_sum[2];

    // Turns the scores into probabilities in place and returns, per row, the
    // factor by which the old output and sums are rescaled.
    template <bool IsFirstTile>
    QUIRL_DEVICE void update(float (&s)[32], float scale_softmax_log2, float (&scale_o)[2]) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            float m = thread_row_max(s, r);
            if (!IsFirstTile) m = fmaxf(row_max[r], m);
            m = fmaxf(m, dev::shfl_xor(m, 2));
            m = fmaxf(m, dev::shfl_xor(m, 1));
            // A row without any key so far keeps exponents finite: p = 2^-inf = 0.
            const float m_scaled = m == -INFINITY ? 0.0f : m * scale_softmax_log2;
            if (IsFirstTile) {
                scale_o[r] = 0.0f;
            } else {
                // Both maxima -inf (a row masked in consecutive tiles): its sum and
                // output are still zero, any finite factor keeps them so.
                scale_o[r] = m == -INFINITY ? 1.0f : exp2f_keep_subnormal((row_max[r] - m) * scale_softmax_log2);
            }
            float sum = 0.0f;
#pragma unroll
            for (int j = 0; j < 8; ++j) {
#pragma unroll
                for (int h = 0; h < 2; ++h) {
                    float &v = s[4 * j + 2 * r + h];
                    v = exp2f_keep_subnormal(fmaf(v, scale_softmax_log2, -m_scaled));
                    if (IsFirstTile || j > 0 || h > 0) sum += v;
                    else sum = fmaf(scale_o[r], row_sum[r], v);
                }
            }
            row_sum[r] = sum;
            row_max[r] = m;
        }
    }
};

}  // namespace quirl
