#include "quirl_mla/quirl_mla_api.h"

#include <climits>
#include <cmath>
#include <cstring>

#include <cutlass/numeric_types.h>

#include "quirl_mla/platform/framework_device.h"
#include "quirl_mla/quirl_fwd_mla.h"
#include "quirl_mla/quirl_fwd_mla_metadata.h"
#include "quirl_mla/quirl_mla_params.h"
#include "quirl_mla/workspace_plan.h"

namespace {
constexpr int kBlockM = 64;  // query rows per attention tile
constexpr int kBlockN = 64;  // keys per attention tile and schedule block
constexpr int kFixedOverheadNumBlocks = 5;

// Checks an operator makes of its tensors before it reads any size of them.

// `t` has `dims` dimensions, named in `shape` (as "(num_blocks, page_block_size, ...)").
void check_dims(const at::Tensor &t, int64_t dims, const char *name, const char *shape) {
    TORCH_CHECK(t.dim() == dims, name, " must have ", dims, " dimensions ", shape, ", but it has shape ", t.sizes());
}

// The kernels move data in 16-byte pieces, which must be 16-byte aligned.
bool starts_on_16_bytes(const at::Tensor &t) { return reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0; }

// The kernels copy rows in 16-byte pieces: `t` must start on 16 bytes and step
// by whole 16-byte units along every dimension with more than one index.
void check_16_byte_steps(const at::Tensor &t, const char *name) {
    bool whole_units = starts_on_16_bytes(t);
    for (int64_t d = 0; d + 1 < t.dim(); ++d) whole_units = whole_units && (t.size(d) == 1 || t.stride(d) * t.element_size() % 16 == 0);
    TORCH_CHECK(whole_units, name, " must start on a 16-byte boundary and have strides of whole 16-byte units, but it has strides ",
                t.strides());
}

void check_same_device(const at::Tensor &t, const at::Tensor &q, const char *name) {
    TORCH_CHECK(t.device() == q.device(), name, " is on ", t.device(), " but q is on ", q.device(),
                "; every tensor of the call must be on q's device");
}

// The scale of the scores, and the base-2 form the kernels use, as floats:
// finite and positive, so that no score becomes NaN or infinite by scaling
// and a masked score (-inf) stays -inf.
void check_softmax_scale(double softmax_scale, float scale, float scale_log2) {
    TORCH_CHECK(std::isfinite(scale) && std::isfinite(scale_log2) && scale > 0.0f,
                "softmax_scale must be finite and greater than 0 (as a float), got ", softmax_scale);
}
}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor &seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
    TORCH_CHECK(quirl::framework::on_device(seqlens_k), "seqlens_k must be on CUDA");
    TORCH_CHECK(seqlens_k.is_contiguous());
    TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
    check_dims(seqlens_k, 1, "seqlens_k", "(batch_size)");
    const int batch_size = static_cast<int>(seqlens_k.size(0));
    // Refused here rather than in the launcher or the kernel, which would end the process.
    TORCH_CHECK(batch_size > 0, "seqlens_k must hold at least one sequence, but it is empty");
    TORCH_CHECK(batch_size < MaxBatchSize, "seqlens_k holds ", seqlens_k.size(0), " sequences; the schedule supports at most ",
                MaxBatchSize - 1);
    TORCH_CHECK(num_heads_k > 0 && num_heads_k <= INT_MAX, "num_heads_k must be a positive number of key/value heads, got ",
                num_heads_k);
    TORCH_CHECK(num_heads_per_head_k > 0 && num_heads_per_head_k <= INT_MAX - (kBlockM - 1),
                "num_heads_per_head_k must be a positive number of query rows per key/value head, got ", num_heads_per_head_k);

    int *seqlens_k_ptr = seqlens_k.data_ptr<int>();
    const auto options = seqlens_k.options();
    const int sm_count = quirl::framework::current_device_properties().multiprocessor_count;
    const int query_tiles = (static_cast<int>(num_heads_per_head_k) + kBlockM - 1) / kBlockM;
    const int num_sm_parts = static_cast<int>(int64_t(sm_count) / num_heads_k / query_tiles);
    TORCH_CHECK(num_sm_parts > 0, "num_heads_k (", num_heads_k, ") times the ", query_tiles,
                " query tiles per key/value head needs more than the device's ", sm_count,
                " multiprocessors; expected at most one block per multiprocessor");

    at::Tensor tile_scheduler_metadata = at::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
    at::Tensor num_splits = at::empty({batch_size + 1}, options);
    int *tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
    int *num_splits_ptr = num_splits.data_ptr<int>();

    quirl::framework::DeviceGuard device_guard{seqlens_k.device()};
    const quirl::platform::Stream stream = quirl::framework::current_stream();

    Mla_metadata_params params{};
    params.seqlens_k_ptr = seqlens_k_ptr;
    params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
    params.num_splits_ptr = num_splits_ptr;
    params.batch_size = batch_size;
    params.block_size_n = kBlockN;
    params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
    params.num_sm_parts = num_sm_parts;
    get_mla_metadata_func(params, stream);

    return {tile_scheduler_metadata, num_splits};
}

