/*
 * Checks a sparse call and recasts it for the shared stages, with each query token as a batch
 * entry of its own, then turns the entries' results back into the caller's shapes. The checks
 * yield a SparseShape, from which the later steps take their sizes. A caller's workspace is
 * divided by byte offsets that entry_buffers, bind_key_counts and sparse_workspace_bytes must
 * derive alike. bind_key_counts only finds memory for the counts, and fill_key_counts must write
 * them before anything reads them. The lse_stage set by entry_buffers has to reach caller_results,
 * which copies it into the caller's lse.
 */
#include "quirl_mla/host/sparse_inputs.h"

#include <climits>

#include "quirl_mla/host/size_limits.h"
#include "quirl_mla/host/workspace_plan.h"
#include "quirl_mla/platform/framework_device.h"

namespace quirl::host {

namespace {
void check_on_device(const at::Tensor &t, const char *name) { TORCH_CHECK(framework::on_device(t), name, " must be on CUDA"); }

// Rounds up to a multiple of 256: 24 bytes take 256, 400 take 512, and 0 stays 0.
int64_t aligned(int64_t bytes) { return (bytes + WorkspacePlan::kAlignment - 1) / WorkspacePlan::kAlignment * WorkspacePlan::kAlignment; }

// A sparse call's workspace: the entries' key counts, then the scratch of the
// shared stages (plan_workspace of the entries), then the log-sum-exp staging.
int64_t key_count_bytes(const SparseShape &shape) { return aligned(int64_t(shape.entries()) * int64_t(sizeof(int))); }
// The query heads go in as folded rows on one key head, so 6 entries of 128 heads with 4 SM parts
// need (6 + 4) * 1 * 128 = 1280 split rows. With one original position, plan_workspace never adds
// its own log-sum-exp stage; the one for several positions is placed after total_bytes by the
// functions below.
WorkspacePlan entry_plan(const SparseShape &shape, int num_sm_parts) {
    return plan_workspace(shape.entries(), shape.heads_q, 1, kHeadSizeV, num_sm_parts, 1, shape.heads_q);
}

// The workspace as one dimension of bytes; a view only where it is not one already.
at::Tensor workspace_bytes(const at::Tensor &workspace, int64_t needed, const char *what) {
    TORCH_CHECK(workspace.scalar_type() == at::kByte || workspace.scalar_type() == at::kFloat,
                "workspace must have dtype uint8 or float32, but it has ", workspace.scalar_type());
    TORCH_CHECK(workspace.is_contiguous(), "workspace must be contiguous");
    TORCH_CHECK(starts_on_16_bytes(workspace), "workspace must start on a 16-byte boundary");
    TORCH_CHECK(int64_t(workspace.nbytes()) >= needed, "workspace holds ", workspace.nbytes(), " bytes, but this call needs ", needed,
                " for ", what, " (quirl.mla_sparse_workspace_size gives the size for a configuration)");
    // The first view turns elements into bytes and the second flattens: float32 [2, 8] becomes [2,
    // 32], then [64]. Offsets into the result are therefore plain byte counts.
    return workspace.scalar_type() == at::kByte && workspace.dim() == 1 ? workspace : workspace.view(at::kByte).view({-1});
}
}  // namespace

SparseShape check_sparse_indices(const at::Tensor &indices, const at::Tensor &topk_length, int64_t heads_q) {
    check_on_device(indices, "indices");
    TORCH_CHECK(indices.scalar_type() == at::kInt, "indices must have dtype int32, but it has ", indices.scalar_type());
    check_dims(indices, 3, "indices", "(batch_size, seqlen_q, topk)");
    // Must precede the product below: two factors of at most 2^31 - 1 cannot overflow its 64-bit
    // multiplication.
    check_sizes_fit_int(indices, "indices", "(batch_size, seqlen_q, topk)");
    // The margin under INT_MAX matters because a key count can be as large as topk, and the kernel
    // adds kBlockN - 1 to it in 32 bits when it counts tiles.
    TORCH_CHECK(indices.size(2) >= 1 && indices.size(2) <= INT_MAX - 64,
                "indices must select at least one slot per query token (topk >= 1), but it has shape ", indices.sizes());
    // The record carries only the step between rows, so the slots within a row must be adjacent.
    TORCH_CHECK(indices.stride(2) == 1, "indices must have a contiguous last dimension, but it has strides ", indices.strides());
    TORCH_CHECK(indices.size(0) > 0 && indices.size(1) > 0, "indices must hold at least one query token, but it has shape ",
                indices.sizes());
    // Each token is an entry of the schedule; the entries and their split rows (one more per SM part) are counted in 32 bits.
    check_size_at_most(indices.size(0) * indices.size(1), INT_MAX - MaxNumSmParts, "batch_size * seqlen_q, the query tokens,",
                       "the kernels count entries and their split rows in 32-bit integers");
    TORCH_CHECK(heads_q > 0 && heads_q <= INT_MAX - 64, "num_heads_q must be a positive number of query heads, got ", heads_q);
    // The casts lose nothing, as each size was bounded above, and the bound on the product keeps
    // entries() within an int.
    const SparseShape shape{static_cast<int>(indices.size(0)), static_cast<int>(indices.size(1)), static_cast<int>(heads_q),
                            static_cast<int>(indices.size(2))};
    if (topk_length.defined()) {
        check_on_device(topk_length, "topk_length");
        TORCH_CHECK(topk_length.scalar_type() == at::kInt, "topk_length must have dtype int32, but it has ", topk_length.scalar_type());
        // The number of dimensions tells the two forms apart, which is what fill_key_counts later
        // goes by.
        const bool per_sequence = topk_length.dim() == 1 && topk_length.size(0) == shape.batch;
        const bool per_token = topk_length.dim() == 2 && topk_length.size(0) == shape.batch && topk_length.size(1) == shape.seqlen_q;
        TORCH_CHECK(per_sequence || per_token, "topk_length must have shape (batch_size) = (", shape.batch,
                    ") or (batch_size, seqlen_q) = (", shape.batch, ", ", shape.seqlen_q, "), but it has shape ", topk_length.sizes());
        check_same_device(topk_length, indices, "topk_length");
    }
    return shape;
}

// Expects kcache already widened to four dimensions, since its head count is read from dimension
// 2.
SparseShape check_sparse_inputs(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &indices,
                                const at::Tensor &topk_length) {
    check_on_device(q, "q");
    check_on_device(kcache, "kcache");
    TORCH_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf, "q must have dtype bfloat16 or float16, but it has ",
                q.scalar_type());
    check_dims(q, 4, "q", "(batch_size, seqlen_q, num_heads_q, 576)");
    check_sizes_fit_int(q, "q", "(batch_size, seqlen_q, num_heads_q, 576)");
    check_sizes_fit_int(kcache, "kcache", "(num_pages, page_size, 1, row)");
    TORCH_CHECK(q.stride(-1) == 1, "q must have a contiguous last dimension, but it has strides ", q.strides());
    TORCH_CHECK(kcache.size(2) == 1, "kcache must hold one latent head (size 2 of a 4-dimensional cache is 1), but it has shape ",
                kcache.sizes());
    TORCH_CHECK(kcache.stride(-1) == 1, "kcache must have a contiguous last dimension, but it has strides ", kcache.strides());
    TORCH_CHECK(kcache.size(0) > 0 && kcache.size(1) > 0, "kcache must hold at least one page of at least one token, but it has shape ",
                kcache.sizes());
    check_same_device(kcache, q, "kcache");
    check_same_device(indices, q, "indices");
    TORCH_CHECK(q.size(2) > 0, "q must have at least one head, but it has shape ", q.sizes());
    const SparseShape shape = check_sparse_indices(indices, topk_length, q.size(2));
    // The returned shape takes batch and seqlen_q from indices alone, so they have to agree with q
    // before any buffer is sized by them.
    TORCH_CHECK(indices.size(0) == q.size(0) && indices.size(1) == q.size(1),
                "indices must have shape (batch_size, seqlen_q, topk) with q's batch_size and seqlen_q ", q.sizes().slice(0, 2),
                ", but it has shape ", indices.sizes());
    return shape;
}

