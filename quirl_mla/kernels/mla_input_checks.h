// Device-side checks of the attention kernel's inputs that the host cannot read
// without waiting for the device: the schedule rows, the split prefix array,
// the key lengths against the block table, and the page indices. A violation
// is a device assertion (a message naming the tensor and the rule, then a
// trap), never an access outside a tensor. Every check is a few comparisons of
// block-uniform values, once per block, batch entry or page lookup.
//
// Together the row checks prove that the schedule is one this batch's key
// lengths could have: row 0 begins at the batch's first key, every row begins
// where the one before it ended (at the next sequence when that one is
// finished, else at the same key with the next split), and the last row
// finishes the batch; so every key block is covered exactly once and the
// split numbers of a sequence run 0, 1, ... in row order. The split prefix
// array must then give each sequence exactly as many splits as its entries
// write, inside the scratch.
#pragma once

#include <climits>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

// Words 0..3 of a schedule row, read with one 16-byte load.
struct alignas(16) ScheduleRowHead {
    int begin_idx, begin_seqlen, end_idx, end_seqlen;
};

// Word 4 of a schedule row.
constexpr int kScheduleSplitWord = 4;

// The longest key length whose tile count, ceil(length / kBlockN), 32-bit
// arithmetic can form.
template <int kBlockN>
constexpr int kMaxSeqlenK = INT_MAX - (kBlockN - 1);

QUIRL_DEVICE const int *schedule_row(const Quirl_fwd_mla_params &params, int partition) {
    return params.tile_scheduler_metadata_ptr + partition * TileSchedulerMetaDataSize;
}

// Where the row after `partition` begins; past the last row, the batch's end.
QUIRL_DEVICE void next_row_begin(const Quirl_fwd_mla_params &params, int partition, int &begin_idx, int &begin_seqlen,
                                 int &begin_n_split_idx) {
    if (partition + 1 < params.num_sm_parts) {
        const int *next = schedule_row(params, partition + 1);
        const ScheduleRowHead head = *reinterpret_cast<const ScheduleRowHead *>(next);
        begin_idx = head.begin_idx;
        begin_seqlen = head.begin_seqlen;
        begin_n_split_idx = next[kScheduleSplitWord];
    } else {
        begin_idx = params.batch_size;
        begin_seqlen = 0;
        begin_n_split_idx = 0;
    }
}

// Row `partition` by itself. A part without work has begin_idx == batch_size,
// and so has every row after it; any other row lies inside the batch.
template <int kBlockN>
QUIRL_DEVICE void check_schedule_row(const Quirl_fwd_mla_params &params, int partition, const ScheduleRowHead &row,
                                     int begin_n_split_idx) {
    if (row.begin_idx == params.batch_size) {
        QUIRL_DEVICE_CHECK(partition > 0, "tile_scheduler_metadata: row 0 has no work, so no row covers the batch's first sequence");
        int next_idx, next_seqlen, next_split;
        next_row_begin(params, partition, next_idx, next_seqlen, next_split);
        QUIRL_DEVICE_CHECK(next_idx == params.batch_size,
                           "tile_scheduler_metadata: a row with work follows a row without (begin_idx == batch_size)");
        return;
    }
    QUIRL_DEVICE_CHECK(row.begin_idx >= 0 && row.begin_idx <= row.end_idx && row.end_idx < params.batch_size,
                       "tile_scheduler_metadata: a row's sequences are not 0 <= begin_idx <= end_idx < batch_size "
                       "(a schedule made for another batch?)");
    QUIRL_DEVICE_CHECK(row.begin_seqlen >= 0 && row.begin_seqlen % kBlockN == 0 && begin_n_split_idx >= 0 &&
                           (row.begin_seqlen == 0) == (begin_n_split_idx == 0),
                       "tile_scheduler_metadata: a row's begin_seqlen is not a non-negative multiple of 64, or its "
                       "begin_n_split_idx is not 0 exactly when it begins at key 0");
    QUIRL_DEVICE_CHECK(row.begin_idx < row.end_idx || row.begin_seqlen <= row.end_seqlen,
                       "tile_scheduler_metadata: a row ends before it begins (end_seqlen < begin_seqlen in one sequence)");
    QUIRL_DEVICE_CHECK(partition > 0 || (row.begin_idx == 0 && row.begin_seqlen == 0),
                       "tile_scheduler_metadata: row 0 does not begin at the batch's first key");
}

// Whether a sequence of seqlen_k keys fits its block-table row: its length
// has a tile count 32-bit arithmetic can form, and its ceil(seqlen_k /
// page_block_size) pages are entries of the row. A page of kBlockN keys (the
// one-page-per-tile kernels) needs no page size from the record.
template <int kBlockN, bool kPagePerTile>
QUIRL_DEVICE bool block_table_holds(const Quirl_fwd_mla_params &params, int seqlen_k) {
    if (seqlen_k > kMaxSeqlenK<kBlockN>) return false;
    if constexpr (kPagePerTile) {
        return (seqlen_k + (kBlockN - 1)) / kBlockN <= params.max_num_blocks_per_seq;
    } else {
        const int pages = (seqlen_k >> params.page_block_size_log2) + ((seqlen_k & (params.page_block_size - 1)) != 0);
        return pages <= params.max_num_blocks_per_seq;
    }
}

