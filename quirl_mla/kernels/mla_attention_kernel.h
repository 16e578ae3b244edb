// The split-KV attention kernel: one block per (query tile, head, SM part)
// walks the batch entries of its schedule row, tile by tile from the highest
// key tile down. A cache in the element type runs the loop in turns
// (turns_entry): the warp groups score alternate tiles, and each accumulates
// half of the output channels from every tile. A float8 cache reads its tiles
// into the products' registers in a loop in turns of its own
// (mla_fp8_register_loop.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_epilogue.h"
#include "quirl_mla/kernels/mla_fp8_tile.h"
#include "quirl_mla/kernels/mla_input_checks.h"
#include "quirl_mla/kernels/mla_key_positions.h"
#include "quirl_mla/kernels/mla_kernel_traits.h"
#include "quirl_mla/kernels/mla_key_pages.h"
#include "quirl_mla/kernels/mla_mma.h"
#include "quirl_mla/kernels/mla_packed_queries.h"
#include "quirl_mla/kernels/mla_slot_rows.h"
#include "quirl_mla/kernels/mla_softmax.h"
#include "quirl_mla/kernels/mla_tile_copy.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

// Key tiles [n_block_min, n_block_max) of one sequence handled by this block:
// keys [begin_position, end_position).
struct BatchEntry {
    int batch;
    int seqlen_k;
    int begin_position;
    int end_position;
    int n_block_min;
    int n_block_max;
    int n_split_idx;
    int q_row_begin;  // the sequence's query rows: [q_row_begin, q_row_begin + q_rows) of the packed batch,
    int q_rows;       // or seqlen_q rows from 0 of its own (the uniform form)
};

// Entry `batch` of the schedule row, for the sequence's key length as read from seqlens_k.
template <class Kernel_traits>
QUIRL_DEVICE BatchEntry make_entry(const ScheduleRowHead &sched, int begin_n_split_idx, int batch, int seqlen_k) {
    constexpr int kBlockN = Kernel_traits::kBlockN;
    BatchEntry e;
    e.batch = batch;
    e.seqlen_k = seqlen_k > 0 ? seqlen_k : 0;  // a negative key length is an empty sequence, as in the schedule
    e.begin_position = batch == sched.begin_idx ? sched.begin_seqlen : 0;
    e.end_position = batch == sched.end_idx ? sched.end_seqlen : e.seqlen_k;
    e.n_block_min = e.begin_position / kBlockN;
    // Not end_position + kBlockN - 1, which overflows for an end near 2^31 that
    // the entry's checks stop only after this.
    e.n_block_max = e.end_position / kBlockN + (e.end_position % kBlockN > 0);
    e.n_split_idx = batch == sched.begin_idx ? begin_n_split_idx : 0;
    e.q_row_begin = 0;
    e.q_rows = 0;
    return e;
}

// The rows each thread copies of a key tile, and where it finds them: a
// float8 tile (either format) by Fp8TileSteps' rows.
template <class Kernel_traits>
using KeyTileCopy = std::conditional_t<Kernel_traits::kCacheConverted, Fp8TileSteps<Kernel_traits>, TileCopy<Kernel_traits>>;
template <class Kernel_traits>
using KeyPages = std::conditional_t<Kernel_traits::kSparse, SlotKeyRows<Kernel_traits, KeyTileCopy<Kernel_traits>>,
                                    KeyTilePages<Kernel_traits, KeyTileCopy<Kernel_traits>>>;

// The next entry's key length and first tile's pages, loaded by warp group 1
// during the last tile of the current entry, so that the next entry's copies
// start right after its head barrier.
template <class Pages>
struct EntryPrefetch {
    bool valid;
    int seqlen_k;
    Pages first_pages;
};