namespace {
constexpr int kHeadSize = 576;
constexpr int kHeadSizeV = 512;
constexpr int64_t kMaxScratchElements = int64_t(1) << 31;

}  // namespace

namespace {

// Destinations a caller owns; an undefined member is allocated by the call.
struct CallerBuffers {
    at::Tensor out;        // [batch_size, seqlen_q, num_heads_q, head_size_v], q's dtype
    at::Tensor lse;        // [batch_size, num_heads_q, seqlen_q], float32
    at::Tensor workspace;  // uint8 or float32 bytes for the split scratch
};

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

// The cache formats a call accepts. The library's own operators take q's dtype
// or float8 e4m3 with a per-tensor scale, and pages of any supported size; the
// original schema keeps q's dtype and 64-token pages.
struct CacheFormat {
    bool library_formats = false;  // float8 caches and every supported page size
    at::Tensor scale;              // one float32 element on q's device, or undefined (1)
};

// 64-token pages take the kernels built for one page per key tile; every
// other size the kernels that look up each row's page.
template <typename T>
void launch_attention(Quirl_fwd_mla_params &params, quirl::platform::Stream stream, bool fp8_cache) {
    const bool page_per_tile = params.page_block_size == kBlockN;
    if (fp8_cache) {
        if (page_per_tile) run_mha_fwd_splitkv_mla_fp8<T, kHeadSize>(params, stream);
        else run_mha_fwd_splitkv_mla_fp8_row_pages<T, kHeadSize>(params, stream);
    } else {
        if (page_per_tile) run_mha_fwd_splitkv_mla<T, kHeadSize>(params, stream);
        else run_mha_fwd_splitkv_mla_row_pages<T, kHeadSize>(params, stream);
    }
}

std::vector<at::Tensor> attention_forward(at::Tensor q, const at::Tensor &kcache, const at::Tensor &vcache_,
                                          const int64_t head_size_v, const at::Tensor &seqlens_k, const at::Tensor &block_table,
                                          const double softmax_scale, bool is_causal_, const at::Tensor &tile_scheduler_metadata,
                                          const at::Tensor &num_splits, const CallerBuffers &buffers,
                                          const CacheFormat &format = CacheFormat{}) {
    const quirl::framework::DeviceProperties props = quirl::framework::current_device_properties();
    const bool is_sm90 = props.major == 9 && props.minor == 0;
    TORCH_CHECK(is_sm90);

    at::Tensor vcache = vcache_;
    const auto q_dtype = q.dtype();
    const bool fp8_cache = format.library_formats && kcache.scalar_type() == at::kFloat8_e4m3fn;
    if (format.library_formats && at::isFloat8Type(kcache.scalar_type())) {
        TORCH_CHECK(fp8_cache, "kcache dtype ", kcache.scalar_type(),
                    " is not supported: a float8 cache must be torch.float8_e4m3fn");
        TORCH_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf,
                    "a float8_e4m3fn kcache needs q in bfloat16 or float16, but q is ", q.scalar_type());
    } else {
        TORCH_CHECK(kcache.dtype() == q_dtype, "query and key must have the same dtype");
    }
    if (format.scale.defined()) {
        const at::Tensor &scale = format.scale;
        TORCH_CHECK(fp8_cache, "kv_scale applies to a float8_e4m3fn kcache only; a ", kcache.scalar_type(),
                    " cache holds its values unscaled");
        TORCH_CHECK(scale.numel() == 1, "kv_scale must hold one element (a per-tensor scale), but it has ", scale.numel());
        TORCH_CHECK(scale.scalar_type() == at::kFloat, "kv_scale must have dtype float32, but it has ", scale.scalar_type());
        check_same_device(scale, q, "kv_scale");
    }

