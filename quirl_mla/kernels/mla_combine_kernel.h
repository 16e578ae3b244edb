// Merges the split rows of a sequence into its final output row and
// log-sum-exp: out = sum_s exp(L_s - L) O_s with L = log sum_s exp(L_s). One
// block of 128 threads per query row; thread t owns columns 4t .. 4t + 3.
#pragma once

#include <cmath>
#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_lse_merge.h"
#include "quirl_mla/kernels/mla_packed_queries.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
QUIRL_KERNEL void QUIRL_LAUNCH_BOUNDS(128, 4) quirl_fwd_splitkv_mla_combine_kernel(QUIRL_GRID_CONSTANT const Quirl_fwd_mla_params params) {
    constexpr int kNThreads = 128;
    constexpr int kColsPerThread = 4;
    constexpr int kLsePerLane = kMaxSplits / 32;
    static_assert(kNThreads * kColsPerThread == kHeadDimV, "128 threads of 4 columns cover the value head");
    static_assert(kMaxSplits % 32 == 0 && kMaxSplits <= MaxNumSmParts, "splits are held 32 per warp lane round");
    QUIRL_SHARED_ARRAY(ElementAccum, lse_scale, kMaxSplits);

    const int tidx = dev::thread_idx_x();
    const int row_in_batch = params.seqlen_q * params.h;
    const int block = dev::block_idx_x();
    const CombineRow target = combine_row(params, block);
    if (target.padding) {
        write_padding_row<Element, kColsPerThread>(params, target, tidx);
        return;
    }
    const int batch = target.batch, head = target.head, q = target.q;
    // A packed row outside its sequence's split rows comes from cu_seqlens_q out of order.
    QUIRL_DEVICE_CHECK_VALUES(q >= 0 && q < params.seqlen_q,
                              "cu_seqlens_q: packed row %d falls in sequence %d as its row %d, outside its %d split rows "
                              "(cu_seqlens_q not ascending from 0, or a sequence longer than max_seqlen_q?)",
                              target.out_row, batch, q, params.seqlen_q);
    const int row = head * params.seqlen_q + q;

    const int split_offset = params.num_splits_ptr[batch];
    const int split_end = params.num_splits_ptr[batch + 1];
    // The split rows read lie in the scratch, whose first dimension is batch_size + num_sm_parts.
    QUIRL_DEVICE_CHECK_VALUES(split_offset >= 0 && split_offset < split_end && split_end <= params.batch_size + params.num_sm_parts,
                              "num_splits: sequence %d has split rows [%d, %d), not a non-empty range inside the %d rows "
                              "of the split scratch",
                              batch, split_offset, split_end, params.batch_size + params.num_sm_parts);
    const int actual_num_splits = split_end - split_offset;
    QUIRL_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
    if (actual_num_splits == 1) return;  // written in final form by the attention kernel

    const int warp = dev::shfl_idx(tidx / 32, 0);
    if (warp == 0) {
        const int lane = tidx % 32;
        const ElementAccum *lse_accum = static_cast<const ElementAccum *>(params.softmax_lse_accum_ptr);
        ElementAccum lse[kLsePerLane];
#pragma unroll
        for (int j = 0; j < kLsePerLane; ++j) {
            const int s = lane + 32 * j;
            lse[j] = s < actual_num_splits ? lse_accum[(split_offset + s) * row_in_batch + row] : -INFINITY;
        }
        ElementAccum m = -INFINITY;
#pragma unroll
        for (int j = 0; j < kLsePerLane; ++j) m = fmaxf(m, lse[j]);
#pragma unroll
        for (int d = 16; d >= 1; d /= 2) m = fmaxf(m, dev::shfl_xor(m, d));
        if (m == -INFINITY) m = 0.0f;
        ElementAccum sum = 0.0f;
#pragma unroll
        for (int j = 0; j < kLsePerLane; ++j) sum += dev::expf_full(lse[j] - m);
#pragma unroll
        for (int d = 16; d >= 1; d /= 2) sum += dev::shfl_xor(sum, d);
        // Every split empty (lse -inf): no key, +inf. A NaN split lse (a NaN
        // score) makes the sum NaN, and the final lse and weights with it.
        const ElementAccum lse_final = merged_lse(m, sum);
        if (tidx == 0) static_cast<ElementAccum *>(params.softmax_lse_ptr)[final_lse_index(params, batch, head, target.out_row)] = lse_final;
#pragma unroll
        for (int j = 0; j < kLsePerLane; ++j) {
            const int s = lane + 32 * j;
            if (s < actual_num_splits) lse_scale[s] = dev::expf_full(lse[j] - lse_final);
        }
    }
    dev::syncthreads();

    struct alignas(16) Accum4 {
        ElementAccum v[kColsPerThread];
    };
    const ElementAccum *o_accum = static_cast<const ElementAccum *>(params.o_accum_ptr);
    ElementAccum acc[kColsPerThread] = {0.0f, 0.0f, 0.0f, 0.0f};
    auto accumulate = [&](const Accum4 &v, ElementAccum w) {
#pragma unroll
        for (int k = 0; k < kColsPerThread; ++k) acc[k] = fmaf(w, v.v[k], acc[k]);
    };
    auto split_row = [&](int s) {
        // 32-bit offsets: the scratch holds fewer than 2^31 elements.
        return reinterpret_cast<const Accum4 *>(o_accum + ((split_offset + s) * row_in_batch + row) * kHeadDimV + kColsPerThread * tidx);
    };
    int s = 0;
    // Four splits per round: their reads are issued together, their weights come in one 16-byte read.
    for (; s + 4 <= actual_num_splits; s += 4) {
        const Accum4 v0 = *split_row(s), v1 = *split_row(s + 1), v2 = *split_row(s + 2), v3 = *split_row(s + 3);
        const Accum4 w = *reinterpret_cast<const Accum4 *>(lse_scale + s);
        accumulate(v0, w.v[0]);
        accumulate(v1, w.v[1]);
        accumulate(v2, w.v[2]);
        accumulate(v3, w.v[3]);
    }
    for (; s < actual_num_splits; ++s) accumulate(*split_row(s), lse_scale[s]);

    static_assert(sizeof(Element) == 2 && kColsPerThread == 4, "four 16-bit outputs as two packed pairs");
    struct alignas(8) Out4 {
        uint32_t pairs[2];
    };
    const Out4 packed{{dev::pack_rn<Element>(acc[0], acc[1]), dev::pack_rn<Element>(acc[2], acc[3])}};
    Element *out = static_cast<Element *>(params.o_ptr) + index_t(batch) * params.o_batch_stride + index_t(head) * params.o_head_stride +
                   index_t(target.out_row) * params.o_row_stride + kColsPerThread * tidx;
    *reinterpret_cast<Out4 *>(out) = packed;
}

}  // namespace quirl
