// The key source of sparse decoding: entry b's key at position j is the cache
// slot indices[b][j] (page * page_block_size + offset in the flattened cache),
// -1 for no key; the entry's key length (seqlens_k, at most topk) caps the
// positions that count. Warp group 1 reads a tile's slots one copy ahead, as
// KeyTilePages reads pages, and zero-fills the rows of -1 slots; warp group 0
// reads the slots of its score columns (SlotColumns; of its rows of S^T in the
// float8 register loop, SlotKeysTransposed) itself before the scores product
// and masks the keys of -1 slots, so a missing key takes no part in the softmax
// (a zero row would score 0, not -inf). A slot selected twice is two keys.
#pragma once

#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/kernels/mla_input_checks.h"
#include "quirl_mla/kernels/mla_softmax.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

// The slot no key has.
constexpr int kNoSlot = -1;

QUIRL_DEVICE const int *slot_row(const Quirl_fwd_mla_params &params, int batch) {
    return params.indices + batch * params.indices_row_stride;
}

// A slot is -1 or one of the cache's num_pages * page_block_size rows.
QUIRL_DEVICE bool slot_in_cache(const Quirl_fwd_mla_params &params, int slot) {
    return slot >= kNoSlot && (int64_t(slot) >> params.page_block_size_log2) < params.num_pages;
}

#define QUIRL_SLOT_CHECK_MESSAGE \
    "indices: an entry inside a query token's topk_length is neither -1 nor a slot of kcache (outside [0, num_pages * page_size))"

// The entry's key length against its row of indices, and where the entry begins against the key length.
QUIRL_DEVICE void check_sparse_entry(const Quirl_fwd_mla_params &params, int seqlen_k, int begin_position) {
    QUIRL_DEVICE_CHECK(seqlen_k <= params.topk,
                       "seqlens_k: a sparse entry's key length exceeds topk, the entries of its indices row "
                       "(topk_length not clamped to topk?)");
    QUIRL_DEVICE_CHECK(begin_position <= seqlen_k,
                       "tile_scheduler_metadata: a row's begin_seqlen lies beyond its sequence's key length "
                       "(a schedule made for other key lengths?)");
}

// Row r of a key tile is cache slot slot[pass] (the thread's row of that
// pass), in page slot >> page_block_size_log2 at offset slot & slot_mask.
template <class Word, class index_t, int kPasses>
struct SlotRows {
    const Word *head_base;  // the key head's channel 0 in page 0, slot 0
    int slot[kPasses];      // -1: the row holds no key and is zero-filled
    int page_log2;
    int slot_mask;          // page_block_size - 1
    index_t page_stride, row_stride;
    QUIRL_DEVICE bool live(int pass) const { return slot[pass] != kNoSlot; }
    QUIRL_DEVICE const Word *operator()(int pass, int /*row*/) const {
        return head_base + index_t(slot[pass] >> page_log2) * page_stride + index_t(slot[pass] & slot_mask) * row_stride;
    }
    // The row's start, or the cache's first row for a row without a key (whose
    // copies write zeros from there): a max, not a branch around the address.
    QUIRL_DEVICE const Word *row_or_first(int pass) const {
        const int s = slot[pass] > 0 ? slot[pass] : 0;
        return head_base + index_t(s >> page_log2) * page_stride + index_t(s & slot_mask) * row_stride;
    }
};

// KeyTilePages' interface over the slots of indices. Positions at or past the
// key length are not read: indices need not hold anything meaningful there.
// The slots differ from thread to thread, so their check is voted over the
// warp, for the reason KeyTilePages gives.
template <class Kernel_traits, class Copy>
struct SlotKeyRows {
    using index_t = typename Kernel_traits::index_t;
    static constexpr int kPasses = Copy::kPasses;
    int slot[kPasses];