    TORCH_CHECK(quirl::framework::on_device(q), "q must be on CUDA");
    TORCH_CHECK(quirl::framework::on_device(kcache), "kcache must be on CUDA");
    TORCH_CHECK(quirl::framework::on_device(vcache), "vcache must be on CUDA");

    // Without four dimensions the sizes read below do not exist.
    TORCH_CHECK(q.dim() == 4, "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), but it has ", q.dim());
    check_dims(kcache, 4, "kcache", "(num_blocks, page_block_size, num_heads_k, head_size)");
    check_dims(vcache, 4, "vcache", "(num_blocks, page_block_size, num_heads_k, head_size_v)");
    TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
    TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
    TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

    TORCH_CHECK(quirl::framework::on_device(block_table), "block_table must be on CUDA");
    TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
    check_dims(block_table, 2, "block_table", "(batch_size, max_num_blocks_per_seq)");
    TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

    const auto sizes = q.sizes();
    const int batch_size = static_cast<int>(sizes[0]);
    const int seqlen_q_ori = static_cast<int>(sizes[1]);
    const int num_heads_ori = static_cast<int>(sizes[2]);
    const int head_size = static_cast<int>(sizes[3]);
    TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
    TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

    const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
    const int num_blocks = static_cast<int>(kcache.size(0));
    const int page_block_size = static_cast<int>(kcache.size(1));
    const int num_heads_k = static_cast<int>(kcache.size(2));
    TORCH_CHECK(batch_size > 0, "batch size must be postive");
    TORCH_CHECK(num_heads_k > 0, "kcache must have at least one key/value head, but size 2 of kcache is ", num_heads_k);
    TORCH_CHECK(num_heads_ori % num_heads_k == 0, "Number of heads in key/value must divide number of heads in query");
    const int ngroups = num_heads_ori / num_heads_k;

    // A single new token sees every key: the causal mask changes nothing.
    const bool is_causal = seqlen_q_ori == 1 ? false : is_causal_;

    // Fold the query heads that share a key/value head into query rows:
    // head hk * ngroups + g at position s becomes row s * ngroups + g of head hk.
    const int seqlen_q = seqlen_q_ori * ngroups;
    const int num_heads = num_heads_k;
    q = q.view({batch_size, seqlen_q_ori, num_heads_k, ngroups, head_size}).transpose(2, 3).reshape({batch_size, seqlen_q, num_heads, head_size});

