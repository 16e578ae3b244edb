// The tile loop of a float8 cache read into the products' registers
// (Kernel_traits::kCacheInRegisters): the transposed products S^T = K Q^T and
// O^T += V^T P^T take the key tile from its byte stage as their register
// operand (Fp8RegisterTile, per-tensor; BlockScaledRegisterTile, block-scaled:
// the hooks marked "block-scaled" below), so no converted tile exists.
//
// Warp group 0 computes S^T, the column softmax (ColumnSoftmax) and O^T of
// value channels 0..255; warp group 1 copies the key tiles (three byte stages,
// two tiles in flight) and computes O^T of channels 256..511. Both stage the
// query tile in the products' type at the entry head (QueryStaging). Warp group 0 runs a
// tile ahead, so that S^T(n - 1) and its softmax share the tensor pipe with
// warp group 1's P V(n):
//
//   WG0: P V(n) | kFp8TileLanded(n - 1) | S^T(n - 1) | kValuesGo | softmax(n - 1), P^T | kSoftmaxReady(n - 1)
//   WG1: wait_group 1, kFp8TileLanded(n - 1) | kValuesGo | rescale, P V(n) | kSoftmaxReady(n - 1) | copy tile n - 3
//
// Warp group 1's P V(n) waits for S^T(n - 1) so that it fills the tensor pipe
// during the softmax, which has no tensor work, rather than sharing it with
// warp group 0's P V(n) and S^T(n - 1).
//
// The protocol table is beside SharedStorageMLAFp8Registers. This file is
// included by mla_attention_kernel.h after the entry records it uses.
#pragma once

#include <cmath>
#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_column_softmax.h"
#include "quirl_mla/kernels/mla_epilogue.h"
#include "quirl_mla/kernels/mla_fp8_blockwise_registers.h"
#include "quirl_mla/kernels/mla_fp8_register_tile.h"
#include "quirl_mla/kernels/mla_fp8_tile.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_query_staging.h"
#include "quirl_mla/kernels/mla_transposed_mma.h"

namespace quirl {

// O^T (this thread's o[32 i + 4 j + 2 h + e], channel first_channel +
// 8 (8 w + g) + 2 i + h, query 8 j + 2 q + e) into the row layout the epilogue
// takes (o[4 J + 2 r + e]: query 16 w + g + 8 r, channel first_channel + 8 J +
// 2 q + e), through smem_o. All 256 threads; the caller has synchronised the
// block after the loop, and the epilogue synchronises before it writes smem_o.
template <class Kernel_traits, class SharedStorage>
QUIRL_DEVICE void transpose_output(SharedStorage &storage, float (&o)[128], int first_channel, int tidx) {
    struct alignas(16) Quad {
        float v[4];
    };
    struct alignas(8) Pair {
        float v[2];
    };
    const int w = tidx / 32, g = (tidx % 32) / 4, q = tidx % 4;
    const int channel = first_channel + 8 * (8 * w + g);  // 8 channels: one 32-byte chunk of a row
    // Queries 8 j + 2 q + e share row % 8 = 2 q + e: one swizzled base per e, j adds 8 rows.
#pragma unroll
    for (int e = 0; e < 2; ++e) {
        float *base = storage.smem_o + SwizzledTile::offset(ColumnSlots::column(tidx, e), channel);
#pragma unroll
        for (int j = 0; j < ColumnSlots::kSlots / 2; ++j) {
            float *dst = base + 8 * j * SwizzledTile::kRowElems;
            *reinterpret_cast<Quad *>(dst) = Quad{{o[4 * j + e], o[4 * j + 2 + e], o[32 + 4 * j + e], o[32 + 4 * j + 2 + e]}};
            *reinterpret_cast<Quad *>(dst + 4) = Quad{{o[64 + 4 * j + e], o[64 + 4 * j + 2 + e], o[96 + 4 * j + e], o[96 + 4 * j + 2 + e]}};
        }
    }
    dev::syncthreads();
    // Rows 16 w + g (+ 8) share row % 8 = g: the chunk of column block position J % 8 is (J % 8) ^ g.
    const float *row_base = storage.smem_o + (first_channel / 64) * SwizzledTile::kBlockElems + (16 * w + g) * SwizzledTile::kRowElems + 2 * q;
#pragma unroll
    for (int J = 0; J < 32; ++J)
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            const float *src = row_base + (J / 8) * SwizzledTile::kBlockElems + 8 * r * SwizzledTile::kRowElems +
                               SwizzledTile::chunk_offset(J % 8, g);
            const Pair v = *reinterpret_cast<const Pair *>(src);
            o[4 * J + 2 * r] = v.v[0];
            o[4 * J + 2 * r + 1] = v.v[1];
        }
}

