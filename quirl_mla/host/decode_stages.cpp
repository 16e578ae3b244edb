#include "quirl_mla/host/decode_stages.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include <ATen/TensorUtils.h>
#include <cutlass/numeric_types.h>

#include "quirl_mla/host/size_limits.h"
#include "quirl_mla/host/workspace_plan.h"
#include "quirl_mla/platform/framework_device.h"
#include "quirl_mla/quirl_fwd_mla.h"

namespace quirl::host {

namespace {
void check_caller_tensor(const at::Tensor &t, const char *name, at::IntArrayRef expected_shape, at::ScalarType dtype,
                         const at::Tensor &q) {
    TORCH_CHECK(t.sizes() == expected_shape, name, " must have shape ", expected_shape, ", but it has shape ", t.sizes());
    TORCH_CHECK(t.scalar_type() == dtype, name, " must have dtype ", dtype, ", but it has ", t.scalar_type());
    check_same_device(t, q, name);
    TORCH_CHECK(t.is_contiguous(), name, " must be contiguous (the kernels write its rows in place), but it has strides ",
                t.strides());
    TORCH_CHECK(starts_on_16_bytes(t), name, " must start on a 16-byte boundary");
}

// Bytes [offset, offset + count * 4) of the workspace as a float tensor of `shape`.
at::Tensor workspace_floats(const at::Tensor &bytes, int64_t offset, at::IntArrayRef shape) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return bytes.narrow(0, offset, count * int64_t(sizeof(float))).view(at::kFloat).view(shape);
}

// 64-token pages take the kernels built for one page per key tile; every
// other size the kernels that look up each row's page. Sparse entries find
// each row by its slot, whatever the page size.
template <typename T>
void launch_for(Quirl_fwd_mla_params &params, platform::Stream stream, CacheFormat::Layout layout, KeySource keys) {
    if (keys == KeySource::kSlotIndices) {
        if (layout == CacheFormat::Layout::kFp8BlockScaled) {
            // Built for bfloat16 only, as the paged instances; check_cache_dtype refuses float16 q.
            if constexpr (std::is_same_v<T, cutlass::bfloat16_t>) run_mha_fwd_splitkv_mla_fp8_blockwise_sparse<T, kHeadSize>(params, stream);
            else TORCH_CHECK(false, "the block-scaled float8 cache needs q in bfloat16");
        } else if (layout == CacheFormat::Layout::kFp8PerTensor) {
            run_mha_fwd_splitkv_mla_fp8_sparse<T, kHeadSize>(params, stream);
        } else {
            run_mha_fwd_splitkv_mla_sparse<T, kHeadSize>(params, stream);
        }
        return;
    }
    const bool page_per_tile = params.page_block_size == kBlockN;
    if (layout == CacheFormat::Layout::kFp8BlockScaled) {
        // Built for bfloat16 only (its rope channels are bfloat16); check_cache_dtype refuses float16 q.
        if constexpr (std::is_same_v<T, cutlass::bfloat16_t>) {
            if (page_per_tile) run_mha_fwd_splitkv_mla_fp8_blockwise<T, kHeadSize>(params, stream);
            else run_mha_fwd_splitkv_mla_fp8_blockwise_row_pages<T, kHeadSize>(params, stream);
        } else {
            TORCH_CHECK(false, "the block-scaled float8 cache needs q in bfloat16");
        }
    } else if (layout == CacheFormat::Layout::kFp8PerTensor) {
        if (page_per_tile) run_mha_fwd_splitkv_mla_fp8<T, kHeadSize>(params, stream);
        else run_mha_fwd_splitkv_mla_fp8_row_pages<T, kHeadSize>(params, stream);
    } else {
        if (page_per_tile) run_mha_fwd_splitkv_mla<T, kHeadSize>(params, stream);
        else run_mha_fwd_splitkv_mla_row_pages<T, kHeadSize>(params, stream);
    }
}
}  // namespace

int64_t cache_row_width(CacheFormat::Layout layout) {
    return layout == CacheFormat::Layout::kFp8BlockScaled ? kBlockScaledRowBytes : kHeadSize;
}

void check_dims(const at::Tensor &t, int64_t dims, const char *name, const char *shape) {
    TORCH_CHECK(t.dim() == dims, name, " must have ", dims, " dimensions ", shape, ", but it has shape ", t.sizes());
}