    const int head_size_k = head_size;
    TORCH_CHECK(q.dim() == 4 && q.size(0) == batch_size && q.size(1) == seqlen_q && q.size(2) == num_heads && q.size(3) == head_size,
                "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
    TORCH_CHECK(kcache.dim() == 4 && kcache.size(0) == num_blocks && kcache.size(1) == page_block_size &&
                    kcache.size(2) == num_heads_k && kcache.size(3) == head_size_k,
                "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
    TORCH_CHECK(vcache.dim() == 4 && vcache.size(0) == num_blocks && vcache.size(1) == page_block_size &&
                    vcache.size(2) == num_heads_k && vcache.size(3) == head_size_v,
                "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
    TORCH_CHECK(block_table.dim() == 2 && block_table.size(0) == batch_size && block_table.size(1) == max_num_blocks_per_seq,
                "block_table must have shape (batch_size, max_num_blocks_per_seq)");

    TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
    TORCH_CHECK(quirl::framework::on_device(seqlens_k), "seqlens_k must be on CUDA");
    TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
    TORCH_CHECK(seqlens_k.dim() == 1 && seqlens_k.size(0) == batch_size, "seqlens_k must have shape (batch_size)");

    const float scale_softmax = static_cast<float>(softmax_scale);
    const float scale_softmax_log2 = static_cast<float>(softmax_scale * 1.4426950408889634);
    check_softmax_scale(softmax_scale, scale_softmax, scale_softmax_log2);

    quirl::framework::DeviceGuard device_guard{q.device()};

    const auto opts = q.options();
    // The kernels write the folded rows (position, group) of each key/value head. A
    // caller's out takes them in place when that order is its own (one key/value
    // head, one position or one group); its log-sum-exp when there is one position
    // or one group, otherwise through a staging copy in the workspace.
    const bool out_in_place = num_heads_k == 1 || seqlen_q_ori == 1 || ngroups == 1;
    at::Tensor out, softmax_lse;
    if (buffers.out.defined()) {
        check_caller_tensor(buffers.out, "out", {batch_size, seqlen_q_ori, num_heads_ori, head_size_v}, q.scalar_type(), q);
        out = out_in_place ? buffers.out.view({batch_size, seqlen_q_ori, num_heads_k, ngroups, head_size_v})
                                 .transpose(2, 3)
                                 .reshape({batch_size, seqlen_q, num_heads, head_size_v})
                           : at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
    } else {
        out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
    }
    if (buffers.lse.defined()) {
        check_caller_tensor(buffers.lse, "lse", {batch_size, num_heads_ori, seqlen_q_ori}, at::kFloat, q);
    }

    Quirl_fwd_mla_params params;
    std::memset(&params, 0, sizeof(params));
    params.batch_size = batch_size;
    params.seqlen_q = seqlen_q;
    params.d = head_size;
    params.d_v = static_cast<int>(head_size_v);
    params.h = num_heads;
    params.h_ratio = 1;
    params.ngroups = ngroups;
    params.is_causal = is_causal;
    params.scale_softmax = scale_softmax;
    params.scale_softmax_log2 = scale_softmax_log2;
    params.seqlens_k_ptr = static_cast<int *>(seqlens_k.data_ptr());
    params.q_ptr = q.data_ptr();
    params.k_ptr = kcache.data_ptr();
    params.v_ptr = vcache.data_ptr();
    params.o_ptr = out.data_ptr();
    params.q_batch_stride = q.stride(0);
    params.k_batch_stride = kcache.stride(0);
    params.v_batch_stride = vcache.stride(0);
    params.o_batch_stride = out.stride(0);
    params.q_row_stride = q.stride(-3);
    params.k_row_stride = kcache.stride(-3);
    params.v_row_stride = vcache.stride(-3);
    params.o_row_stride = out.stride(-3);
    params.q_head_stride = q.stride(-2);
    params.k_head_stride = kcache.stride(-2);
    params.v_head_stride = vcache.stride(-2);
    params.o_head_stride = out.stride(-2);
    params.block_table = static_cast<int *>(block_table.data_ptr());
    params.block_table_batch_stride = block_table.stride(0);
    params.page_block_size = page_block_size;
    params.page_block_size_log2 = page_block_size_log2(page_block_size);
    params.num_pages = num_blocks;
    params.max_num_blocks_per_seq = max_num_blocks_per_seq;
    params.kv_scale_ptr = format.scale.defined() ? format.scale.data_ptr<float>() : nullptr;

    TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, "tile_scheduler_metadata must have dtype int32");
    check_dims(tile_scheduler_metadata, 2, "tile_scheduler_metadata", "(num_sm_parts, 8)");
    TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
    TORCH_CHECK(quirl::framework::on_device(tile_scheduler_metadata), "tile_scheduler_metadata must be on CUDA");
    TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
    // The kernels read the first four words of a row as one 16-byte load.
    TORCH_CHECK(starts_on_16_bytes(tile_scheduler_metadata),
                "tile_scheduler_metadata must start on a 16-byte boundary (its rows are read 16 bytes at a time)");
    params.tile_scheduler_metadata_ptr = static_cast<int *>(tile_scheduler_metadata.data_ptr());
    params.num_sm_parts = static_cast<int>(tile_scheduler_metadata.size(0));
    TORCH_CHECK(params.num_sm_parts >= 1 && params.num_sm_parts <= MaxNumSmParts, "tile_scheduler_metadata must have 1 to ",
                MaxNumSmParts, " rows (one per SM part, as get_mla_metadata makes it), but it has ", params.num_sm_parts);

    TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
    TORCH_CHECK(quirl::framework::on_device(num_splits), "num_splits must be on CUDA");
    TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
    TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == int64_t(batch_size) + 1,
                "num_splits must have shape (batch_size + 1) = (", batch_size + 1, "), as get_mla_metadata makes it, but it has shape ",
                num_splits.sizes());
    params.num_splits_ptr = static_cast<int *>(num_splits.data_ptr());

    // The kernels address the split scratch with 32-bit offsets.
    const int64_t scratch_rows = int64_t(batch_size) + params.num_sm_parts;
    TORCH_CHECK(scratch_rows * num_heads * seqlen_q * head_size_v < kMaxScratchElements, "the split scratch of ", scratch_rows,
                " x ", num_heads, " x ", seqlen_q, " x ", head_size_v, " floats reaches 2^31 elements; use a smaller batch or fewer query rows");
    const quirl::WorkspacePlan plan =
        quirl::plan_workspace(batch_size, seqlen_q, num_heads, head_size_v, params.num_sm_parts, seqlen_q_ori, ngroups);
    at::Tensor softmax_lse_accum, out_accum, lse_stage;
    if (buffers.workspace.defined()) {
        const at::Tensor &ws = buffers.workspace;
        TORCH_CHECK(ws.scalar_type() == at::kByte || ws.scalar_type() == at::kFloat,
                    "workspace must have dtype uint8 or float32, but it has ", ws.scalar_type());
        check_same_device(ws, q, "workspace");
        TORCH_CHECK(ws.is_contiguous(), "workspace must be contiguous");
        // The kernels store 16-byte vectors into the scratch.
        TORCH_CHECK(starts_on_16_bytes(ws), "workspace must start on a 16-byte boundary");
        TORCH_CHECK(int64_t(ws.nbytes()) >= plan.total_bytes, "workspace holds ", ws.nbytes(), " bytes, but this call needs ",
                    plan.total_bytes, " (quirl.mla_workspace_size gives the size for a configuration)");
        const at::Tensor bytes = ws.view(at::kByte).view({-1});
        out_accum = workspace_floats(bytes, plan.o_accum_offset, {scratch_rows, num_heads, seqlen_q, head_size_v});
        softmax_lse_accum = workspace_floats(bytes, plan.lse_accum_offset, {scratch_rows, num_heads, seqlen_q});
        if (plan.lse_stage_offset >= 0) lse_stage = workspace_floats(bytes, plan.lse_stage_offset, {batch_size, num_heads, seqlen_q});
    } else {
        softmax_lse_accum = at::empty({scratch_rows, num_heads, seqlen_q}, opts.dtype(at::kFloat));
        out_accum = at::empty({scratch_rows, num_heads, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
    }
    const bool lse_in_place = buffers.lse.defined() && plan.lse_stage_offset < 0;
    if (lse_in_place) {
        softmax_lse = buffers.lse.view({batch_size, num_heads, seqlen_q});
    } else if (buffers.lse.defined() && lse_stage.defined()) {
        softmax_lse = lse_stage;
    } else {
        softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));
    }
    params.softmax_lse_ptr = softmax_lse.data_ptr();
    params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
    params.o_accum_ptr = out_accum.data_ptr();

    const quirl::platform::Stream stream = quirl::framework::current_stream();
    TORCH_CHECK(head_size == 576);

    // What the launch layer would end the process for is refused here.
    TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
    if (format.library_formats) {
        TORCH_CHECK(is_supported_page_block_size(page_block_size), "kcache must hold a power of two from 1 to ", MaxPageBlockSize,
                    " tokens per page (size 1), but holds ", page_block_size);
    } else {
        TORCH_CHECK(page_block_size == kBlockN, "kcache must hold 64 tokens per page (size 1), but holds ", page_block_size,
                    " (the library's own mla_decode takes pages of any power of two from 1 to ", MaxPageBlockSize, " tokens)");
    }
    TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
                "vcache must start at kcache's address: the values are the first head_size_v channels of the keys");
    check_16_byte_steps(kcache, fp8_cache ? "a float8 kcache" : "kcache");
    check_16_byte_steps(q, "q (with its heads folded into rows)");
    check_same_device(kcache, q, "kcache");
    check_same_device(vcache, q, "vcache");
    check_same_device(block_table, q, "block_table");
    check_same_device(seqlens_k, q, "seqlens_k");
    check_same_device(tile_scheduler_metadata, q, "tile_scheduler_metadata");
    check_same_device(num_splits, q, "num_splits");

