// The input checks and record fields of packed queries: every sequence's new
// tokens one after another, q [total_q, num_heads_q, 576], with cu_seqlens_q
// [batch_size + 1] (int32, on the device) giving sequence b tokens
// [cu_seqlens_q[b], cu_seqlens_q[b + 1]), at most max_seqlen_q of them.
// max_seqlen_q is a bound (it may exceed q.size(0)); q's rows from
// cu_seqlens_q[batch_size] on are padding, written as zero rows with lse +inf.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

#include "quirl_mla/decode_stages.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl::host {

// q's dimensions and cu_seqlens_q's dtype, shape and device, before any size is read.
void check_packed_query(const at::Tensor &q, const at::Tensor &cu_seqlens_q, int64_t max_seqlen_q);
// The packed geometry from the paged geometry of q as one sequence of total_q
// positions: batch_size sequences of up to max_seqlen_q tokens each.
DecodeGeometry packed_geometry(const DecodeGeometry &as_one_sequence, const at::Tensor &cu_seqlens_q, int64_t max_seqlen_q,
                               bool is_causal);
void fill_packed_queries(Quirl_fwd_mla_params &params, const at::Tensor &cu_seqlens_q);

}  // namespace quirl::host
