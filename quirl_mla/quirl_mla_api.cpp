#include "quirl_mla/quirl_mla_api.h"

#include <climits>

#include "quirl_mla/decode_stages.h"
#include "quirl_mla/key_shard.h"
#include "quirl_mla/paged_inputs.h"
#include "quirl_mla/platform/framework_device.h"
#include "quirl_mla/quirl_fwd_mla_metadata.h"
#include "quirl_mla/quirl_mla_params.h"
#include "quirl_mla/varlen_inputs.h"
#include "quirl_mla/workspace_plan.h"

using quirl::host::check_dims;
using quirl::host::kBlockM;
using quirl::host::kBlockN;
using quirl::host::kHeadSize;
using quirl::host::kHeadSizeV;

namespace {
constexpr int kFixedOverheadNumBlocks = 5;
}  // namespace

namespace {
// The schedule of get_mla_metadata; with cu_seqlens_q defined, a packed batch's,
// in which a sequence of no query tokens has nothing to schedule.
std::vector<at::Tensor> schedule(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q, const int64_t num_heads_per_head_k,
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
    if (cu_seqlens_q.defined()) {
        TORCH_CHECK(cu_seqlens_q.scalar_type() == at::kInt && cu_seqlens_q.dim() == 1 && cu_seqlens_q.size(0) == batch_size + 1 &&
                        cu_seqlens_q.is_contiguous(),
                    "cu_seqlens_q must be a contiguous int32 tensor of shape (batch_size + 1) = (", batch_size + 1,
                    "), but it is ", cu_seqlens_q.scalar_type(), " of shape ", cu_seqlens_q.sizes());
        quirl::host::check_same_device(cu_seqlens_q, seqlens_k, "cu_seqlens_q");
    }

    int *seqlens_k_ptr = static_cast<int *>(seqlens_k.data_ptr());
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
    params.cu_seqlens_q_ptr = cu_seqlens_q.defined() ? static_cast<const int *>(cu_seqlens_q.data_ptr()) : nullptr;
    const quirl::framework::LiveAllocations live{&seqlens_k, &cu_seqlens_q, &tile_scheduler_metadata, &num_splits};
    get_mla_metadata_func(params, stream);

    return {tile_scheduler_metadata, num_splits};
}
}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor &seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
    return schedule(seqlens_k, at::Tensor(), num_heads_per_head_k, num_heads_k);
}