    // No new tokens: nothing to compute, and an empty grid cannot be launched.
    const quirl::framework::LiveAllocations live{&q, &kcache, &vcache, &seqlens_k, &block_table, &tile_scheduler_metadata,
                                                 &num_splits, &out, &softmax_lse, &softmax_lse_accum, &out_accum, &format.scale};
    TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf, "Unsupported tensor dtype for query");
    if (seqlen_q > 0) {
        if (q_dtype == torch::kBFloat16) {
            launch_attention<cutlass::bfloat16_t>(params, stream, fp8_cache);
        } else {
            launch_attention<cutlass::half_t>(params, stream, fp8_cache);
        }
    }

    // Unfolding: into the caller's tensors where given (a copy only where the folded
    // order is not theirs), else as views or copies of the call's own.
    const at::Tensor unfolded_out = out.view({batch_size, seqlen_q_ori, ngroups, num_heads_k, head_size_v}).transpose(2, 3);
    const at::Tensor unfolded_lse = softmax_lse.view({batch_size, num_heads_k, seqlen_q_ori, ngroups}).transpose(2, 3);
    if (buffers.out.defined()) {
        if (!out_in_place) buffers.out.view({batch_size, seqlen_q_ori, num_heads_k, ngroups, head_size_v}).copy_(unfolded_out);
        out = buffers.out;
    } else {
        out = unfolded_out.reshape({batch_size, seqlen_q_ori, num_heads_ori, head_size_v});
    }
    if (buffers.lse.defined()) {
        if (!lse_in_place) buffers.lse.view({batch_size, num_heads_k, ngroups, seqlen_q_ori}).copy_(unfolded_lse);
        softmax_lse = buffers.lse;
    } else {
        softmax_lse = unfolded_lse.reshape({batch_size, num_heads_ori, seqlen_q_ori});
    }
    return {out, softmax_lse};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor &q, const at::Tensor &kcache, const at::Tensor &vcache_,
                                            const int64_t head_size_v, const at::Tensor &seqlens_k,
                                            const at::Tensor &block_table, const double softmax_scale, bool is_causal_,
                                            const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits,
                                            const int64_t /*unknown_param*/) {
    return attention_forward(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                             tile_scheduler_metadata, num_splits, CallerBuffers{});
}

