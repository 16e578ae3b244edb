// Packed query tokens: each sequence's new tokens one after another, found
// through cu_seqlens_q, instead of seqlen_q tokens of every sequence. A batch
// entry then knows its query rows (their first packed row and count); a query
// tile beyond a sequence's rows skips the sequence, and the final results are
// written at the packed rows, the log-sum-exp in the caller's [heads_q, total_q].
#pragma once

#include <cmath>
#include <cstdint>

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
// Each entry's block checks the rules that keep its own accesses inside them,
// one message per rule; together over every sequence they say cu_seqlens_q
// starts at 0, never decreases and ends at most at total_q, so every row below
// its last entry belongs to exactly one sequence (the rows past it are padding).
QUIRL_DEVICE QueryRows query_rows(const Quirl_fwd_mla_params &params, int batch) {
    if (params.cu_seqlens_q_ptr == nullptr) return {0, params.seqlen_q};
    const int begin = params.cu_seqlens_q_ptr[batch], end = params.cu_seqlens_q_ptr[batch + 1];
    QUIRL_DEVICE_CHECK(batch > 0 || begin == 0, "cu_seqlens_q: cu_seqlens_q[0] is not 0 (the first sequence begins at q's row 0)");
    QUIRL_DEVICE_CHECK(begin >= 0 && begin <= end,
                       "cu_seqlens_q: an entry is negative or below the one before it (cu_seqlens_q[b + 1] < cu_seqlens_q[b]): "
                       "the offsets must not decrease");
    QUIRL_DEVICE_CHECK(end <= params.total_q,
                       "cu_seqlens_q: an entry exceeds total_q (cu_seqlens_q[b + 1] > q.size(0)): a sequence's tokens lie past q");
    QUIRL_DEVICE_CHECK((end - begin) * params.ngroups <= params.seqlen_q,
                       "cu_seqlens_q: a sequence has more than max_seqlen_q tokens (cu_seqlens_q[b + 1] - cu_seqlens_q[b] > "
                       "max_seqlen_q)");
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
// A packed row at or past cu_seqlens_q[batch_size] is padding (q of a size
// fixed for a captured graph): no sequence's, written as a zero row, lse +inf.
struct CombineRow {
    int batch;
    int head;
    int q;
    int out_row;
    bool padding;
};

QUIRL_DEVICE CombineRow combine_row(const Quirl_fwd_mla_params &params, int block) {
    if (params.cu_seqlens_q_ptr == nullptr) {
        const int row_in_batch = params.seqlen_q * params.h;
        const int row = block % row_in_batch;
        return {block / row_in_batch, row / params.seqlen_q, row % params.seqlen_q, row % params.seqlen_q, false};
    }
    const int total_rows = params.total_q * params.ngroups;
    const int packed_row = block % total_rows;
    const int head = block / total_rows;
    if (packed_row >= params.cu_seqlens_q_ptr[params.batch_size] * params.ngroups) return {0, head, 0, packed_row, true};
    const int batch = packed_sequence_of(params, packed_row / params.ngroups);
    return {batch, head, packed_row - params.cu_seqlens_q_ptr[batch] * params.ngroups, packed_row, false};
}

// A padding row's output, kColsPerThread columns per thread, and its lse (+inf: the form of a row without keys).
template <typename Element, int kColsPerThread>
QUIRL_DEVICE void write_padding_row(const Quirl_fwd_mla_params &params, const CombineRow &target, int tidx) {
    if (tidx == 0) static_cast<float *>(params.softmax_lse_ptr)[final_lse_index(params, 0, target.head, target.out_row)] = INFINITY;
    struct alignas(sizeof(Element) * kColsPerThread) Zeros {
        Element v[kColsPerThread];
    };
    Zeros zeros;
#pragma unroll
    for (int k = 0; k < kColsPerThread; ++k) zeros.v[k] = Element(0.0f);
    Element *out = static_cast<Element *>(params.o_ptr) + int64_t(target.head) * params.o_head_stride +
                   int64_t(target.out_row) * params.o_row_stride + kColsPerThread * tidx;
    *reinterpret_cast<Zeros *>(out) = zeros;
}

}  // namespace quirl
