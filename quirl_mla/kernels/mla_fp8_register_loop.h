// The tile loop of a float8 cache read into the products' registers
// (Kernel_traits::kCacheInRegisters): the transposed products S^T = K Q^T and
// O^T += V^T P^T take the key tile from its byte stage as their register
// operand (Fp8RegisterTile, per-tensor; BlockScaledRegisterTile, block-scaled:
// the hooks marked "block-scaled" below), so no converted tile exists.
//
// The loop runs in turns, as the loop of a cache in the element type does
// (turns_entry): tile n's turn t (its parity in the entry) names the warp group
// that scores it, S^T(n), the mask and the column softmax over that group's four
// warps (ColumnSoftmax, on the group's own columns_reduced barrier), and hands
// P^T(n), the rescale factors and the running column maxima and sums over on
// kPReady(t). Each group accumulates O^T of its 256 value channels from every
// tile's P^T, and copies the tiles it scores (three byte stages, tile n in
// stage n % 3): tile n - 3 into the stage of tile n once the scorer of n has
// read it, which it hands over on kTileLanded(turn of n - 3). For a per-tensor
// cache the copy runs inside softmax(n - 1), after the first level of its
// shuffles, whose latency its issue fills; for a block-scaled one it runs in
// the iteration of tile n, after the copier's P V(n), so that it has landed
// when the copier prepares the tile's scales in its softmax(n - 1) pass. Both
// stage the query tile in the products' type at the entry head (QueryStaging).
//
// The group of turn t issues S^T(n - 1) of its next tile while the other
// group runs softmax(n), which has no tensor work; the tensor order is
// S^T(n - 1), both halves of P V(n), S^T(n - 2), ...:
//
//   scorer of n:      softmax(n) [sync kTileLanded(n - 2), copy n - 2], P^T, arrive kPReady(n) | P V(n) | arrive kTileLanded(n - 3)
//   the other group:  wait_group, S^T(n - 1) | sync kPReady(n), rescale, P V(n)
//
// S^T(n - 1) stays in its scorer's registers until its softmax in the next
// iteration. Where Kernel_traits::kValuesInFlight, a group's P V stays in
// flight into its next softmax, which needs only its S^T: the other group's
// P V(n) then runs under its softmax(n - 1), retired before that softmax's
// kPReady arrival (the scorer of n rewrites P^T's buffer after it). The
// column maximum chains from tile to tile (softmax(n - 1) reduces with tile
// n's), and comes with P^T(n) on kPReady(n).
//
// Sparse slots add no hand-off: a copier loads a tile's slots a turn before
// its copy and checks them where that copy forms the rows (a -1 slot's row is
// copied as zeros); a scorer loads the slots of its own two keys of the tile it
// scores next after each mask, and masks the keys without one.
//
// The protocol table is beside SharedStorageMLAFp8Registers. This file is
// included by mla_attention_kernel.h after the entry records it uses.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_column_softmax.h"
#include "quirl_mla/kernels/mla_epilogue.h"
#include "quirl_mla/kernels/mla_fp8_blockwise_registers.h"
#include "quirl_mla/kernels/mla_fp8_register_tile.h"
#include "quirl_mla/kernels/mla_fp8_tile.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_query_staging.h"
#include "quirl_mla/kernels/mla_slot_rows.h"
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
    static_assert(Kernel_traits::kCacheInRegisters, "a per-tensor or block-scaled float8 cache");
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
    constexpr int kTurns = Kernel_traits::kTurnsPerRound;
    constexpr int kThreads = Kernel_traits::kNThreads;
    constexpr int kSlots = ColumnSlots::kSlots;
    const int tidx = dev::thread_idx_x() % Kernel_traits::kNThreadsGroup;
    const int first_channel = warp_group * Kernel_traits::kHeadDimVGroup;
    const uint8_t *k_base = static_cast<const uint8_t *>(params.k_ptr) + index_t(head / params.h_ratio) * params.k_head_stride;
    const bool has_tiles = e.n_block_max > e.n_block_min;
    const int n_first = e.n_block_max - 1, n_second = e.n_block_max - 2;
    auto turn_of = [&](int n_block) { return tile_turn(e, n_block, kTurns); };
    auto scores = [&](int n_block) { return warp_group == scores_owner(turn_of(n_block)); };
    // Sparse slots are loaded where pages are looked up and checked where a
    // copy forms its rows, as per-row pages are (KeyTilePages): the check's
    // vote then waits for loads issued a tile or more earlier.
    auto lookup = [&](int n_block) {
        if constexpr (Kernel_traits::kSparse) return Pages::load(params, e.batch, n_block, e.seqlen_k, tidx);
        else return Pages::lookup(params, e.batch, n_block, e.seqlen_k, tidx);
    };
    auto lookup_below = [&](int n_block) { return n_block >= e.n_block_min ? lookup(n_block) : Pages{}; };
    auto rows_of = [&](const Pages &pages, int n_block) {
        if constexpr (Kernel_traits::kSparse) pages.check(params);
        return pages.rows(k_base, params, n_block);
    };

    // The entry head: each group issues the copies of the first three tiles
    // it scores (one commit group per tile, empty for the other group's and
    // when the entry has fewer), then both stage the query tile while they land.
    // Each group then looks up the pages of the next tile it copies.
    Pages ahead{};
    if (has_tiles) {
        if (scores(n_first)) {
            const Pages first = prefetch.valid ? prefetch.first_pages : lookup(n_first);
            Fp8::template copy<true>(storage.smem_k8[n_first % kStages], rows_of(first, n_first),
                                     e.seqlen_k - kBlockN * n_first, tidx);
        }
        dev::cp_async_commit();
        if (n_second >= e.n_block_min && scores(n_second)) {
            const Pages second = lookup_below(n_second);
            Fp8::template copy<false>(storage.smem_k8[n_second % kStages], rows_of(second, n_second), kBlockN, tidx);
        }
        dev::cp_async_commit();
        const int n_third = n_first - 2;
        if (n_third >= e.n_block_min && scores(n_third)) {
            const Pages third = lookup_below(n_third);
            Fp8::template copy<false>(storage.smem_k8[n_third % kStages], rows_of(third, n_third), kBlockN, tidx);
        }
    } else {
        dev::cp_async_commit();
    }
    dev::cp_async_commit();
    prefetch.valid = false;
    ahead = lookup_below(scores(n_first - kStages) ? n_first - kStages : n_first - kStages - 1);
    if (has_tiles) {
        const Element *q_tile = static_cast<const Element *>(params.q_ptr) + e.batch * params.q_batch_stride +
                                index_t(e.q_row_begin + kBlockM * m_block) * params.q_row_stride + head * params.q_head_stride;
        Staging::stage(storage.smem_q, storage.smem_query_scale, q_tile, params.q_row_stride, e.q_rows - kBlockM * m_block,
                       dev::thread_idx_x());
        dev::fence_proxy_async();  // S^T reads the query tile through the async proxy
    }