// The returned out and workspace share the caller's memory, and buffers the caller left undefined
// stay undefined. lse_stage is set only for a given lse with several positions. num_sm_parts must
// be the count used to size the workspace, because the stage's offset depends on it.
CallerBuffers entry_buffers(const SparseShape &shape, const CallerBuffers &caller, int num_sm_parts, at::Tensor &lse_stage) {
    CallerBuffers entries;
    at::Tensor bytes;
    if (caller.workspace.defined()) {
        // Tests for the whole call's bytes, so the narrow for the stage below stays in range.
        bytes = workspace_bytes(caller.workspace, sparse_workspace_bytes(shape, num_sm_parts), "this configuration");
        // The split scratch follows the key counts: the shared stages skip them by offset, not by a view.
        entries.workspace = bytes;
        entries.workspace_offset = key_count_bytes(shape);
    }
    if (caller.out.defined()) {
        const std::vector<int64_t> expected{shape.batch, shape.seqlen_q, shape.heads_q, kHeadSizeV};
        TORCH_CHECK(caller.out.sizes() == at::IntArrayRef(expected), "out must have shape ", at::IntArrayRef(expected),
                    ", but it has shape ", caller.out.sizes());
        TORCH_CHECK(caller.out.is_contiguous(), "out must be contiguous (the kernels write its rows in place), but it has strides ",
                    caller.out.strides());
        // Contiguity, checked above, lets this be a view: [2, 3, 128, 512] becomes [6, 1, 128,
        // 512] over the same rows.
        entries.out = caller.out.view({shape.entries(), 1, shape.heads_q, kHeadSizeV});
    }
    if (caller.lse.defined()) {
        const std::vector<int64_t> expected{shape.batch, shape.heads_q, shape.seqlen_q};
        TORCH_CHECK(caller.lse.sizes() == at::IntArrayRef(expected), "lse must have shape ", at::IntArrayRef(expected),
                    ", but it has shape ", caller.lse.sizes());
        TORCH_CHECK(caller.lse.is_contiguous(), "lse must be contiguous (the kernels write its rows in place), but it has strides ",
                    caller.lse.strides());
        if (shape.seqlen_q == 1) {
            entries.lse = caller.lse;  // [batch, heads_q, 1]: the entries' own order
        } else {
            // Widened first, since entries times heads may pass 2^31 even though each fits an int.
            const int64_t count = int64_t(shape.entries()) * shape.heads_q;
            const int64_t offset = key_count_bytes(shape) + entry_plan(shape, num_sm_parts).total_bytes;
            // The float view needs a byte length and offset divisible by 4; the offset is a
            // multiple of 256. Without a workspace, the stage takes its dtype and device from the
            // caller's lse.
            lse_stage = bytes.defined() ? bytes.narrow(0, offset, count * int64_t(sizeof(float))).view(at::kFloat).view(
                                              {shape.entries(), shape.heads_q, 1})
                                        : at::empty({shape.entries(), shape.heads_q, 1}, caller.lse.options());
            entries.lse = lse_stage;
        }
    }
    return entries;
}