bool starts_on_16_bytes(const at::Tensor &t) { return reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0; }

namespace {
void check_16_byte_steps(const void *data, at::IntArrayRef sizes, at::IntArrayRef strides, int64_t element_size, const char *name) {
    bool whole_units = reinterpret_cast<uintptr_t>(data) % 16 == 0;
    for (size_t d = 0; d + 1 < sizes.size(); ++d) whole_units = whole_units && (sizes[d] == 1 || strides[d] * element_size % 16 == 0);
    TORCH_CHECK(whole_units, name, " must start on a 16-byte boundary and have strides of whole 16-byte units, but it has strides ",
                strides);
}
}  // namespace

void check_16_byte_steps(const at::Tensor &t, const char *name) {
    check_16_byte_steps(t.data_ptr(), t.sizes(), t.strides(), t.element_size(), name);
}

void check_16_byte_steps(const FoldedRows &rows, int64_t element_size, const char *name) {
    check_16_byte_steps(rows.data, rows.size_list(), rows.stride_list(), element_size, name);
}

void check_same_device(const at::Tensor &t, const at::Tensor &q, const char *name) {
    TORCH_CHECK(t.device() == q.device(), name, " is on ", t.device(), " but q is on ", q.device(),
                "; every tensor of the call must be on q's device");
}

// Finite and positive as floats, so that no score becomes NaN or infinite by
// scaling and a masked score (-inf) stays -inf.
ScoreScale check_softmax_scale(double softmax_scale) {
    const ScoreScale s{static_cast<float>(softmax_scale), static_cast<float>(softmax_scale * 1.4426950408889634)};
    TORCH_CHECK(std::isfinite(s.scale) && std::isfinite(s.scale_log2) && s.scale > 0.0f,
                "softmax_scale must be finite and greater than 0 (as a float), got ", softmax_scale);
    return s;
}

DecodeGeometry packed_layout(const DecodeGeometry &g) {
    DecodeGeometry layout = g;
    layout.batch_size = 1;
    layout.seqlen_q_ori = g.total_q;
    layout.seqlen_q = g.total_q * g.ngroups;
    layout.total_q = -1;
    return layout;
}

FoldedRows rows_of(const at::Tensor &t) {
    FoldedRows rows;
    rows.data = t.data_ptr();
    for (int d = 0; d < 4; ++d) {
        rows.sizes[d] = t.size(d);
        rows.strides[d] = t.stride(d);
    }
    rows.storage = t;
    return rows;
}

// The strides are those of t.view(split).transpose(2, 3).reshape(folded), which
// at::detail::computeStride gives, as view and reshape do, where both are views.
FoldedRows fold_rows(const at::Tensor &t, int64_t batch, int64_t positions, int64_t heads_k, int64_t groups, int64_t channels) {
    const at::DimVector split{batch, positions, heads_k, groups, channels};
    const at::DimVector folded{batch, positions * groups, heads_k, channels};
    if (const std::optional<at::DimVector> by_head = at::detail::computeStride(t.sizes(), t.strides(), split)) {
        const int64_t by_group_sizes[5] = {batch, positions, groups, heads_k, channels};
        const at::DimVector &st = *by_head;
        const int64_t by_group_strides[5] = {st[0], st[1], st[3], st[2], st[4]};
        if (const std::optional<at::DimVector> rows_strides =
                at::detail::computeStride(at::IntArrayRef(by_group_sizes, 5), at::IntArrayRef(by_group_strides, 5), folded)) {
            FoldedRows rows;
            rows.data = t.data_ptr();
            rows.storage = t;
            for (int d = 0; d < 4; ++d) {
                rows.sizes[d] = folded[d];
                rows.strides[d] = (*rows_strides)[d];
            }
            return rows;
        }
    }
    return rows_of(t.reshape(split).transpose(2, 3).reshape(folded));
}

FoldedRows fold_heads(const at::Tensor &q, const DecodeGeometry &g) {
    const DecodeGeometry rows = is_packed(g) ? packed_layout(g) : g;
    return fold_rows(q, rows.batch_size, rows.seqlen_q_ori, rows.num_heads_k, rows.ngroups, rows.head_size);
}