namespace {
using namespace quirl::host;

// The front-end of the paged-cache operators: the checks of its inputs, in the
// operator's fixed order (first failing check wins), then the shared stages.
std::vector<at::Tensor> attention_forward(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &vcache,
                                          const int64_t head_size_v, const at::Tensor &seqlens_k, const at::Tensor &block_table,
                                          const double softmax_scale, bool is_causal_, const at::Tensor &tile_scheduler_metadata,
                                          const at::Tensor &num_splits, const CallerBuffers &buffers,
                                          const CacheFormat &format = CacheFormat{}, const KeyShard &shard = KeyShard{}) {
    const quirl::framework::DeviceProperties props = quirl::framework::current_device_properties();
    const bool is_sm90 = props.major == 9 && props.minor == 0;
    TORCH_CHECK(is_sm90);

    const bool fp8_cache = check_cache_dtype(q, kcache, format);
    check_paged_inputs_layout(q, kcache, vcache, block_table);
    const DecodeGeometry g = read_paged_geometry(q, kcache, head_size_v, is_causal_);
    const PagedCacheSizes cache = check_paged_shapes(g, kcache, vcache, block_table, seqlens_k);
    check_key_shard(shard, q, g.batch_size);
    const ScoreScale scale = check_softmax_scale(softmax_scale);
    const at::Tensor q_rows = fold_heads(q, g);

    quirl::framework::DeviceGuard device_guard{q.device()};
    BoundOutputs outputs = bind_caller_buffers(g, buffers, q);
    const int num_sm_parts = check_schedule(tile_scheduler_metadata, num_splits, g.batch_size);
    bind_scratch(g, num_sm_parts, buffers, q, outputs);
    check_paged_launch(g, cache, format, fp8_cache, q_rows, kcache, vcache, block_table, seqlens_k, tile_scheduler_metadata,
                       num_splits);

    Quirl_fwd_mla_params params = fill_record(g, scale, q_rows, outputs, tile_scheduler_metadata, num_splits, num_sm_parts);
    fill_paged_keys(params, cache, kcache, vcache, block_table, seqlens_k, format);
    fill_key_shard(params, shard);
    const quirl::framework::LiveAllocations live{&q_rows,          &kcache,         &vcache,      &seqlens_k,
                                                 &block_table,     &tile_scheduler_metadata, &num_splits, &outputs.out,
                                                 &outputs.lse,     &outputs.lse_accum,       &outputs.out_accum, &format.scale,
                                                 &shard.positions};
    launch(params, q.scalar_type(), fp8_cache, quirl::framework::current_stream());
    return unfold(g, outputs, buffers);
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
                                              const std::optional<at::Tensor> &kv_scale,
                                              const std::optional<at::Tensor> &key_positions, int64_t shard_block,
                                              int64_t num_shards) {
    const at::Tensor cache = as_paged_cache(q, kcache);
    std::vector<at::Tensor> result =
        attention_forward(q, cache, cache.narrow(-1, 0, kHeadSizeV), kHeadSizeV, seqlens_k, block_table, softmax_scale, causal,
                          tile_scheduler_metadata, num_splits, CallerBuffers{}, CacheFormat{true, kv_scale.value_or(at::Tensor())},
                          KeyShard{key_positions.value_or(at::Tensor()), shard_block, num_shards});
    return {result[0], result[1]};
}

void mla_decode_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                    const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits, double softmax_scale, bool causal,
                    const at::Tensor &out, const at::Tensor &lse, const std::optional<at::Tensor> &workspace,
                    const std::optional<at::Tensor> &kv_scale, const std::optional<at::Tensor> &key_positions,
                    int64_t shard_block, int64_t num_shards) {
    TORCH_CHECK(out.defined() && lse.defined(), "mla_decode_out writes into out and lse; both must be given");
    const at::Tensor cache = as_paged_cache(q, kcache);
    attention_forward(q, cache, cache.narrow(-1, 0, kHeadSizeV), kHeadSizeV, seqlens_k, block_table, softmax_scale, causal,
                      tile_scheduler_metadata, num_splits, CallerBuffers{out, lse, workspace.value_or(at::Tensor())},
                      CacheFormat{true, kv_scale.value_or(at::Tensor())},
                      KeyShard{key_positions.value_or(at::Tensor()), shard_block, num_shards});
}

namespace {
// The front-end of the packed operators: q [total_q, heads_q, 576] and
// cu_seqlens_q, over the paged cache, through the shared stages.
std::vector<at::Tensor> packed_attention_forward(const at::Tensor &q, const at::Tensor &kcache_, const at::Tensor &block_table,
                                                 const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q, int64_t max_seqlen_q,
                                                 const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits,
                                                 double softmax_scale, bool causal, const CallerBuffers &buffers,
                                                 const CacheFormat &format, const KeyShard &shard) {
    const quirl::framework::DeviceProperties props = quirl::framework::current_device_properties();
    TORCH_CHECK(props.major == 9 && props.minor == 0, "the kernels need a compute capability 9.0 device, this one is ", props.major,
                ".", props.minor);
    check_packed_query(q, cu_seqlens_q, max_seqlen_q);
    const at::Tensor kcache = as_paged_cache(q, kcache_), vcache = kcache.narrow(-1, 0, kHeadSizeV);
    const bool fp8_cache = check_cache_dtype(q, kcache, format);
    const at::Tensor q_one_sequence = q.unsqueeze(0);
    check_paged_inputs_layout(q_one_sequence, kcache, vcache, block_table);
    const DecodeGeometry g =
        packed_geometry(read_paged_geometry(q_one_sequence, kcache, kHeadSizeV, causal), cu_seqlens_q, max_seqlen_q, causal);
    const PagedCacheSizes cache = check_paged_shapes(g, kcache, vcache, block_table, seqlens_k);
    check_key_shard(shard, q, g.batch_size);
    const ScoreScale scale = check_softmax_scale(softmax_scale);
    const at::Tensor q_rows = fold_heads(q, g);

    quirl::framework::DeviceGuard device_guard{q.device()};
    BoundOutputs outputs = bind_caller_buffers(g, buffers, q);
    const int num_sm_parts = check_schedule(tile_scheduler_metadata, num_splits, g.batch_size);
    bind_scratch(g, num_sm_parts, buffers, q, outputs);
    check_paged_launch(g, cache, format, fp8_cache, q_rows, kcache, vcache, block_table, seqlens_k, tile_scheduler_metadata,
                       num_splits);

    Quirl_fwd_mla_params params = fill_record(g, scale, q_rows, outputs, tile_scheduler_metadata, num_splits, num_sm_parts);
    fill_paged_keys(params, cache, kcache, vcache, block_table, seqlens_k, format);
    fill_key_shard(params, shard);
    fill_packed_queries(params, cu_seqlens_q);
    const quirl::framework::LiveAllocations live{&q_rows,       &kcache,      &seqlens_k,         &block_table,        &cu_seqlens_q,
                                                 &tile_scheduler_metadata, &num_splits, &outputs.out, &outputs.lse,
                                                 &outputs.lse_accum,       &outputs.out_accum, &format.scale, &shard.positions};
    launch(params, q.scalar_type(), fp8_cache, quirl::framework::current_stream());
    return unfold(g, outputs, buffers);
}
}  // namespace