namespace {
// The library's operators take 3-D caches as well and form the value view
// themselves, so their shape errors are told here, in their own terms, before
// the shared checks would name a shape the caller did not pass. A cache of one
// latent head, [num_blocks, page_size, 576], is the four-dimensional cache of
// one key/value head.
at::Tensor as_paged_cache(const at::Tensor &q, const at::Tensor &kcache) {
    TORCH_CHECK(kcache.dim() == 3 || kcache.dim() == 4,
                "kcache must have 4 dimensions (num_pages, page_size, num_heads_k, 576) or 3 (num_pages, page_size, 576), "
                "but it has shape ", kcache.sizes());
    TORCH_CHECK(kcache.size(-1) == kHeadSize, "kcache must have ", kHeadSize, " channels per token (", kHeadSizeV,
                " value channels, then the rotary ones), but it has shape ", kcache.sizes());
    TORCH_CHECK(q.dim() == 0 || q.size(-1) == kHeadSize, "q must have ", kHeadSize, " channels per head, as kcache has, but it has shape ",
                q.sizes());
    return kcache.dim() == 3 ? kcache.unsqueeze(2) : kcache;
}
}  // namespace

std::tuple<at::Tensor, at::Tensor> mla_schedule(const at::Tensor &seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k) {
    at::Tensor lengths = seqlens_k;
    std::vector<at::Tensor> result = get_mla_metadata(lengths, num_heads_per_head_k, num_heads_k);
    return {result[0], result[1]};
}