// The pages and rows of an entry's first two tiles (the first from the
// prefetch when it holds them), looked up and checked before the query copy:
// a vote after that copy's per-row branches is one the compiler cannot prove
// converged. The second's are empty when the entry has one tile.
template <class Pages, class Rows>
struct FirstTiles {
    Pages second;
    Rows first_rows;
    Rows second_rows;
};
template <class Pages, class Word>
QUIRL_DEVICE auto first_tiles(const Quirl_fwd_mla_params &params, const BatchEntry &e, const EntryPrefetch<Pages> &prefetch,
                              const Word *k_base, int tidx) {
    using Rows = decltype(std::declval<const Pages &>().rows(k_base, params, 0));
    const int n_first = e.n_block_max - 1, n_second = e.n_block_max - 2;
    const Pages first = prefetch.valid ? prefetch.first_pages : Pages::lookup(params, e.batch, n_first, e.seqlen_k, tidx);
    const Pages second = n_second >= e.n_block_min ? Pages::lookup(params, e.batch, n_second, e.seqlen_k, tidx) : Pages{};
    const Rows first_rows = first.rows(k_base, params, n_first);
    Rows second_rows{};
    if (n_second >= e.n_block_min) second_rows = second.rows(k_base, params, n_second);
    return FirstTiles<Pages, Rows>{second, first_rows, second_rows};
}

// The query tile's rows in q.
template <class Kernel_traits>
QUIRL_DEVICE StridedRows<typename Kernel_traits::Element, typename Kernel_traits::index_t> query_tile(const Quirl_fwd_mla_params &params,
                                                                                                     const BatchEntry &e, int m_block, int head) {
    using Element = typename Kernel_traits::Element;
    using index_t = typename Kernel_traits::index_t;
    const Element *q = static_cast<const Element *>(params.q_ptr) + e.batch * params.q_batch_stride +
                       index_t(e.q_row_begin + Kernel_traits::kBlockM * m_block) * params.q_row_stride + head * params.q_head_stride;
    return {q, params.q_row_stride};
}

// The next entry's first pages, looked up during this entry's last tile from
// the key length loaded before. Only a first page the next entry's head
// checks will accept is read here; otherwise that entry reads its own and its
// checks stop it.
template <class Kernel_traits, class Pages>
QUIRL_DEVICE void prefetch_next_entry(const Quirl_fwd_mla_params &params, const ScheduleRowHead &sched, const BatchEntry &e,
                                      int next_seqlen_k, int tidx, EntryPrefetch<Pages> &prefetch) {
    const BatchEntry next_entry = make_entry<Kernel_traits>(sched, 0, e.batch + 1, next_seqlen_k);
    prefetch.valid = next_entry.n_block_max > next_entry.n_block_min &&
                     Pages::first_tile_readable(params, next_entry.n_block_max, next_entry.seqlen_k) &&
                     next_entry.end_position <= next_entry.seqlen_k;
    if (prefetch.valid)
        prefetch.first_pages = Pages::lookup(params, next_entry.batch, next_entry.n_block_max - 1, next_entry.seqlen_k, tidx);
    prefetch.seqlen_k = next_seqlen_k;
}

// The first tile of the causal mask's range: every tile at or above it holds a
// key that some row of this query tile may not see. The tile's first row has
// the most positions after it, so the earliest bound.
QUIRL_DEVICE int first_causal_masked_tile(const Quirl_fwd_mla_params &params, const BatchEntry &e, const KeyPositions &kp, int m_block,
                                          int block_m, int block_n) {
    const int positions_after = (e.q_rows - 1 - block_m * m_block) / params.ngroups;
    const int bound = causal_key_limit(params, kp, positions_after, e.seqlen_k);  // last key the first row sees
    return bound + 1 <= 0 ? 0 : (bound + 1) / block_n;
}

// Tile n's turn within its entry: the warp group that scores it, and the stage
// that holds it. The entry's first tile is turn 0.
QUIRL_DEVICE int tile_turn(const BatchEntry &e, int n_block, int turns) { return (e.n_block_max - 1 - n_block) % turns; }
QUIRL_DEVICE int scores_owner(int turn) { return turn; }