#pragma unroll
    for (int i = 0; i < 128; ++i) o[i] = 0.0f;
    Softmax softmax{MlaBarrier::columns_reduced(warp_group)};

    // Each column's factor from the computed score to base 2 (a bfloat16 query
    // row's 2^-e folded in), and from its maximum to the scores' units.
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

    // The per-tile steps. Scoring a tile: S^T(n) into s once this group's
    // copies of it have landed (each thread's waited for by the caller, all
    // of them on the group's barrier).
    // A value product left in flight (kValuesInFlight; else it waited for itself).
    auto retire_values = [&] {
        if constexpr (Kernel_traits::kValuesInFlight) Mma::retire(o);
    };
    float s[32];  // S^T of the tile this group scores next, from the iteration before that tile's
    // Sparse: the slots of this thread's keys in the tile this group scores
    // next, loaded a turn ahead (after the mask of the tile before).
    SlotKeysTransposed slots{};
    auto load_slots = [&](int n_block) {
        if constexpr (Kernel_traits::kSparse)
            if (n_block >= e.n_block_min) slots = SlotKeysTransposed::load(params, e.batch, n_block, e.seqlen_k, tidx, kBlockN);
    };
    // Block-scaled: the scales of a tile this group copied become product
    // scales (prepare_scales) once its copies have landed, ahead of a group
    // barrier before the tile's S^T; the other group reads them after the
    // tile's kPReady. A group's first tile of the entry is prepared just
    // before its S^T, tile n later in the softmax pass of tile n + 2, after
    // that tile's kPReady arrival: there the other group's P V(n + 2) holds
    // the tensor pipe, where ahead of S^T(n) the pipe would wait for it.
    auto prepare_scales = [&](int n_block) {
        if constexpr (kBlockScaled) Fp8::prepare_scales(storage.smem_k8[n_block % kStages], tidx);
    };
    auto score_tile = [&](int n_block) {
        if (n_block >= n_first - 1) prepare_scales(n_block);  // block-scaled: the group's first tile
        dev::named_barrier_sync(softmax.reduced_barrier, Kernel_traits::kNThreadsGroup);
        Mma::scores(storage.smem_k8[n_block % kStages], smem_q, tidx, s);
    };
    using ValueBytes = typename Mma::Tile::ValueStepBytes;
    auto first_value_bytes = [&](int n_block) { return Mma::Tile::load_value_step(storage.smem_k8[n_block % kStages], first_channel, 0, tidx); };
    // Copying a tile: tile n - 3, which this group scores, into the stage
    // tile n leaves, once the stage is free: S^T(n) and the other group's
    // P V(n) read it before that group's kTileLanded(turn of n - 3) arrival,
    // and this group's threads' P V(n) before their sync there. For a
    // per-tensor cache it runs in softmax(n - 1) (committed with that
    // iteration's group, the last one when the next iteration waits for it
    // before S^T(n - 3)); for a block-scaled one after the copier's P V(n).
    auto copy_tile = [&](int n_block) {
        const int refill_tile = n_block - kStages;
        if (refill_tile >= e.n_block_min) {
            dev::named_barrier_sync(MlaBarrier::tile_landed(turn_of(refill_tile)), kThreads);
            Fp8::template copy<false>(storage.smem_k8[refill_tile % kStages], rows_of(ahead, refill_tile), kBlockN, tidx);
            ahead = lookup_below(refill_tile - kTurns);
        }
    };
    // The softmax of a scored tile: the mask, the column softmax from tile
    // n + 1's maxima and sums, P^T(n), and the hand-over on kPReady of its turn.
    auto softmax_tile = [&](int n_block, float (&scale_o)[kSlots], ValueBytes &first_values) {
        if constexpr (Kernel_traits::kSparse) {
            slots.mask(s, tidx % 32);
            load_slots(n_block - kTurns);
        }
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
        auto copy_inside = [&] {
            if constexpr (!kBlockScaled) copy_tile(n_block + 1);
        };
        if (n_block == n_first) softmax.template update<true>(storage, s, n_block, tidx, scale_o, [] {});
        else softmax.template update<false>(storage, s, n_block, tidx, scale_o, copy_inside);
        // This group's P V(n + 1), in flight since the iteration before, has
        // read P^T(n + 1) before the other group may rewrite its buffer.
        retire_values();
        // The bytes of P V(n)'s first step: their latency passes under the barrier waits below.
        first_values = first_value_bytes(n_block);
        dev::fence_proxy_async();  // P^T is read by both groups' products through the async proxy
        dev::named_barrier_arrive(MlaBarrier::p_ready(turn_of(n_block)), kThreads);
        if constexpr (kBlockScaled)
            if (n_block - kTurns >= e.n_block_min) {  // block-scaled: the tile this group scores next
                dev::cp_async_wait<0>();  // its copies, issued in the iteration before this one
                prepare_scales(n_block - kTurns);
            }
        // This group's P V(n) reads the P^T its four warps stored.
        dev::named_barrier_sync(softmax.reduced_barrier, Kernel_traits::kNThreadsGroup);
    };
    // The other group's tile: P^T(n) and its factors, once handed over (and
    // with them that group's copies of tile n, waited for before its softmax).
    auto take_factors = [&](int n_block, float (&scale_o)[kSlots]) {
        dev::named_barrier_sync(MlaBarrier::p_ready(turn_of(n_block)), kThreads);
        const float *factors = storage.smem_scale[n_block & 1];
#pragma unroll
        for (int j = 0; j < kSlots / 2; ++j) {
            const ColumnPair f = *reinterpret_cast<const ColumnPair *>(&factors[ColumnSlots::column(tidx, 2 * j)]);
            scale_o[2 * j] = f.x;
            scale_o[2 * j + 1] = f.y;
        }
    };
    // The values of a tile: this group's O^T rescaled, then += V^T P^T(n),
    // left in flight where kValuesInFlight (the other group's P V then runs
    // under this group's next softmax, which needs only its S^T). The scorer
    // loads the first step's bytes before its kPReady arrival.
    auto values_tile = [&](int n_block, const float (&scale_o)[kSlots], const ValueBytes &first_values) {
        retire_values();
        rescale_output_columns(o, scale_o);
        Mma::template values<Kernel_traits::kValuesInFlight>(storage.smem_k8[n_block % kStages],
                                                             dev::smem_address(storage.smem_pt[n_block & 1]), first_channel, tidx,
                                                             o, first_values);
    };
    // The scorer's side: its reads of the stage are done.
    auto free_stage = [&](int n_block) {
        if (n_block - kStages >= e.n_block_min) dev::named_barrier_arrive(MlaBarrier::tile_landed(turn_of(n_block - kStages)), kThreads);
    };

    // The first tile's S^T by its scorer.
    if (has_tiles) load_slots(scores(n_first) ? n_first : n_first - 1);
    if (has_tiles && scores(n_first)) {
        dev::cp_async_wait<kStages - 1>();  // the first tile; the next this group copies may still land
        score_tile(n_first);
    }
    const bool has_next = e.batch < sched.end_idx;
    int next_seqlen_k = 0;
    // Every iteration commits one copy group per warp group (one of the two empty).
    for (int n_block = n_first; n_block >= e.n_block_min; --n_block) {
        const bool has_below = n_block - 1 >= e.n_block_min;
        if (n_block == e.n_block_min && has_next) next_seqlen_k = params.seqlens_k_ptr[e.batch + 1];
        float scale_o[kSlots];
        if (scores(n_block)) {
            ValueBytes first_values;
            softmax_tile(n_block, scale_o, first_values);
            values_tile(n_block, scale_o, first_values);
            free_stage(n_block);
        } else {
            // Tile n - 1: per-tensor, copied in this group's softmax(n + 1), its last
            // group; block-scaled, two iterations ago (the last group is the empty one).
            if constexpr (kBlockScaled) dev::cp_async_wait<1>();
            else dev::cp_async_wait<0>();
            if (has_below) score_tile(n_block - 1);
            take_factors(n_block, scale_o);
            values_tile(n_block, scale_o, first_value_bytes(n_block));
            if constexpr (kBlockScaled) copy_tile(n_block);
        }
        dev::cp_async_commit();
        if (n_block == e.n_block_min && has_next && warp_group == 0)
            prefetch_next_entry<Kernel_traits>(params, sched, e, next_seqlen_k, tidx, prefetch);
    }
    retire_values();
    // The group that scored the last tile holds the final statistics' hand-over
    // (the other group's last softmax came before it on kPReady).
    if (has_tiles ? scores(e.n_block_min) : warp_group == 0) softmax.publish_rows(storage, scale_log2, has_tiles, e.n_block_min, tidx);
    dev::syncthreads();  // the statistics are in smem_max / smem_sum; the loop's storage is free
#pragma unroll
    for (int r = 0; r < 2; ++r) {
        row_max[r] = storage.smem_max[tidx][r];
        row_sum[r] = storage.smem_sum[tidx][r];
    }
    transpose_output<Kernel_traits>(storage, o, first_channel, tidx);
}

}  // namespace quirl