template <class Kernel_traits, bool Is_causal, class SharedStorage>
QUIRL_DEVICE void fp8_register_entry(const Quirl_fwd_mla_params &params, SharedStorage &storage, const ScheduleRowHead &sched,
                                     const BatchEntry &e, int m_block, int head, int warp_group,
                                     EntryPrefetch<KeyPages<Kernel_traits>> &prefetch, float (&o)[128], float (&row_max)[2],
                                     float (&row_sum)[2]) {
    static_assert(Kernel_traits::kCacheInRegisters, "a dense per-tensor or block-scaled float8 cache");
    using Element = typename Kernel_traits::Element;
    using index_t = typename Kernel_traits::index_t;
    using Product = typename Kernel_traits::RegisterProduct;
    // Block-scaled: the stage's copy step and fragments carry the scales.
    constexpr bool kBlockScaled = Kernel_traits::kCacheBlockScaled;
    using Fp8 = std::conditional_t<kBlockScaled, BlockScaledRegisterSteps<Kernel_traits>, Fp8TileSteps<Kernel_traits>>;
    using Tile = std::conditional_t<kBlockScaled, BlockScaledRegisterTile<Kernel_traits>, Fp8RegisterTile<Kernel_traits>>;
    using Staging = QueryStaging<Kernel_traits, Product>;
    using Pages = KeyPages<Kernel_traits>;
    using Mma = TransposedMma<Kernel_traits, Tile, Product>;
    using Softmax = ColumnSoftmax<Kernel_traits, SharedStorage>;
    constexpr int kBlockM = Kernel_traits::kBlockM, kBlockN = Kernel_traits::kBlockN;
    constexpr int kStages = SharedStorage::kByteStages;
    constexpr int kAhead = kStages - 1;  // tiles in flight beyond the current one
    constexpr int kThreads = Kernel_traits::kNThreads;
    constexpr int kSlots = ColumnSlots::kSlots;
    const int tidx = dev::thread_idx_x() % Kernel_traits::kNThreadsGroup;
    const int first_channel = warp_group * Kernel_traits::kHeadDimVGroup;
    const uint8_t *k_base = static_cast<const uint8_t *>(params.k_ptr) + index_t(head / params.h_ratio) * params.k_head_stride;
    const bool has_tiles = e.n_block_max > e.n_block_min;
    using Rows = decltype(std::declval<const Pages &>().rows(k_base, params, 0));
    const int n_first = e.n_block_max - 1, n_second = e.n_block_max - 2;
    auto lookup_below = [&](int n_block) {
        return n_block >= e.n_block_min ? Pages::lookup(params, e.batch, n_block, e.seqlen_k, tidx) : Pages{};
    };

    // The entry head: warp group 1 issues the first three tiles' copies (one
    // commit group each, empty when the entry has fewer), then both groups
    // stage the query tile while they land.
    Pages ahead{}, further{};
    if (warp_group == 1) {
        if (has_tiles) {
            const Pages first = prefetch.valid ? prefetch.first_pages : Pages::lookup(params, e.batch, n_first, e.seqlen_k, tidx);
            const Pages second = lookup_below(n_second);
            Fp8::template copy<true>(storage.smem_k8[n_first % kStages], first.rows(k_base, params, n_first),
                                     e.seqlen_k - kBlockN * n_first, tidx);
            dev::cp_async_commit();
            if (n_second >= e.n_block_min)
                Fp8::template copy<false>(storage.smem_k8[n_second % kStages], second.rows(k_base, params, n_second), kBlockN, tidx);
            dev::cp_async_commit();
            const int n_third = n_first - 2;
            const Pages third = lookup_below(n_third);
            if (n_third >= e.n_block_min)
                Fp8::template copy<false>(storage.smem_k8[n_third % kStages], third.rows(k_base, params, n_third), kBlockN, tidx);
        } else {
            dev::cp_async_commit();
        }
        dev::cp_async_commit();
        prefetch.valid = false;
        ahead = lookup_below(n_first - kStages);
        further = lookup_below(n_first - kStages - 1);
    }
    if (has_tiles) {
        const Element *q_tile = static_cast<const Element *>(params.q_ptr) + e.batch * params.q_batch_stride +
                                index_t(e.q_row_begin + kBlockM * m_block) * params.q_row_stride + head * params.q_head_stride;
        Staging::stage(storage.smem_q, storage.smem_query_scale, q_tile, params.q_row_stride,
                                           e.q_rows - kBlockM * m_block, dev::thread_idx_x());
        dev::fence_proxy_async();  // S^T reads the query tile through the async proxy
    }

#pragma unroll
    for (int i = 0; i < 128; ++i) o[i] = 0.0f;
    Softmax softmax;

    // Warp group 0: each column's factor from the computed score to base 2 (a
    // bfloat16 query row's 2^-e folded in), and from its maximum to the scores' units.
    // Block-scaled: no per-tensor scale, the group scales are in the fragments.
    float scale_log2 = params.scale_softmax_log2;
    if constexpr (!kBlockScaled) scale_log2 *= cache_scale(params);
    const KeyPositions kp = Is_causal ? key_positions(params, e.batch, e.seqlen_k) : KeyPositions{0, 0};
    const int first_masked = Is_causal ? first_causal_masked_tile(params, e, kp, m_block, kBlockM, kBlockN) : e.n_block_max - 1;
    const uint32_t smem_q = dev::smem_address(storage.smem_q);

    // The query tile (both groups' stores, fenced) and the causal limits reach every thread here.
    if (warp_group == 0 && Is_causal && tidx < kBlockM)
        storage.smem_causal_limit[tidx] = causal_key_limit(params, kp, (e.q_rows - 1 - (kBlockM * m_block + tidx)) / params.ngroups, e.seqlen_k);
    dev::syncthreads();

    // One loop per warp group, so that neither keeps the other's loop-invariant values.
    if (warp_group == 1) {
        const bool has_next = e.batch < sched.end_idx;
        int next_seqlen_k = 0;
        if (has_tiles) {
            dev::cp_async_wait<kStages - 1>();  // the first tile; the next two may still land
            if constexpr (kBlockScaled) Fp8::prepare_scales(storage.smem_k8[n_first % kStages], tidx);  // block-scaled
            dev::named_barrier_arrive(MlaBarrier::kFp8TileLanded, kThreads);
            dev::named_barrier_sync(MlaBarrier::kSoftmaxReady, kThreads);  // P^T and the factors of the first tile
        }
        // Per tile: hand tile n - 1 over, P V(n), then once softmax(n - 1) is
        // published (S^T(n) and warp group 0's P V(n) completed before it)
        // tile n - 3 into the stage tile n left.
        for (int n_block = n_first; n_block >= e.n_block_min; --n_block) {
            const bool has_below = n_block - 1 >= e.n_block_min;
            if (n_block == e.n_block_min && has_next) next_seqlen_k = params.seqlens_k_ptr[e.batch + 1];
            if (has_below) {
                dev::cp_async_wait<kStages - 2>();  // tile n - 1; tile n - 2 stays in flight
                if constexpr (kBlockScaled) Fp8::prepare_scales(storage.smem_k8[(n_block - 1) % kStages], tidx);  // block-scaled
                dev::named_barrier_arrive(MlaBarrier::kFp8TileLanded, kThreads);
            }
            // Warp group 0's softmax(n - 1) has no tensor work of its own: this P V(n) runs beside it.
            if (has_below) dev::named_barrier_sync(MlaBarrier::kValuesGo, kThreads);
            float scale_o[kSlots];
            const float *factors = storage.smem_scale[n_block & 1];
#pragma unroll
            for (int j = 0; j < kSlots / 2; ++j) {
                const ColumnPair f = *reinterpret_cast<const ColumnPair *>(&factors[ColumnSlots::column(tidx, 2 * j)]);
                scale_o[2 * j] = f.x;
                scale_o[2 * j + 1] = f.y;
            }
            rescale_output_columns(o, scale_o);
            Mma::values(storage.smem_k8[n_block % kStages], dev::smem_address(storage.smem_pt[n_block & 1]), first_channel, tidx, o);
            if (has_below) dev::named_barrier_sync(MlaBarrier::kSoftmaxReady, kThreads);
            const int refill_tile = n_block - kStages;
            if (refill_tile >= e.n_block_min)
                Fp8::template copy<false>(storage.smem_k8[refill_tile % kStages], ahead.rows(k_base, params, refill_tile), kBlockN, tidx);
            dev::cp_async_commit();
            ahead = further;
            further = lookup_below(refill_tile - 2);
            if (n_block == e.n_block_min && has_next) prefetch_next_entry<Kernel_traits>(params, sched, e, next_seqlen_k, tidx, prefetch);
        }
    } else {
        // S^T(n) and its softmax once tile n has landed: P^T(n) and the factors
        // published on kSoftmaxReady, this group's factors returned.
        auto scores_of = [&](int n_block, float (&scale_o)[kSlots]) {
            dev::named_barrier_sync(MlaBarrier::kFp8TileLanded, kThreads);
            float s[32];
            Mma::scores(storage.smem_k8[n_block % kStages], smem_q, tidx, s);
            if (n_block != n_first) dev::named_barrier_arrive(MlaBarrier::kValuesGo, kThreads);
            if (n_block >= first_masked) {
                if (Is_causal) {
                    int limit[kSlots];
#pragma unroll
                    for (int c = 0; c < kSlots; ++c) limit[c] = storage.smem_causal_limit[ColumnSlots::column(tidx, c)] - kBlockN * n_block;
                    mask_causal_transposed(s, tidx, limit);
                } else {
                    mask_keys_transposed(s, tidx, e.seqlen_k - kBlockN * n_block);
                }
            }
            scale_scores<Staging::kRowScaled>(s, scale_log2, storage.smem_query_scale, tidx);
            if (n_block == n_first) softmax.template update<true>(storage, s, n_block, tidx, scale_o);
            else softmax.template update<false>(storage, s, n_block, tidx, scale_o);
            dev::fence_proxy_async();  // P^T is read by both groups' products through the async proxy
            dev::named_barrier_sync(MlaBarrier::kSoftmaxReady, kThreads);
        };
        // Per tile: this group's P V(n), then S^T(n - 1) and its softmax while
        // warp group 1's P V(n) runs.
        float scale_o[kSlots];
        if (has_tiles) scores_of(n_first, scale_o);
        for (int n_block = n_first; n_block >= e.n_block_min; --n_block) {
            rescale_output_columns(o, scale_o);
            Mma::values(storage.smem_k8[n_block % kStages], dev::smem_address(storage.smem_pt[n_block & 1]), first_channel, tidx, o);
            if (n_block - 1 >= e.n_block_min) scores_of(n_block - 1, scale_o);
        }
        softmax.publish_rows(storage, scale_log2, has_tiles, e.n_block_min, tidx);
    }
    dev::syncthreads();  // the statistics are in smem_max / smem_sum; the loop's storage is free
#pragma unroll
    for (int r = 0; r < 2; ++r) {
        row_max[r] = storage.smem_max[tidx][r];
        row_sum[r] = storage.smem_sum[tidx][r];
    }
    transpose_output<Kernel_traits>(storage, o, first_channel, tidx);
}

}  // namespace quirl