// The tile loop in turns, for a cache in the element type, run by both warp
// groups (the protocol is the table beside SharedStorageMLA). The group of
// tile n's turn scores it: S, the mask and the online softmax, from the row
// statistics the other group left after tile n + 1; it hands P, the rescale
// factors and the new statistics over on kPReady(turn). Each group accumulates
// its 256 value channels from every tile's P, and copies the channel blocks it
// was the last to read: its value blocks after its P V, the rope block of its
// own tiles after its S. Per round of two tiles a (turn 0) and b (turn 1) the
// tensor order is S(a) S(b) P V(a) P V(b): the scorer of b issues S(b) ahead
// of its P V(a), runs softmax(b) under it and hands P(b) over at once (before
// its copies), the scorer of a runs softmax(a) under S(b).
//
// Copy groups: every iteration commits one group per warp group (its copies
// of tile n - 2, empty when none is left), after the entry head's two. A
// scorer waits for its own copies of its tile, fences and syncs on
// kTileLanded(turn), at which the other group arrives once its copies of
// that tile landed and were fenced.
template <class Kernel_traits, bool Is_causal, class SharedStorage>
QUIRL_DEVICE void turns_entry(const Quirl_fwd_mla_params &params, SharedStorage &storage, const ScheduleRowHead &sched,
                              const BatchEntry &e, int m_block, int head, int warp_group,
                              EntryPrefetch<KeyPages<Kernel_traits>> &prefetch, float (&o)[128], float (&row_max)[2],
                              float (&row_sum)[2]) {
    static_assert(Kernel_traits::kTurns && !Kernel_traits::kCacheConverted, "the loop in turns reads the stages as copied");
    using Element = typename Kernel_traits::Element;
    using index_t = typename Kernel_traits::index_t;
    using Copy = TileCopy<Kernel_traits>;
    using Pages = KeyPages<Kernel_traits>;
    using Mma = TileMma<Kernel_traits>;
    constexpr int kBlockM = Kernel_traits::kBlockM, kBlockN = Kernel_traits::kBlockN;
    constexpr int kTurns = Kernel_traits::kTurnsPerRound;
    constexpr int kThreads = Kernel_traits::kNThreads;
    constexpr int kGroupBlocks = Kernel_traits::kHeadDimVGroup / Kernel_traits::kBlockKSmem;  // a group's value blocks
    constexpr int kRopeBlock = Kernel_traits::kHeadDimV / Kernel_traits::kBlockKSmem;         // read by S only
    constexpr int kPvSteps = Mma::kPvSteps;
    const int tidx = thread_index<Kernel_traits>() % Kernel_traits::kNThreadsGroup;
    const int lane = tidx % 32;
    const Element *k_base = static_cast<const Element *>(params.k_ptr) + index_t(head / params.h_ratio) * params.k_head_stride;
    const bool has_tiles = e.n_block_max > e.n_block_min;
    using Rows = decltype(std::declval<const Pages &>().rows(k_base, params, 0));
    using Sources = typename Copy::template Sources<Rows>;
    const uint32_t smem_q = dev::smem_address(storage.smem_q);
    auto turn_of = [&](int n_block) { return tile_turn(e, n_block, kTurns); };

    // This group's value blocks of a refill, and the rope block (its scorer's).
    auto copy_values = [&](Element *tile, const Rows &rows) {
        const Sources src = Copy::sources(rows, tidx);
        if (warp_group == 0) Copy::template copy_blocks<0, kGroupBlocks>(tile, src, tidx);
        else Copy::template copy_blocks<kGroupBlocks, 2 * kGroupBlocks>(tile, src, tidx);
    };
    auto copy_rope = [&](Element *tile, const Rows &rows) {
        Copy::template copy_blocks<kRopeBlock, kRopeBlock + 1>(tile, Copy::sources(rows, tidx), tidx);
    };

    // The entry head: both stages are free. Group 0 copies query blocks [0, 4),
    // group 1 [4, 9); each its value blocks of the first two tiles and the
    // rope block of the one it scores.
    const int n_first = e.n_block_max - 1, n_second = e.n_block_max - 2;
    if (has_tiles) {
        const auto tiles = first_tiles(params, e, prefetch, k_base, tidx);
        const Rows &first_rows = tiles.first_rows, &second_rows = tiles.second_rows;
        const auto q_rows = query_tile<Kernel_traits>(params, e, m_block, head);
        const int q_valid = e.q_rows - kBlockM * m_block, first_valid = e.seqlen_k - kBlockN * n_first;
        Element *first_tile = storage.smem_k[turn_of(n_first)];
        if (warp_group == 0) {
            Copy::template copy<false, 0, kGroupBlocks>(storage.smem_q, q_rows, q_valid, tidx);
            Copy::template copy<true, 0, kGroupBlocks>(first_tile, first_rows, first_valid, tidx);
        } else {
            Copy::template copy<false, kGroupBlocks, kRopeBlock + 1>(storage.smem_q, q_rows, q_valid, tidx);
            Copy::template copy<true, kGroupBlocks, 2 * kGroupBlocks>(first_tile, first_rows, first_valid, tidx);
        }
        if (warp_group == scores_owner(turn_of(n_first)))
            Copy::template copy<true, kRopeBlock, kRopeBlock + 1>(first_tile, first_rows, first_valid, tidx);
        dev::cp_async_commit();
        if (n_second >= e.n_block_min) {
            Element *second_tile = storage.smem_k[turn_of(n_second)];
            if (warp_group == 0) Copy::template copy<false, 0, kGroupBlocks>(second_tile, second_rows, kBlockN, tidx);
            else Copy::template copy<false, kGroupBlocks, 2 * kGroupBlocks>(second_tile, second_rows, kBlockN, tidx);
            if (warp_group == scores_owner(turn_of(n_second)))
                Copy::template copy<false, kRopeBlock, kRopeBlock + 1>(second_tile, second_rows, kBlockN, tidx);
        }
    }
    dev::cp_async_commit();
    prefetch.valid = false;
    // The iteration of tile n copies tile n - 2 with `ahead` and then looks
    // up tile n - 3: a lookup's loads have most of an iteration to land before
    // its check (one tile's lookups ahead, not two: their registers are
    // needed while the softmax runs under a value product).
    auto lookup_below = [&](int n_block) {
        return n_block >= e.n_block_min ? Pages::lookup(params, e.batch, n_block, e.seqlen_k, tidx) : Pages{};
    };
    Pages ahead = lookup_below(n_first - kTurns);

    // This group's copies of tile n (waited for by the caller) are fenced and
    // handed to its scorer; the scorer's side: its own, then the other's.
    auto hand_over = [&](int n_block) {
        dev::fence_proxy_async();  // the copies and zero fill are read by the async proxy
        dev::named_barrier_arrive(MlaBarrier::tile_landed(turn_of(n_block)), kThreads);
    };
    auto land = [&](int n_block) {
        dev::fence_proxy_async();
        dev::named_barrier_sync(MlaBarrier::tile_landed(turn_of(n_block)), kThreads);
    };
    if (has_tiles && warp_group != scores_owner(turn_of(n_first))) {
        dev::cp_async_wait<1>();  // the query blocks and the first tile; the second may still land
        hand_over(n_first);
    }

#pragma unroll
    for (int i = 0; i < 128; ++i) o[i] = 0.0f;
    OnlineSoftmax softmax;
    softmax.row_max[0] = softmax.row_max[1] = 0.0f;
    softmax.row_sum[0] = softmax.row_sum[1] = 0.0f;

    // Tiles at or above `first_masked` need the mask: only the top tile for the
    // key length; for the causal bound, as many as the query tile's rows reach
    // back (one or two for a few new positions).
    // Positions count in the whole sequence, of which these keys may be a shard.
    const KeyPositions kp = Is_causal ? key_positions(params, e.batch, e.seqlen_k) : KeyPositions{0, 0};
    const int first_masked = Is_causal ? first_causal_masked_tile(params, e, kp, m_block, kBlockM, kBlockN) : e.n_block_max - 1;
    int causal_limit_base[2] = {0, 0};
    if (Is_causal) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            const int row = kBlockM * m_block + 16 * (tidx / 32) + lane / 4 + 8 * r;
            causal_limit_base[r] = causal_key_limit(params, kp, (e.q_rows - 1 - row) / params.ngroups, e.seqlen_k);
        }
    }

    float s[32];               // S of the tile this group scores next
    uint32_t p_own[kPvSteps][4];  // its P as the value product's A fragments
    float scale_own[2];        // its rescale factors
    SlotColumns slots{};
    // S(n) once every copy of tile n has landed: this group's (waited for by the caller) and the other's.
    // The slots of its columns are loaded after the fence, which would wait for them.
    auto issue_scores = [&](int n_block) {
        land(n_block);
        Mma::issue_scores(smem_q, dev::smem_address(storage.smem_k[turn_of(n_block)]), s);
        if constexpr (Kernel_traits::kSparse) slots = SlotColumns::load(params, e.batch, n_block, e.seqlen_k, lane, kBlockN);
    };
    // After S(n) completed: the mask and the softmax update from tile n + 1's statistics.
    auto softmax_of = [&](int n_block) {
        if constexpr (Kernel_traits::kSparse) slots.mask(s, lane);
        if (n_block >= first_masked) {
            if (Is_causal) {
                const int limit[2] = {causal_limit_base[0] - kBlockN * n_block, causal_limit_base[1] - kBlockN * n_block};
                mask_causal(s, lane, limit);
            } else {
                mask_key_length(s, lane, e.seqlen_k - kBlockN * n_block);
            }
        }
        if (n_block == e.n_block_max - 1) {
            softmax.template update<true>(s, params.scale_softmax_log2, scale_own);
        } else {
#pragma unroll
            for (int r = 0; r < 2; ++r) {
                softmax.row_max[r] = storage.smem_stats.max[tidx][r];
                softmax.row_sum[r] = storage.smem_stats.sum[tidx][r];
            }
            softmax.template update<false>(s, params.scale_softmax_log2, scale_own);
        }
#pragma unroll
        for (int j = 0; j < 8; ++j) {
            p_own[j / 2][2 * (j % 2) + 0] = pack_pair<Element>(s[4 * j + 0], s[4 * j + 1]);
            p_own[j / 2][2 * (j % 2) + 1] = pack_pair<Element>(s[4 * j + 2], s[4 * j + 3]);
        }
    };
    // P, the factors and the statistics of tile n, to the other group.
    auto publish = [&](int n_block) {
#pragma unroll
        for (int j = 0; j < 8; ++j) {
            storage.smem_p[j][tidx][0] = p_own[j / 2][2 * (j % 2) + 0];
            storage.smem_p[j][tidx][1] = p_own[j / 2][2 * (j % 2) + 1];
        }
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            storage.smem_stats.max[tidx][r] = softmax.row_max[r];
            storage.smem_stats.sum[tidx][r] = softmax.row_sum[r];
            storage.smem_scale[tidx][r] = scale_own[r];
        }
        dev::named_barrier_arrive(MlaBarrier::p_ready(turn_of(n_block)), kThreads);
    };

    // The next entry's key length, loaded here so that its first pages can be
    // looked up right after the loop; nothing of the next entry is carried
    // through the loop but this one register.
    const bool has_next = e.batch < sched.end_idx;
    const int next_seqlen_k = has_next ? params.seqlens_k_ptr[e.batch + 1] : 0;
    for (int n_block = n_first; n_block >= e.n_block_min; --n_block) {
        const int turn = turn_of(n_block);
        const bool has_below = n_block - 1 >= e.n_block_min;
        const int refill_tile = n_block - kTurns;
        const bool has_refill = refill_tile >= e.n_block_min;
        // Tile n - 2's rows, checked here; the copy's chunk pointers are formed
        // where each part of the copy starts, so they hold no registers between.
        Rows refill{};
        if constexpr (Kernel_traits::kSparse) ahead.check(params);  // loaded in the iteration before
        if (has_refill) refill = ahead.rows(k_base, params, refill_tile);
        // Tile n - 3's pages. Per-row pages and sparse slots are looked up
        // after the fence each path begins with, which would wait for their
        // loads (L2 latency where the rows' entries are spread); sparse slots
        // are checked at the next iteration's head, as pages are where their
        // rows are formed. A page per tile (one L1-hit load) is looked up here.
        if constexpr (Kernel_traits::kPagePerTile) ahead = lookup_below(refill_tile - 1);
        auto look_ahead = [&] {
            if constexpr (Kernel_traits::kSparse) {
                ahead = refill_tile - 1 >= e.n_block_min ? Pages::load(params, e.batch, refill_tile - 1, e.seqlen_k, tidx) : Pages{};
            } else if constexpr (!Kernel_traits::kPagePerTile) {
                ahead = lookup_below(refill_tile - 1);
            }
        };
        Element *tile = storage.smem_k[turn];
        const uint32_t tile_addr = dev::smem_address(tile);
        if (warp_group == scores_owner(turn)) {
            if (turn == 0) {
                // The round's first score product; its softmax runs under the second.
                dev::cp_async_wait<1>();  // this group's copies of tile n; those of n - 1 may still land
                issue_scores(n_block);
                if (has_below) {
                    dev::cp_async_wait<0>();
                    hand_over(n_block - 1);
                }
                look_ahead();
                dev::wgmma_wait<0>();
                dev::fence_operands(s);
                if (has_refill) copy_rope(tile, refill);
                softmax_of(n_block);
                publish(n_block);
            } else if (has_refill) {
                // S(n) completed, and P(n) was handed over, in tile n + 1's iteration.
                copy_rope(tile, refill);
            }
            rescale_output(o, scale_own);
            Mma::issue_values(p_own, tile_addr, warp_group, o);
            if (turn != 0) {
                if (has_below) {
                    // The next round's first tile, whose scorer reads it after this value product.
                    dev::cp_async_wait<0>();
                    hand_over(n_block - 1);
                }
                look_ahead();
            }
            dev::wgmma_wait<0>();
            dev::fence_operands(o);
            if (has_refill) copy_values(tile, refill);
        } else {
            // The other group's P of tile n, then this group's half of P V(n).
            auto values_of_other = [&] {
                dev::named_barrier_sync(MlaBarrier::p_ready(turn), kThreads);
                uint32_t p[kPvSteps][4];
#pragma unroll
                for (int k = 0; k < kPvSteps; ++k) {
                    p[k][0] = storage.smem_p[2 * k][tidx][0];
                    p[k][1] = storage.smem_p[2 * k][tidx][1];
                    p[k][2] = storage.smem_p[2 * k + 1][tidx][0];
                    p[k][3] = storage.smem_p[2 * k + 1][tidx][1];
                }
                const float scale_o[2] = {storage.smem_scale[tidx][0], storage.smem_scale[tidx][1]};
                rescale_output(o, scale_o);
                Mma::issue_values(p, tile_addr, warp_group, o);
            };
            if (turn == 0 && has_below) {
                // This group scores tile n - 1, the round's second: its score
                // product goes ahead of the round's first value product, and its
                // softmax runs under that. One straight path from the score
                // product's issue to its wait, so that ptxas sees which batch
                // the wait retires.
                dev::cp_async_wait<0>();  // this group's copies of tile n - 1
                issue_scores(n_block - 1);
                look_ahead();
                values_of_other();
                dev::wgmma_wait<1>();  // S(n - 1); the value product stays in flight
                dev::fence_operands(s);
                softmax_of(n_block - 1);
                // P(n - 1) at once, so that the other group's P V(n - 1) waits
                // for neither this value product nor this group's copies. This
                // group read the P, factors and statistics of tile n from the
                // same slots before.
                publish(n_block - 1);
            } else {
                values_of_other();
                look_ahead();
            }
            dev::wgmma_wait<0>();
            dev::fence_operands(o);
            if (has_refill) copy_values(tile, refill);
        }
        dev::cp_async_commit();
    }
    if (has_next) prefetch_next_entry<Kernel_traits>(params, sched, e, next_seqlen_k, tidx, prefetch);

    // The final statistics: this group's own if it scored the last tile, else
    // those handed over with the last tile's P.
    const bool scored_last = has_tiles && warp_group == scores_owner(turn_of(e.n_block_min));