std::vector<at::Tensor> caller_results(const SparseShape &shape, const std::vector<at::Tensor> &entry_results,
                                       const CallerBuffers &caller, const at::Tensor &lse_stage) {
    at::Tensor out = caller.out.defined() ? caller.out : entry_results[0].view({shape.batch, shape.seqlen_q, shape.heads_q, kHeadSizeV});
    // Entry i is batch i / seqlen_q, position i % seqlen_q. With 3 positions, entry 4 is batch 1,
    // position 1, and its head h lands at [1, h, 1].
    const auto by_token = [&](const at::Tensor &t) { return t.view({shape.batch, shape.seqlen_q, shape.heads_q}).permute({0, 2, 1}); };
    at::Tensor lse;
    if (caller.lse.defined()) {
        // With one position there is no stage: the entries' lse was the caller's own tensor.
        if (lse_stage.defined()) caller.lse.copy_(by_token(lse_stage));
        lse = caller.lse;
    } else {
        // The permuted view is not dense for several positions and heads, so contiguous() then
        // copies it into the returned order.
        lse = by_token(entry_results[1]).contiguous();
    }
    return {out, lse};
}

// One key head makes every query head a member of a single group, so seqlen_q = 1 position *
// heads_q. A call of batch 2, 3 positions and 128 heads becomes 6 entries of 128 rows.
DecodeGeometry sparse_geometry(const SparseShape &shape) {
    DecodeGeometry g{};
    g.batch_size = shape.entries();
    g.seqlen_q_ori = 1;
    g.num_heads_ori = shape.heads_q;
    g.num_heads_k = 1;
    g.ngroups = shape.heads_q;
    g.seqlen_q = shape.heads_q;
    g.head_size = kHeadSize;
    g.head_size_v = kHeadSizeV;
    g.is_causal = false;  // a token's keys are a set it sees whole
    return g;
}

// The contents are undefined until fill_key_counts runs. With a workspace the result aliases its
// first bytes.
at::Tensor bind_key_counts(const SparseShape &shape, const at::Tensor &indices, const at::Tensor &workspace) {
    if (!workspace.defined()) return at::empty({shape.entries()}, indices.options().dtype(at::kInt));
    const at::Tensor bytes = workspace_bytes(workspace, key_count_bytes(shape), "the key counts");
    // Leaves out the alignment padding: 6 entries use 24 of the 256 bytes, giving exactly 6
    // counts.
    return bytes.narrow(0, 0, int64_t(shape.entries()) * int64_t(sizeof(int))).view(at::kInt);
}