std::tuple<at::Tensor, at::Tensor> mla_schedule_varlen(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q,
                                                       int64_t num_heads_per_head_k, int64_t num_heads_k) {
    TORCH_CHECK(cu_seqlens_q.defined(), "mla_schedule_varlen needs cu_seqlens_q");
    std::vector<at::Tensor> result = schedule(seqlens_k, cu_seqlens_q, num_heads_per_head_k, num_heads_k);
    return {result[0], result[1]};
}

std::tuple<at::Tensor, at::Tensor> mla_decode_varlen(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table,
                                                     const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q,
                                                     int64_t max_seqlen_q, const at::Tensor &tile_scheduler_metadata,
                                                     const at::Tensor &num_splits, double softmax_scale, bool causal,
                                                     const std::optional<at::Tensor> &kv_scale,
                                                     const std::optional<at::Tensor> &key_positions, int64_t shard_block,
                                                     int64_t num_shards) {
    std::vector<at::Tensor> result = packed_attention_forward(
        q, kcache, block_table, seqlens_k, cu_seqlens_q, max_seqlen_q, tile_scheduler_metadata, num_splits, softmax_scale, causal,
        CallerBuffers{}, CacheFormat{true, kv_scale.value_or(at::Tensor())},
        KeyShard{key_positions.value_or(at::Tensor()), shard_block, num_shards});
    return {result[0], result[1]};
}

void mla_decode_varlen_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                           const at::Tensor &cu_seqlens_q, int64_t max_seqlen_q, const at::Tensor &tile_scheduler_metadata,
                           const at::Tensor &num_splits, double softmax_scale, bool causal, const at::Tensor &out,
                           const at::Tensor &lse, const std::optional<at::Tensor> &workspace,
                           const std::optional<at::Tensor> &kv_scale, const std::optional<at::Tensor> &key_positions,
                           int64_t shard_block, int64_t num_shards) {
    TORCH_CHECK(out.defined() && lse.defined(), "mla_decode_varlen_out writes into out and lse; both must be given");
    packed_attention_forward(q, kcache, block_table, seqlens_k, cu_seqlens_q, max_seqlen_q, tile_scheduler_metadata, num_splits,
                             softmax_scale, causal, CallerBuffers{out, lse, workspace.value_or(at::Tensor())},
                             CacheFormat{true, kv_scale.value_or(at::Tensor())},
                             KeyShard{key_positions.value_or(at::Tensor()), shard_block, num_shards});
}

int64_t mla_workspace_size(int64_t batch_size, int64_t seqlen_q, int64_t num_heads_q, int64_t num_heads_k, int64_t num_sm_parts) {
    TORCH_CHECK(batch_size > 0 && seqlen_q >= 0 && num_heads_k > 0 && num_heads_q > 0 && num_heads_q % num_heads_k == 0 &&
                    num_sm_parts > 0,
                "mla_workspace_size needs batch_size > 0, seqlen_q >= 0, num_heads_q a positive multiple of num_heads_k and "
                "num_sm_parts > 0; got ", batch_size, ", ", seqlen_q, ", ", num_heads_q, ", ", num_heads_k, ", ", num_sm_parts);
    const int64_t ngroups = num_heads_q / num_heads_k;
    return quirl::plan_workspace(batch_size, seqlen_q * ngroups, num_heads_k, kHeadSizeV, num_sm_parts, seqlen_q, ngroups).total_bytes;
}