// The kernels write the folded rows (position, group) of each key/value head. A
// caller's out takes them in place when that order is its own (one key/value
// head, one position or one group); its log-sum-exp when there is one position
// or one group, otherwise through a staging copy in the workspace.
namespace {
// Packed queries bind as one sequence of total_q positions (packed_layout).
BoundOutputs bind_out(const DecodeGeometry &g, const at::Tensor &caller_out, const at::Tensor &q) {
    BoundOutputs bound;
    bound.out_in_place = caller_out.defined() && (g.num_heads_k == 1 || g.seqlen_q_ori == 1 || g.ngroups == 1);
    bound.out = bound.out_in_place ? fold_rows(caller_out, g.batch_size, g.seqlen_q_ori, g.num_heads_k, g.ngroups, g.head_size_v)
                                   : rows_of(at::empty({g.batch_size, g.seqlen_q, g.num_heads_k, g.head_size_v}, q.options()));
    return bound;
}
}  // namespace

BoundOutputs bind_caller_buffers(const DecodeGeometry &g, const CallerBuffers &buffers, const at::Tensor &q) {
    if (is_packed(g)) {
        if (buffers.out.defined())
            check_caller_tensor(buffers.out, "out", {g.total_q, g.num_heads_ori, g.head_size_v}, q.scalar_type(), q);
        if (buffers.lse.defined()) check_caller_tensor(buffers.lse, "lse", {g.num_heads_ori, g.total_q}, at::kFloat, q);
        return bind_out(packed_layout(g), buffers.out, q);
    }
    if (buffers.out.defined())
        check_caller_tensor(buffers.out, "out", {g.batch_size, g.seqlen_q_ori, g.num_heads_ori, g.head_size_v}, q.scalar_type(), q);
    if (buffers.lse.defined())
        check_caller_tensor(buffers.lse, "lse", {g.batch_size, g.num_heads_ori, g.seqlen_q_ori}, at::kFloat, q);
    return bind_out(g, buffers.out, q);
}

int check_schedule(const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits, int batch_size) {
    TORCH_CHECK(tile_scheduler_metadata.dtype() == at::kInt, "tile_scheduler_metadata must have dtype int32");
    check_dims(tile_scheduler_metadata, 2, "tile_scheduler_metadata", "(num_sm_parts, 8)");
    TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
    TORCH_CHECK(framework::on_device(tile_scheduler_metadata), "tile_scheduler_metadata must be on CUDA");
    TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
    // The kernels read the first four words of a row as one 16-byte load.
    TORCH_CHECK(starts_on_16_bytes(tile_scheduler_metadata),
                "tile_scheduler_metadata must start on a 16-byte boundary (its rows are read 16 bytes at a time)");
    const int num_sm_parts = static_cast<int>(tile_scheduler_metadata.size(0));
    TORCH_CHECK(num_sm_parts >= 1 && num_sm_parts <= MaxNumSmParts, "tile_scheduler_metadata must have 1 to ", MaxNumSmParts,
                " rows (one per SM part, as get_mla_metadata makes it), but it has ", num_sm_parts);

    TORCH_CHECK(num_splits.dtype() == at::kInt, "num_splits must have dtype int32");
    TORCH_CHECK(framework::on_device(num_splits), "num_splits must be on CUDA");
    TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
    TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == int64_t(batch_size) + 1,
                "num_splits must have shape (batch_size + 1) = (", batch_size + 1, "), as get_mla_metadata makes it, but it has shape ",
                num_splits.sizes());
    return num_sm_parts;
}

