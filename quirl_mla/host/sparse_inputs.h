// The input checks and record fields of the sparse front-end (mla_decode_sparse):
// every query token attends to the cache slots its row of `indices` names.
//
// Each (batch, position) pair of q is one entry of the kernels: a "sequence"
// of one new token whose query heads fold into rows over the cache's single
// latent head, and whose keys are the first key_count(entry) slots of its
// indices row. So the shared stages run over a geometry of batch * seqlen_q
// entries of one position each, and get_mla_metadata schedules those entries
// from their key counts, which are computed on the device.
#pragma once

#include <ATen/ATen.h>

#include <vector>

#include "quirl_mla/host/decode_stages.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl::host {

// The caller's sizes: q [batch, seqlen_q, heads_q, 576], indices [batch, seqlen_q, topk].
struct SparseShape {
    int batch;
    int seqlen_q;
    int heads_q;
    int topk;
    int entries() const { return batch * seqlen_q; }
};

struct SparseCacheSizes {
    int num_pages;
    int page_size;
};

// indices and topk_length (optional) of a call with heads_q query heads: device, dtype, dimensions and sizes.
SparseShape check_sparse_indices(const at::Tensor &indices, const at::Tensor &topk_length, int64_t heads_q);
// The same, and q and kcache (as [num_pages, page_size, 1, 576] after the
// library's 3-D form is widened): devices, dtypes, dimensions and sizes.
SparseShape check_sparse_inputs(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &indices,
                                const at::Tensor &topk_length);
// The caller's out and lse in the entries' layout for the shared stages: out
// as [batch * seqlen_q, 1, heads_q, 512] in place; lse in place for one
// position, else through `lse_stage`; the workspace past the key counts.
CallerBuffers entry_buffers(const SparseShape &shape, const CallerBuffers &caller, int num_sm_parts, at::Tensor &lse_stage);
// {out [batch, seqlen_q, heads_q, 512], lse [batch, heads_q, seqlen_q]} from
// the entries' results: the caller's tensors where given.
std::vector<at::Tensor> caller_results(const SparseShape &shape, const std::vector<at::Tensor> &entry_results,
                                       const CallerBuffers &caller, const at::Tensor &lse_stage);
// The kernels' view: batch * seqlen_q entries of one position, heads_q rows on one key head.
DecodeGeometry sparse_geometry(const SparseShape &shape);
// Where the keys per entry go, int32 [batch * seqlen_q] on q's device: the
// front of the workspace when given (its size already checked), else a new tensor.
at::Tensor bind_key_counts(const SparseShape &shape, const at::Tensor &indices, const at::Tensor &workspace);
// Writes them, once every check has passed: topk_length clamped to [0, topk]
// (one per sequence or per token), else topk. Device arithmetic only, so no
// read waits for the device.
void fill_key_counts(const SparseShape &shape, const at::Tensor &topk_length, const at::Tensor &counts);
// indices as [batch * seqlen_q, topk] rows (a view where the layout allows).
at::Tensor sparse_index_rows(const SparseShape &shape, const at::Tensor &indices);
// Page size, 16-byte rows of kcache and of the folded queries, and every tensor
// on q's device (the schedule when given).
SparseCacheSizes check_sparse_launch(const at::Tensor &kcache, CacheFormat::Layout layout, const at::Tensor &q, const FoldedRows &q_rows,
                                     const at::Tensor &index_rows, const at::Tensor &key_counts,
                                     const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits);
// The record's key source: the cache's rows, the slot rows and the key counts.
void fill_sparse_keys(Quirl_fwd_mla_params &params, const SparseShape &shape, const SparseCacheSizes &cache,
                      const at::Tensor &kcache, const at::Tensor &index_rows, const at::Tensor &key_counts,
                      const CacheFormat &format);
// Bytes of workspace a call needs: the entries' key counts, the split scratch
// of the entries, and the staging of the log-sum-exp when several positions
// share the call (the kernels write it per entry, [batch * seqlen_q, heads_q],
// which is not the caller's [batch, heads_q, seqlen_q]).
int64_t sparse_workspace_bytes(const SparseShape &shape, int num_sm_parts);

}  // namespace quirl::host
