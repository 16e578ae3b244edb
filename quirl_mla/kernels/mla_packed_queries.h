// Packed query tokens: each sequence's new tokens one after another, found
// through cu_seqlens_q, instead of seqlen_q tokens of every sequence. A batch
// entry then knows its query rows (their first packed row and count); a query
// tile beyond a sequence's rows skips the sequence, and the final results are
// written at the packed rows, the log-sum-exp in the caller's [heads_q, total_q].
#pragma once

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

// Folded query rows [begin, begin + count) of the packed batch; the uniform form's
// seqlen_q rows of the sequence's own block of q (begin 0).
struct QueryRows {
    int begin;
    int count;
};

// A sequence's tokens must be a range inside q of at most max_seqlen_q tokens:
// its q reads, out writes and split scratch rows stay inside their tensors.
QUIRL_DEVICE QueryRows query_rows(const Quirl_fwd_mla_params &params, int batch) {
    if (params.cu_seqlens_q_ptr == nullptr) return {0, params.seqlen_q};
    const int begin = params.cu_seqlens_q_ptr[batch], end = params.cu_seqlens_q_ptr[batch + 1];
    QUIRL_DEVICE_CHECK(begin >= 0 && begin <= end && end <= params.total_q && (end - begin) * params.ngroups <= params.seqlen_q,
                       "cu_seqlens_q: a sequence's tokens [cu_seqlens_q[b], cu_seqlens_q[b + 1]) are not an ascending range "
                       "inside q's total_q tokens of at most max_seqlen_q tokens");
    return {begin * params.ngroups, (end - begin) * params.ngroups};
}

// Where the final lse of folded row `row` of key/value head `head` goes (the
// record's lse strides): [batch, heads_q, seqlen_q] uniform, [heads_q, total_q] packed.
QUIRL_DEVICE int final_lse_index(const Quirl_fwd_mla_params &params, int batch, int head, int row) {
    return batch * params.lse_batch_stride + head * params.lse_head_stride + (row / params.ngroups) * params.lse_token_stride +
           (row % params.ngroups) * params.lse_group_stride;
}

// The sequence of packed token `token`: the last b with cu_seqlens_q[b] <= token
// (sequences of no tokens end where they begin). Binary search over batch + 1 entries.
QUIRL_DEVICE int packed_sequence_of(const Quirl_fwd_mla_params &params, int token) {
    int lo = 0, hi = params.batch_size - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (params.cu_seqlens_q_ptr[mid] <= token) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// What one combine block merges: row `q` of the sequence's split rows, written
// to output row `out_row` of the sequence's (uniform) or of the packed batch.
struct CombineRow {
    int batch;
    int head;
    int q;
    int out_row;
};

QUIRL_DEVICE CombineRow combine_row(const Quirl_fwd_mla_params &params, int block) {
    if (params.cu_seqlens_q_ptr == nullptr) {
        const int row_in_batch = params.seqlen_q * params.h;
        const int row = block % row_in_batch;
        return {block / row_in_batch, row / params.seqlen_q, row % params.seqlen_q, row % params.seqlen_q};
    }
    const int total_rows = params.total_q * params.ngroups;
    const int packed_row = block % total_rows;
    const int batch = packed_sequence_of(params, packed_row / params.ngroups);
    return {batch, block / total_rows, packed_row - params.cu_seqlens_q_ptr[batch] * params.ngroups, packed_row};
}

}  // namespace quirl