// The key length of a batch entry's sequence against the block table, and the
// position where the entry begins against the key length.
template <int kBlockN, bool kPagePerTile>
QUIRL_DEVICE void check_entry_keys(const Quirl_fwd_mla_params &params, int seqlen_k, int begin_position) {
    static_assert(kMaxSeqlenK<kBlockN> == 2147483584, "the message names this bound");
    QUIRL_DEVICE_CHECK(seqlen_k <= kMaxSeqlenK<kBlockN>,
                       "seqlens_k: a key length exceeds 2147483584, the longest whose 64-key tiles 32-bit arithmetic "
                       "can count (a schedule made for other key lengths?)");
    QUIRL_DEVICE_CHECK((block_table_holds<kBlockN, kPagePerTile>(params, seqlen_k)),
                       "seqlens_k: a key length needs more pages than a block_table row holds (ceil(seqlen_k / "
                       "page_block_size) > block_table.size(1))");
    QUIRL_DEVICE_CHECK(begin_position <= seqlen_k,
                       "tile_scheduler_metadata: a row's begin_seqlen lies beyond its sequence's key length "
                       "(a schedule made for other key lengths?)");
}

// The row ends at key `end_seqlen` of sequence `end_idx` of length `seqlen_k`,
// in split `n_split_idx` of it; the next row must begin there.
template <int kBlockN>
QUIRL_DEVICE void check_row_continues(const Quirl_fwd_mla_params &params, int partition, int end_idx, int end_seqlen, int seqlen_k,
                                      int n_split_idx) {
    const bool finished = end_seqlen == seqlen_k;
    QUIRL_DEVICE_CHECK(end_seqlen >= 0 && end_seqlen <= seqlen_k && (finished || end_seqlen % kBlockN == 0),
                       "tile_scheduler_metadata: a row's end_seqlen is neither its sequence's key length nor a multiple of 64 "
                       "inside it (a schedule made for other key lengths?)");
    int next_idx, next_seqlen, next_split;
    next_row_begin(params, partition, next_idx, next_seqlen, next_split);
    const bool continues = finished ? (next_idx == end_idx + 1 && next_seqlen == 0 && next_split == 0)
                                    : (next_idx == end_idx && next_seqlen == end_seqlen && next_split == n_split_idx + 1);
    QUIRL_DEVICE_CHECK(continues,
                       "tile_scheduler_metadata: the next row does not begin where this row ends, or the last row does not "
                       "finish the batch (a schedule made for other key lengths?)");
}

// The split prefix array gives the entry's sequence its split rows
// [num_splits[batch], num_splits[batch + 1]) of the scratch; the entry writes
// split n_split_idx of them, the last one when it finishes the sequence (a
// sequence of one split is written in final form). Returns the entry's row.
QUIRL_DEVICE int checked_split_row(const Quirl_fwd_mla_params &params, int batch, int n_split_idx, bool finishes) {
    const int split_offset = params.num_splits_ptr[batch];
    const int split_end = params.num_splits_ptr[batch + 1];
    QUIRL_DEVICE_CHECK(split_offset >= 0 && split_offset < split_end && split_end <= params.batch_size + params.num_sm_parts,
                       "num_splits: a sequence's split rows [num_splits[b], num_splits[b + 1]) are empty or outside the "
                       "batch_size + num_sm_parts rows of the split scratch");
    const int count = split_end - split_offset;
    QUIRL_DEVICE_CHECK(finishes ? n_split_idx == count - 1 : n_split_idx < count - 1,
                       "num_splits: a sequence's split count differs from the splits the schedule gives it "
                       "(num_splits from another schedule?)");
    return split_offset + n_split_idx;
}

// A page index read from the block table, against the cache's pages.
QUIRL_DEVICE bool page_in_cache(const Quirl_fwd_mla_params &params, int page) { return page >= 0 && page < params.num_pages; }

#define QUIRL_PAGE_CHECK_MESSAGE \
    "block_table: an entry inside a sequence's key range is not a page of kcache (outside [0, num_pages))"

QUIRL_DEVICE void check_page(const Quirl_fwd_mla_params &params, int page) {
    QUIRL_DEVICE_CHECK(page_in_cache(params, page), QUIRL_PAGE_CHECK_MESSAGE);
}

// The same for pages read by each thread of a warp: `all_in_cache` is the
// warp's vote, so the failure branch is uniform.
QUIRL_DEVICE void check_pages(bool all_in_cache) { QUIRL_DEVICE_CHECK(all_in_cache, QUIRL_PAGE_CHECK_MESSAGE); }

}  // namespace quirl