void bind_scratch(const DecodeGeometry &g, int num_sm_parts, const CallerBuffers &buffers, const at::Tensor &q,
                  BoundOutputs &outputs) {
    const int64_t scratch_rows = int64_t(g.batch_size) + num_sm_parts;
    check_split_scratch_fits(scratch_rows, g.num_heads_k, g.seqlen_q, g.head_size_v);
    // Packed queries: the kernels write the caller's lse layout, nothing is staged.
    const WorkspacePlan plan = plan_workspace(g.batch_size, g.seqlen_q, g.num_heads_k, g.head_size_v, num_sm_parts,
                                              is_packed(g) ? 1 : g.seqlen_q_ori, g.ngroups);
    const auto floats = q.options().dtype(at::kFloat);
    at::Tensor lse_stage;
    if (buffers.workspace.defined()) {
        const at::Tensor &ws = buffers.workspace;
        TORCH_CHECK(ws.scalar_type() == at::kByte || ws.scalar_type() == at::kFloat,
                    "workspace must have dtype uint8 or float32, but it has ", ws.scalar_type());
        check_same_device(ws, q, "workspace");
        TORCH_CHECK(ws.is_contiguous(), "workspace must be contiguous");
        // The kernels store 16-byte vectors into the scratch.
        TORCH_CHECK(starts_on_16_bytes(ws), "workspace must start on a 16-byte boundary");
        const int64_t scratch_bytes = int64_t(ws.nbytes()) - buffers.workspace_offset;
        TORCH_CHECK(scratch_bytes >= plan.total_bytes, "workspace holds ", scratch_bytes, " bytes, but this call needs ",
                    plan.total_bytes, " (quirl.mla_workspace_size gives the size for a configuration)");
        char *bytes = static_cast<char *>(ws.data_ptr()) + buffers.workspace_offset;
        outputs.out_accum = reinterpret_cast<float *>(bytes + plan.o_accum_offset);
        outputs.lse_accum = reinterpret_cast<float *>(bytes + plan.lse_accum_offset);
        outputs.scratch[0] = ws;
        // The staged lse is copied into the caller's layout after the launch, so it is a tensor.
        if (plan.lse_stage_offset >= 0 && buffers.lse.defined())
            lse_stage = workspace_floats(ws.view(at::kByte).view({-1}), buffers.workspace_offset + plan.lse_stage_offset,
                                         {g.batch_size, g.num_heads_k, g.seqlen_q});
    } else {
        outputs.scratch[1] = at::empty({scratch_rows, g.num_heads_k, g.seqlen_q}, floats);
        outputs.scratch[0] = at::empty({scratch_rows, g.num_heads_k, g.seqlen_q, g.head_size_v}, floats);
        outputs.out_accum = outputs.scratch[0].data_ptr<float>();
        outputs.lse_accum = outputs.scratch[1].data_ptr<float>();
    }
    outputs.lse_in_place = buffers.lse.defined() && plan.lse_stage_offset < 0;
    if (is_packed(g)) {
        outputs.lse = buffers.lse.defined() ? buffers.lse : at::empty({g.num_heads_ori, g.total_q}, floats);
    } else if (outputs.lse_in_place) {
        // The folded order is the caller's [batch, heads_q, seqlen_q]: the kernels write its bytes as they are.
        outputs.lse = buffers.lse;
    } else if (buffers.lse.defined() && lse_stage.defined()) {
        outputs.lse = lse_stage;
    } else {
        outputs.lse = at::empty({g.batch_size, g.num_heads_k, g.seqlen_q}, floats);
    }
}

Quirl_fwd_mla_params fill_record(const DecodeGeometry &g, const ScoreScale &scale, const FoldedRows &q_rows,
                                 const BoundOutputs &outputs, const at::Tensor &tile_scheduler_metadata,
                                 const at::Tensor &num_splits, int num_sm_parts) {
    Quirl_fwd_mla_params params;
    std::memset(&params, 0, sizeof(params));
    params.batch_size = g.batch_size;
    params.seqlen_q = g.seqlen_q;
    params.d = g.head_size;
    params.d_v = g.head_size_v;
    params.h = g.num_heads_k;
    params.h_ratio = 1;
    params.ngroups = g.ngroups;
    params.is_causal = g.is_causal;
    params.scale_softmax = scale.scale;
    params.scale_softmax_log2 = scale.scale_log2;
    params.q_ptr = q_rows.data;
    params.o_ptr = outputs.out.data;
    // Packed queries address their rows from the packed row of each sequence.
    params.q_batch_stride = is_packed(g) ? 0 : q_rows.strides[0];
    params.o_batch_stride = is_packed(g) ? 0 : outputs.out.strides[0];
    params.total_q = is_packed(g) ? g.total_q : 0;
    // The final lse: [batch, heads_q, seqlen_q] in folded order (a staging copy
    // of the caller's when the orders differ), or the caller's [heads_q, total_q].
    params.lse_batch_stride = is_packed(g) ? 0 : g.num_heads_k * g.seqlen_q;
    params.lse_head_stride = is_packed(g) ? g.ngroups * g.total_q : g.seqlen_q;
    params.lse_token_stride = is_packed(g) ? 1 : g.ngroups;
    params.lse_group_stride = is_packed(g) ? g.total_q : 1;
    params.q_row_stride = q_rows.strides[1];
    params.o_row_stride = outputs.out.strides[1];
    params.q_head_stride = q_rows.strides[2];
    params.o_head_stride = outputs.out.strides[2];
    params.tile_scheduler_metadata_ptr = static_cast<int *>(tile_scheduler_metadata.data_ptr());
    params.num_sm_parts = num_sm_parts;
    params.num_splits_ptr = static_cast<int *>(num_splits.data_ptr());
    params.softmax_lse_ptr = outputs.lse.data_ptr();
    params.softmax_lse_accum_ptr = outputs.lse_accum;
    params.o_accum_ptr = outputs.out_accum;
    return params;
}