std::tuple<at::Tensor, at::Tensor> mla_decode(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table,
                                              const at::Tensor &seqlens_k, const at::Tensor &tile_scheduler_metadata,
                                              const at::Tensor &num_splits, double softmax_scale, bool causal,
                                              const std::optional<at::Tensor> &kv_scale) {
    const at::Tensor cache = as_paged_cache(q, kcache);
    std::vector<at::Tensor> result =
        attention_forward(q, cache, cache.narrow(-1, 0, kHeadSizeV), kHeadSizeV, seqlens_k, block_table, softmax_scale, causal,
                          tile_scheduler_metadata, num_splits, CallerBuffers{}, CacheFormat{true, kv_scale.value_or(at::Tensor())});
    return {result[0], result[1]};
}

void mla_decode_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                    const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits, double softmax_scale, bool causal,
                    const at::Tensor &out, const at::Tensor &lse, const std::optional<at::Tensor> &workspace,
                    const std::optional<at::Tensor> &kv_scale) {
    TORCH_CHECK(out.defined() && lse.defined(), "mla_decode_out writes into out and lse; both must be given");
    const at::Tensor cache = as_paged_cache(q, kcache);
    attention_forward(q, cache, cache.narrow(-1, 0, kHeadSizeV), kHeadSizeV, seqlens_k, block_table, softmax_scale, causal,
                      tile_scheduler_metadata, num_splits, CallerBuffers{out, lse, workspace.value_or(at::Tensor())},
                      CacheFormat{true, kv_scale.value_or(at::Tensor())});
}

int64_t mla_workspace_size(int64_t batch_size, int64_t seqlen_q, int64_t num_heads_q, int64_t num_heads_k, int64_t num_sm_parts) {
    TORCH_CHECK(batch_size > 0 && seqlen_q >= 0 && num_heads_k > 0 && num_heads_q > 0 && num_heads_q % num_heads_k == 0 &&
                    num_sm_parts > 0,
                "mla_workspace_size needs batch_size > 0, seqlen_q >= 0, num_heads_q a positive multiple of num_heads_k and "
                "num_sm_parts > 0; got ", batch_size, ", ", seqlen_q, ", ", num_heads_q, ", ", num_heads_k, ", ", num_sm_parts);
    const int64_t ngroups = num_heads_q / num_heads_k;
    return quirl::plan_workspace(batch_size, seqlen_q * ngroups, num_heads_k, kHeadSizeV, num_sm_parts, seqlen_q, ngroups).total_bytes;
}