#pragma unroll
    for (int r = 0; r < 2; ++r) {
        row_max[r] = has_tiles && !scored_last ? storage.smem_stats.max[tidx][r] : softmax.row_max[r];
        row_sum[r] = has_tiles && !scored_last ? storage.smem_stats.sum[tidx][r] : softmax.row_sum[r];
    }
}

}  // namespace quirl

// The loop of a float8 cache read into registers, over the entry records above.
#include "quirl_mla/kernels/mla_fp8_register_loop.h"

namespace quirl {

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
QUIRL_KERNEL void QUIRL_LAUNCH_BOUNDS(Kernel_traits::kNThreads, 1)
    quirl_fwd_splitkv_mla_kernel(QUIRL_GRID_CONSTANT const Quirl_fwd_mla_params params) {
    constexpr int kBlockN = Kernel_traits::kBlockN;
    const int m_block = dev::block_idx_x();
    const int head = dev::block_idx_y();
    const int partition = dev::block_idx_z();
    SharedStorage &storage = *reinterpret_cast<SharedStorage *>(dev::dynamic_smem());
    // The swizzle acts on address bits: the storage must start on 1024 bytes.
    if (dev::smem_address(&storage) % 1024 != 0) dev::trap();

    const int *row = schedule_row(params, partition);
    const ScheduleRowHead sched = *reinterpret_cast<const ScheduleRowHead *>(row);
    const int begin_n_split_idx = row[kScheduleSplitWord];
    check_schedule_row<kBlockN>(params, partition, sched, begin_n_split_idx);
    if (sched.begin_idx == params.batch_size) return;  // a part without work

    const int warp_group = dev::shfl_idx(thread_index<Kernel_traits>() / Kernel_traits::kNThreadsGroup, 0);
    EntryPrefetch<KeyPages<Kernel_traits>> prefetch{false, 0, {}};  // the copying groups' (both in turns, else warp group 1)
    for (int batch = sched.begin_idx; batch <= sched.end_idx; ++batch) {
        const QueryRows rows = query_rows(params, batch);
        const int seqlen_k = prefetch.valid ? prefetch.seqlen_k : params.seqlens_k_ptr[batch];
        // A packed sequence without query tokens has nothing to attend: no keys, as in its schedule.
        BatchEntry e = make_entry<Kernel_traits>(sched, begin_n_split_idx, batch, rows.count > 0 ? seqlen_k : 0);
        e.q_row_begin = rows.begin;
        e.q_rows = rows.count;
        // Packed queries: a query tile past the sequence's rows has no tiles to
        // compute and no rows to write, but keeps the entry's checks.
        if (rows.count <= Kernel_traits::kBlockM * m_block) e.n_block_max = e.n_block_min;
        if constexpr (Kernel_traits::kSparse) check_sparse_entry(params, e.seqlen_k, e.begin_position);
        else check_entry_keys<kBlockN, Kernel_traits::kPagePerTile>(params, e.seqlen_k, e.begin_position);
        if (batch == sched.end_idx) check_row_continues<kBlockN>(params, partition, batch, e.end_position, e.seqlen_k, e.n_split_idx);
        const bool is_final = e.n_block_min == 0 && e.n_block_max == (e.seqlen_k + (kBlockN - 1)) / kBlockN;

        if (batch > sched.begin_idx) {
            // The previous epilogue is done with the overlay. Its ordinary stores
            // stay in query rows that the next copy leaves as they are, which the
            // scores product reads through the async proxy.
            dev::fence_proxy_async();
            dev::syncthreads();
        }

        float o[128];
        float row_max[2], row_sum[2];
        if constexpr (runs_in_turns<Kernel_traits>()) {
            turns_entry<Kernel_traits, Is_causal>(params, storage, sched, e, m_block, head, warp_group, prefetch, o, row_max, row_sum);
        } else {
            static_assert(Kernel_traits::kCacheInRegisters, "a float8 cache reads its tiles into registers");
            fp8_register_entry<Kernel_traits, Is_causal>(params, storage, sched, e, m_block, head, warp_group, prefetch, o, row_max,
                                                         row_sum);
        }
        const EntryTarget target{batch, m_block, head, is_final, e.n_split_idx, e.end_position == e.seqlen_k, e.q_row_begin, e.q_rows};
        Epilogue<Kernel_traits, SharedStorage>::run(params, storage, target, o, row_max, row_sum);
    }
}

}  // namespace quirl