void fill_key_counts(const SparseShape &shape, const at::Tensor &topk_length, const at::Tensor &counts) {
    if (!topk_length.defined()) {
        counts.fill_(shape.topk);
        return;
    }
    // expand repeats a sequence's length over its positions without copying.
    const at::Tensor per_token = topk_length.dim() == 1 ? topk_length.unsqueeze(1).expand({shape.batch, shape.seqlen_q}) : topk_length;
    at::Tensor grid = counts.view({shape.batch, shape.seqlen_q});
    // Writes through grid into counts. With topk 32, lengths of -1, 10 and 50 become 0, 10 and 32,
    // so no count runs past the end of an indices row.
    at::clamp_out(grid, per_token, 0, shape.topk);
}

// reshape copies when the batches' rows are not evenly spaced, so the row step must be read from
// this result and not from indices.
at::Tensor sparse_index_rows(const SparseShape &shape, const at::Tensor &indices) {
    return indices.reshape({shape.entries(), shape.topk});
}

SparseCacheSizes check_sparse_launch(const at::Tensor &kcache, CacheFormat::Layout layout, const at::Tensor &q, const FoldedRows &q_rows,
                                     const at::Tensor &index_rows, const at::Tensor &key_counts,
                                     const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits) {
    const SparseCacheSizes cache{static_cast<int>(kcache.size(0)), static_cast<int>(kcache.size(1))};
    // A power of two makes the page_block_size_log2 stored by fill_sparse_keys exact.
    TORCH_CHECK(is_supported_page_block_size(cache.page_size), "kcache must hold a power of two from 1 to ", MaxPageBlockSize,
                " tokens per page (size 1), but holds ", cache.page_size);
    TORCH_CHECK(kcache.size(0) <= INT_MAX, "kcache holds more than 2^31 - 1 pages");
    check_16_byte_steps(kcache, layout == CacheFormat::Layout::kQueryDtype ? "kcache" : "a float8 kcache");
    check_16_byte_steps(q_rows, q.element_size(), "q (with its heads folded into rows)");
    // Bounded sizes do not bound the step: rows of 32 slots sliced from a tensor 100 wide lie 100
    // elements apart.
    TORCH_CHECK(index_rows.stride(0) <= INT_MAX, "indices rows are more than 2^31 - 1 elements apart");
    check_same_device(key_counts, q, "topk_length");
    if (tile_scheduler_metadata.defined()) check_same_device(tile_scheduler_metadata, q, "tile_scheduler_metadata");
    if (num_splits.defined()) check_same_device(num_splits, q, "num_splits");
    return cache;
}

// Stores raw pointers without owning anything: kcache, index_rows, key_counts and the scale tensor
// must outlive the kernels' use of the record.
void fill_sparse_keys(Quirl_fwd_mla_params &params, const SparseShape &shape, const SparseCacheSizes &cache,
                      const at::Tensor &kcache, const at::Tensor &index_rows, const at::Tensor &key_counts,
                      const CacheFormat &format) {
    params.seqlens_k_ptr = static_cast<int *>(key_counts.data_ptr());
    params.k_ptr = kcache.data_ptr();
    // Values are the leading channels of the same rows, hence the same start and strides as the
    // keys.
    params.v_ptr = kcache.data_ptr();
    params.k_batch_stride = params.v_batch_stride = kcache.stride(0);
    params.k_row_stride = params.v_row_stride = kcache.stride(1);
    params.k_head_stride = params.v_head_stride = kcache.stride(2);
    params.page_block_size = cache.page_size;
    params.page_block_size_log2 = page_block_size_log2(cache.page_size);
    params.num_pages = cache.num_pages;
    // Without a scale tensor the pointer is null, and without a scale value the scalar is 1.
    params.kv_scale_ptr = format.scale.defined() ? format.scale.data_ptr<float>() : nullptr;
    params.kv_scale = static_cast<float>(format.scale_value.value_or(1.0));
    params.indices = static_cast<const int *>(index_rows.data_ptr());
    params.indices_row_stride = index_rows.stride(0);
    params.topk = shape.topk;
}

// For batch 2, 3 positions, 128 heads and 4 SM parts: 256 bytes of counts, 2621440 + 5120 of split
// scratch and 3072 of staging make 2629888. The staging is counted whether or not the caller
// passes an lse.
int64_t sparse_workspace_bytes(const SparseShape &shape, int num_sm_parts) {
    const int64_t end = key_count_bytes(shape) + entry_plan(shape, num_sm_parts).total_bytes;
    if (shape.seqlen_q == 1) return end;
    return end + aligned(int64_t(shape.entries()) * shape.heads_q * int64_t(sizeof(float)));
}

}  // namespace quirl::host