    QUIRL_DEVICE static SlotKeyRows lookup(const Quirl_fwd_mla_params &params, int batch, int n_block, int seqlen_k, int tidx) {
        const SlotKeyRows rows = load(params, batch, n_block, seqlen_k, tidx);
        rows.check(params);
        return rows;
    }
    // The same in two steps, for a caller that checks the slots later than it
    // loads them: the check's vote waits for the loads.
    QUIRL_DEVICE static SlotKeyRows load(const Quirl_fwd_mla_params &params, int batch, int n_block, int seqlen_k, int tidx) {
        SlotKeyRows rows;
        const int *slots = slot_row(params, batch);
#pragma unroll
        for (int pass = 0; pass < kPasses; ++pass) {
            const int position = Kernel_traits::kBlockN * n_block + Copy::row(tidx, pass);
            rows.slot[pass] = position < seqlen_k ? slots[position] : kNoSlot;
        }
        return rows;
    }
    QUIRL_DEVICE void check(const Quirl_fwd_mla_params &params) const {
        bool in_cache = true;
#pragma unroll
        for (int pass = 0; pass < kPasses; ++pass) in_cache = in_cache && slot_in_cache(params, slot[pass]);
        QUIRL_DEVICE_CHECK(dev::warp_all(in_cache), QUIRL_SLOT_CHECK_MESSAGE);
    }
    // An entry's positions are inside its indices row when its key length is at most topk.
    QUIRL_DEVICE static bool first_tile_readable(const Quirl_fwd_mla_params &params, int /*n_block_max*/, int seqlen_k) {
        return seqlen_k <= params.topk;
    }
    template <class Word>
    QUIRL_DEVICE SlotRows<Word, index_t, kPasses> rows(const Word *head_base, const Quirl_fwd_mla_params &params,
                                                        int /*n_block*/) const {
        SlotRows<Word, index_t, kPasses> rows;
        rows.head_base = head_base;
#pragma unroll
        for (int pass = 0; pass < kPasses; ++pass) rows.slot[pass] = slot[pass];
        rows.page_log2 = params.page_block_size_log2;
        rows.slot_mask = params.page_block_size - 1;
        rows.page_stride = params.k_batch_stride;
        rows.row_stride = params.k_row_stride;
        return rows;
    }
};

// Warp group 0's view of the same slots. Lane l of each warp loads the slots of
// tile columns 2 l and 2 l + 1 before the scores product, so that the loads'
// latency hides behind it; after it, each thread gathers by shuffles the
// liveness of its score columns 8 j + 2 (lane % 4) + h, which lane 4 j + lane % 4
// loaded, and masks the columns without a key (a position at or past the key
// length, or a -1 slot).
struct SlotColumns {
    int slot[2];  // columns 2 lane, 2 lane + 1; kNoSlot past the key length

    QUIRL_DEVICE static SlotColumns load(const Quirl_fwd_mla_params &params, int batch, int n_block, int seqlen_k, int lane,
                                         int block_n) {
        const int *slots = slot_row(params, batch);
        const int first = block_n * n_block + 2 * lane;
        SlotColumns c;
        c.slot[0] = first < seqlen_k ? slots[first] : kNoSlot;
        c.slot[1] = first + 1 < seqlen_k ? slots[first + 1] : kNoSlot;
        return c;
    }
    // Scores of columns without a key become -inf (register i is column 8 (i >> 2) + 2 (lane % 4) + (i & 1)).
    QUIRL_DEVICE void mask(float (&s)[32], int lane) const {
        const int pair = int(slot[0] != kNoSlot) | int(slot[1] != kNoSlot) << 1;
        if (dev::warp_all(pair == 3)) return;  // every column of the tile holds a key (uniform over the warp)
        // The eight lanes of equal lane % 4 gather their pairs by a butterfly:
        // lane 4 j + lane % 4 contributes bits 2 j, 2 j + 1.
        int live = pair << (2 * (lane / 4));
        live |= dev::shfl_xor(live, 4);
        live |= dev::shfl_xor(live, 8);
        live |= dev::shfl_xor(live, 16);
#pragma unroll
        for (int i = 0; i < 32; ++i)
            if (!((live >> (2 * (i >> 2) + (i & 1))) & 1u)) s[i] = -INFINITY;
    }
};

// The same for the transposed scores S^T of a float8 tile read into registers
// (keys as rows: thread t holds keys 16 w + g and 16 w + g + 8, w = t / 32,
// g = (t % 32) / 4). Lane 4 g + q loads the slot of key 16 w + g + 8 (q & 1),
// one load per thread before S^T, whose latency hides behind it; after it,
// the lane takes its other key's liveness from lane ^ 1 and masks the keys
// without a slot, in every query column.
struct SlotKeysTransposed {
    int slot;  // key 16 w + g + 8 (lane & 1); kNoSlot past the key length

    QUIRL_DEVICE static SlotKeysTransposed load(const Quirl_fwd_mla_params &params, int batch, int n_block, int seqlen_k, int tidx,
                                                int block_n) {
        const int position = block_n * n_block + 16 * (tidx / 32) + (tidx % 32) / 4 + 8 * (tidx & 1);
        return {position < seqlen_k ? slot_row(params, batch)[position] : kNoSlot};
    }
    // Register i holds key 16 w + g + 8 ((i >> 1) & 1).
    QUIRL_DEVICE void mask(float (&s)[32], int lane) const {
        const bool own = slot != kNoSlot;
        if (dev::warp_all(own)) return;  // every key of the warp's rows has a slot (uniform over the warp)
        const bool other = dev::shfl_xor(int(own), 1) != 0;
        const bool live[2] = {(lane & 1) ? other : own, (lane & 1) ? own : other};
#pragma unroll
        for (int i = 0; i < 32; ++i)
            if (!live[(i >> 1) & 1]) s[i] = -INFINITY;
    }
};

}  // namespace quirl