void launch(Quirl_fwd_mla_params &params, at::ScalarType q_dtype, CacheFormat::Layout layout, platform::Stream stream,
            KeySource keys) {
    TORCH_CHECK(q_dtype == at::kBFloat16 || q_dtype == at::kHalf, "Unsupported tensor dtype for query");
    // No new tokens: nothing to compute, and an empty grid cannot be launched.
    if (params.seqlen_q == 0 || (params.cu_seqlens_q_ptr != nullptr && params.total_q == 0)) return;
    if (q_dtype == at::kBFloat16) launch_for<cutlass::bfloat16_t>(params, stream, layout, keys);
    else launch_for<cutlass::half_t>(params, stream, layout, keys);
}

namespace {
// out in the caller's layout: the caller's tensor where given (a copy only where
// the folded order is not theirs), else a view or copy of the call's own.
at::Tensor unfold_out(const DecodeGeometry &g, const BoundOutputs &outputs, const at::Tensor &caller_out) {
    // Written in place: no view is needed (each costs host time on every call).
    if (caller_out.defined() && outputs.out_in_place) return caller_out;
    const at::Tensor unfolded_out =
        outputs.out.storage.view({g.batch_size, g.seqlen_q_ori, g.ngroups, g.num_heads_k, g.head_size_v}).transpose(2, 3);
    if (!caller_out.defined()) return unfolded_out.reshape({g.batch_size, g.seqlen_q_ori, g.num_heads_ori, g.head_size_v});
    caller_out.view({g.batch_size, g.seqlen_q_ori, g.num_heads_k, g.ngroups, g.head_size_v}).copy_(unfolded_out);
    return caller_out;
}
}  // namespace

// {out, lse} in the caller's layout: the caller's tensors where given. Packed
// queries fold as one sequence of total_q positions, and their lse is final.
std::vector<at::Tensor> unfold(const DecodeGeometry &g, const BoundOutputs &outputs, const CallerBuffers &buffers) {
    if (is_packed(g)) {
        if (buffers.out.defined() && outputs.out_in_place) return {buffers.out, outputs.lse};
        const at::Tensor out = unfold_out(packed_layout(g), outputs, buffers.out.defined() ? buffers.out.unsqueeze(0) : at::Tensor());
        return {buffers.out.defined() ? buffers.out : out.squeeze(0), outputs.lse};
    }
    const at::Tensor out = unfold_out(g, outputs, buffers.out);
    if (buffers.lse.defined() && outputs.lse_in_place) return {out, buffers.lse};
    const at::Tensor unfolded_lse = outputs.lse.view({g.batch_size, g.num_heads_k, g.seqlen_q_ori, g.ngroups}).transpose(2, 3);
    // Contiguous, as collectives and .view() need it: the folded rows are a transposed view for several new tokens.
    if (!buffers.lse.defined()) return {out, unfolded_lse.reshape({g.batch_size, g.num_heads_ori, g.seqlen_q_ori}).contiguous()};
    buffers.lse.view({g.batch_size, g.num_heads_k, g.ngroups, g.seqlen_q_ori}).copy_(unfolded_lse);
    return {out, buffers.lse};
}

}  // namespace quirl::host
