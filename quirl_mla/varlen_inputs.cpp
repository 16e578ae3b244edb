/*
 * Checks a batch of packed queries and turns it into the geometry and kernel arguments of a
 * decode. check_packed_query vets shapes, dtype and placement, packed_geometry then rewrites a
 * geometry computed as if q were one long sequence, and fill_packed_queries hands the offsets to
 * the kernel record. The checks come first, because packed_geometry takes the batch size straight
 * from cu_seqlens_q.
 */
#include "quirl_mla/varlen_inputs.h"

#include <climits>

#include "quirl_mla/platform/framework_device.h"
#include "quirl_mla/size_limits.h"

namespace quirl::host {

// Looks at tensor properties only, not at the offsets stored on the device: that they ascend and
// that no sequence exceeds max_seqlen_q is up to the caller.
void check_packed_query(const at::Tensor &q, const at::Tensor &cu_seqlens_q, int64_t max_seqlen_q) {
    TORCH_CHECK(q.dim() == 3, "q must have 3 dimensions (total_q, num_heads, head_size): the sequences' new tokens one after "
                "another, but it has shape ", q.sizes());
    TORCH_CHECK(cu_seqlens_q.scalar_type() == at::kInt, "cu_seqlens_q must have dtype int32, but it has ", cu_seqlens_q.scalar_type());
    TORCH_CHECK(cu_seqlens_q.dim() == 1 && cu_seqlens_q.size(0) >= 2,
                "cu_seqlens_q must have shape (batch_size + 1), at least one sequence, but it has shape ", cu_seqlens_q.sizes());
    // Compares entries, not sequences: 4096 offsets pass and describe 4095 sequences.
    TORCH_CHECK(cu_seqlens_q.size(0) <= MaxBatchSize, "cu_seqlens_q holds ", cu_seqlens_q.size(0) - 1,
                " sequences; the schedule supports at most ", MaxBatchSize - 1);
    TORCH_CHECK(cu_seqlens_q.is_contiguous(), "cu_seqlens_q must be contiguous, but it has strides ", cu_seqlens_q.strides());
    TORCH_CHECK(framework::on_device(cu_seqlens_q), "cu_seqlens_q must be on CUDA");
    check_same_device(cu_seqlens_q, q, "cu_seqlens_q");
    // A bound, not the longest sequence itself: a captured graph keeps one for every step.
    TORCH_CHECK(max_seqlen_q >= 0 && (max_seqlen_q > 0 || q.size(0) == 0),
                "max_seqlen_q must bound the tokens of every sequence: at least 1 when q holds tokens (0 only for none), got ",
                max_seqlen_q);
}

DecodeGeometry packed_geometry(const DecodeGeometry &as_one_sequence, const at::Tensor &cu_seqlens_q, int64_t max_seqlen_q,
                               bool is_causal) {
    DecodeGeometry g = as_one_sequence;
    g.batch_size = static_cast<int>(cu_seqlens_q.size(0) - 1);
    // Here seqlen_q_ori still counts all packed tokens; in g it is replaced by the per-sequence
    // bound below.
    g.total_q = as_one_sequence.seqlen_q_ori;
    // The kernels count every packed row of every head, and the longest sequence's rows of the split scratch, in 32 bits.
    TORCH_CHECK(int64_t(g.total_q) * g.num_heads_ori < INT_MAX, "q holds ", g.total_q, " tokens of ", g.num_heads_ori,
                " heads: 2^31 rows or more");
    // Checked before the multiplication, so the 64-bit product with ngroups cannot overflow. A
    // bound of 3 tokens with 128 groups gives 384 rows.
    check_size_at_most(max_seqlen_q, INT_MAX, "max_seqlen_q", "the kernels count in 32-bit integers");
    const int64_t rows = max_seqlen_q * g.ngroups;
    TORCH_CHECK(rows <= kMaxQueryRows, "max_seqlen_q x num_heads / num_heads_k, the query rows the kernels see per key/value "
                "head, is ", max_seqlen_q, " x ", g.ngroups, " = ", rows, ", but must be at most ", kMaxQueryRows,
                " (their 64-row tiles are counted in 32-bit integers)");
    g.seqlen_q_ori = static_cast<int>(max_seqlen_q);
    g.seqlen_q = static_cast<int>(rows);
    // Sequences of one token see every key.
    g.is_causal = max_seqlen_q > 1 && is_causal;
    return g;
}

// The non-null pointer selects the packed form; total_q and the strides are not set here.
void fill_packed_queries(Quirl_fwd_mla_params &params, const at::Tensor &cu_seqlens_q) {
    params.cu_seqlens_q_ptr = static_cast<const int *>(cu_seqlens_q.data_ptr());
}

}  // namespace quirl::host
