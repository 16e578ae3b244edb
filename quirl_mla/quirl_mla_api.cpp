/*
 * Checks the tensors of an attention call on the host, binds its buffers, fills a parameter record
 * and launches the GPU kernel; other entry points make the tile schedule or report workspace
 * sizes. A schedule comes first: its two tensors, the metadata and num_splits, are inputs of the
 * paged decodes, while a sparse decode makes them itself when they are absent. Dense and packed
 * calls have separate front-ends that meet in run_paged, and sparse calls follow their own path
 * with the same binding, filling and launching steps. Variants ending in _out pass the caller's
 * tensors down the same path and drop the returned vector. No state is kept between calls, so what
 * the stages share travels in the geometry, buffer and format structs.
 */
#include "quirl_mla/quirl_mla_api.h"

#include <climits>

#include "quirl_mla/host/buffer_overlap.h"
#include "quirl_mla/host/decode_stages.h"
#include "quirl_mla/host/key_shard.h"
#include "quirl_mla/host/paged_inputs.h"
#include "quirl_mla/host/schedule_stage.h"
#include "quirl_mla/host/size_limits.h"
#include "quirl_mla/host/sparse_inputs.h"
#include "quirl_mla/host/varlen_inputs.h"
#include "quirl_mla/host/workspace_plan.h"
#include "quirl_mla/platform/framework_device.h"
#include "quirl_mla/quirl_fwd_mla_metadata.h"
#include "quirl_mla/quirl_mla_params.h"

using quirl::host::check_dims;
using quirl::host::kBlockM;
using quirl::host::kBlockN;
using quirl::host::kBlockScaledRowBytes;
using quirl::host::kHeadSize;
using quirl::host::kHeadSizeV;
using quirl::host::queue_schedule;
using quirl::host::schedule_parts;

namespace {
// The schedule of get_mla_metadata; with cu_seqlens_q defined, a packed batch's,
// in which a sequence of no query tokens has nothing to schedule.
std::vector<at::Tensor> schedule(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q, const int64_t num_heads_per_head_k,
                                 const int64_t num_heads_k, const quirl::host::ScheduleBuffers &buffers = {}) {
    // The form is settled before the size is read: size(0) below needs the one dimension that
    // check_dims asks for.
    TORCH_CHECK(quirl::framework::on_device(seqlens_k), "seqlens_k must be on CUDA");
    TORCH_CHECK(seqlens_k.is_contiguous());
    TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
    check_dims(seqlens_k, 1, "seqlens_k", "(batch_size)");
    const int batch_size = static_cast<int>(seqlens_k.size(0));
    // The paged calls keep the schedule kernel's shared-memory instance (sparse calls schedule any number of entries).
    TORCH_CHECK(batch_size > 0, "seqlens_k must hold at least one sequence, but it is empty");
    // The bound is strict because the shared-memory kernel serves batches below MaxBatchSize only;
    // a batch of exactly MaxBatchSize is refused, which is why the message names MaxBatchSize - 1.
    TORCH_CHECK(batch_size < MaxBatchSize, "seqlens_k holds ", seqlens_k.size(0), " sequences; the schedule supports at most ",
                MaxBatchSize - 1);
    TORCH_CHECK(num_heads_k > 0 && num_heads_k <= INT_MAX, "num_heads_k must be a positive number of key/value heads, got ",
                num_heads_k);
    // The upper limit leaves room for rounding up to whole tiles in a 32-bit int: the largest
    // accepted value plus kBlockM - 1 is exactly INT_MAX.
    TORCH_CHECK(num_heads_per_head_k > 0 && num_heads_per_head_k <= INT_MAX - (kBlockM - 1),
                "num_heads_per_head_k must be a positive number of query rows per key/value head, got ", num_heads_per_head_k);
    // An undefined cu_seqlens_q means the batch is not packed, and the block is skipped. Otherwise
    // it needs one boundary more than there are sequences, so three sequences take four entries.
    // Only the tensor's form is checked here; its values are not read in this function.
    if (cu_seqlens_q.defined()) {
        TORCH_CHECK(cu_seqlens_q.scalar_type() == at::kInt && cu_seqlens_q.dim() == 1 && cu_seqlens_q.size(0) == batch_size + 1,
                    "cu_seqlens_q must be an int32 tensor of shape (batch_size + 1) = (", batch_size + 1, "), but it is ",
                    cu_seqlens_q.scalar_type(), " of shape ", cu_seqlens_q.sizes());
        TORCH_CHECK(cu_seqlens_q.is_contiguous(), "cu_seqlens_q must be contiguous, but it has strides ", cu_seqlens_q.strides());
        quirl::host::check_same_device(cu_seqlens_q, seqlens_k, "cu_seqlens_q");
    }

    // The number of parts follows from the two head counts alone, not from the lengths. The result
    // holds the metadata at index 0 and num_splits at index 1, the order that the wrappers below
    // unpack.
    return queue_schedule(seqlens_k, cu_seqlens_q, schedule_parts(num_heads_per_head_k, num_heads_k), buffers);
}
}  // namespace

// Passes an undefined cu_seqlens_q and leaves the buffers at their default, so this entry point
// can neither schedule a packed batch nor write into tensors of the caller; mla_schedule_varlen
// and the _out functions call schedule() directly for that.
std::vector<at::Tensor> get_mla_metadata(at::Tensor &seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
    return schedule(seqlens_k, at::Tensor(), num_heads_per_head_k, num_heads_k);
}

namespace {
using namespace quirl::host;

// The paged-cache tensors of one call; cu_seqlens_q is defined for packed queries only.
struct PagedTensors {
    // The members are references, so the struct owns nothing and must not outlive the tensors it
    // was built from. Both front-ends build it as a temporary in the call of run_paged.
    const at::Tensor &q, &kcache, &vcache, &block_table, &seqlens_k, &tile_scheduler_metadata, &num_splits;
    const at::Tensor &cu_seqlens_q;
};

// The stages every paged front-end ends with, once its own checks have passed:
// fold, bind the caller's buffers and the scratch, check the launch and the
// buffers' overlap, fill the record, launch and unfold.
std::vector<at::Tensor> run_paged(const PagedTensors &t, const DecodeGeometry &g, const PagedCacheSizes &cache,
                                  const ScoreScale &scale, const CacheFormat &format, CacheFormat::Layout layout,
                                  const KeyShard &shard, const CallerBuffers &buffers) {
    const FoldedRows q_rows = fold_heads(t.q, g);

    // The guard stays until the function returns, so binding, launching and unfolding all run with
    // q's device current, and current_stream() in the launch below is asked for under it.
    quirl::framework::DeviceGuard device_guard{t.q.device()};
    BoundOutputs outputs = bind_caller_buffers(g, buffers, t.q);
    // The part count is taken from the schedule the caller passed, not computed again, and the
    // scratch is sized from it. The schedule must therefore be checked before bind_scratch;
    // swapping the two would leave the scratch without its size.
    const int num_sm_parts = check_schedule(t.tile_scheduler_metadata, t.num_splits, g.batch_size);
    bind_scratch(g, num_sm_parts, buffers, t.q, outputs);
    check_paged_launch(g, cache, format, layout, t.q, q_rows, t.kcache, t.vcache, t.block_table, t.seqlens_k, t.tile_scheduler_metadata,
                       t.num_splits);
    // Tensors the kernel writes are compared with those it reads, before anything is launched. The
    // list has no vcache because a call with caller buffers comes from a library operator, which
    // passes kcache_values(), an undefined tensor; mha_fwd_kvcache_mla, which does take a vcache,
    // passes no buffers.
    check_no_overlap({{buffers.out, "out"}, {buffers.lse, "lse"}, {buffers.workspace, "workspace"}},
                     {{t.q, "q"}, {t.kcache, "kcache"}, {t.block_table, "block_table"}, {t.seqlens_k, "seqlens_k"},
                      {t.cu_seqlens_q, "cu_seqlens_q"}, {t.tile_scheduler_metadata, "tile_scheduler_metadata"},
                      {t.num_splits, "num_splits"}, {format.scale, "kv_scale"}, {shard.positions, "key_positions"}});

    // fill_record creates the record and the calls after it add to it, so it has to come first.
    // The packed-query step runs only for a defined cu_seqlens_q, the same test that tells packed
    // from dense calls elsewhere.
    Quirl_fwd_mla_params params = fill_record(g, scale, q_rows, outputs, t.tile_scheduler_metadata, t.num_splits, num_sm_parts);
    fill_paged_keys(params, cache, t.kcache, t.vcache, t.block_table, t.seqlens_k, format);
    fill_key_shard(params, shard);
    if (t.cu_seqlens_q.defined()) fill_packed_queries(params, t.cu_seqlens_q);
    // Takes the addresses of the tensors this launch works on, optional ones such as kv_scale
    // included even when undefined, and stays in scope across launch and unfold. A tensor newly
    // handed to the kernel belongs in this list, as well as in the overlap check if a caller can
    // supply it.
    const quirl::framework::LiveAllocations live{&q_rows.storage,     &t.kcache,           &t.vcache,     &t.seqlens_k,
                                                 &t.block_table,      &t.cu_seqlens_q,     &t.tile_scheduler_metadata,
                                                 &t.num_splits,       &outputs.out.storage, &outputs.lse,  &outputs.scratch[0],
                                                 &outputs.scratch[1], &format.scale,       &shard.positions};
    // The key source is left at its default here; the sparse path is the one that names another,
    // KeySource::kSlotIndices.
    launch(params, t.q.scalar_type(), layout, quirl::framework::current_stream());
    return unfold(g, outputs, buffers);
}

// The front-end of the paged-cache operators: the checks of its inputs, in the
// operator's fixed order (first failing check wins), then the shared stages.
std::vector<at::Tensor> attention_forward(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &vcache,
                                          const int64_t head_size_v, const at::Tensor &seqlens_k, const at::Tensor &block_table,
                                          const double softmax_scale, bool is_causal_, const at::Tensor &tile_scheduler_metadata,
                                          const at::Tensor &num_splits, const CallerBuffers &buffers,
                                          const CacheFormat &format = CacheFormat{}, const KeyShard &shard = KeyShard{}) {
    const quirl::framework::DeviceProperties props = quirl::framework::current_device_properties();
    const bool is_sm90 = props.major == 9 && props.minor == 0;
    // The library operators have already made this test in check_library_inputs, with a message
    // that names the device's capability, so the bare check speaks for mha_fwd_kvcache_mla.
    TORCH_CHECK(is_sm90);

    // The layout comes out of the dtype check and steers the rest: the shape check, the launch
    // check and the launch itself take it. Moving this line changes which error a caller with
    // several mistakes sees.
    const CacheFormat::Layout layout = check_cache_dtype(q, kcache, format);
    check_paged_inputs_layout(q, kcache, vcache, block_table);
    check_paged_sizes_fit(q, kcache, block_table, head_size_v);
    DecodeGeometry g = read_paged_geometry(q, kcache, head_size_v, is_causal_);
    const PagedCacheSizes cache = check_paged_shapes(g, layout, kcache, vcache, block_table, seqlens_k);
    check_key_shard(shard, q, g.batch_size);
    // Replaces the flag that read_paged_geometry settled on by one that also takes the shard and
    // the caller's own request into account. It has to happen before run_paged, because the later
    // stages see g and no longer the is_causal_ argument.
    g.is_causal = shard_causal(shard, is_causal_, g.is_causal);
    const ScoreScale scale = check_softmax_scale(softmax_scale);
    // Stands for "not packed": run_paged tests it with defined() and then skips
    // fill_packed_queries. It is a named local because PagedTensors keeps a reference to it.
    const at::Tensor no_packed_queries;
    return run_paged({q, kcache, vcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits, no_packed_queries}, g, cache,
                     scale, format, layout, shard, buffers);
}

}  // namespace

// The entry point whose caller supplies the value cache and head_size_v separately. It keeps the
// default CacheFormat and KeyShard, so no kv_scale and no key_positions can reach the kernel this
// way, and it goes straight to the shared checks without the library's own messages.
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
// one key/value head. A uint8 cache is the block-scaled float8 layout, 656 bytes
// per token; its value view is the first 512 bytes, the e4m3 values.
at::Tensor as_paged_cache(const at::Tensor &q, const at::Tensor &kcache) {
    // Dimensions are checked first so that size(-1) below has an axis to read and unsqueeze(2) has
    // a place to insert one.
    TORCH_CHECK(kcache.dim() == 3 || kcache.dim() == 4,
                "kcache must have 4 dimensions (num_pages, page_size, num_heads_k, 576) or 3 (num_pages, page_size, 576), "
                "but it has shape ", kcache.sizes());
    // Dtype and row width must agree in both directions. The block-scaled width is 512 one-byte
    // values, 4 scales of 4 bytes and 64 channels of 2 bytes: 512 + 16 + 128 = 656. With uint8 the
    // last axis counts bytes; with the other dtypes it counts channels.
    if (kcache.scalar_type() == at::kByte) {
        TORCH_CHECK(kcache.size(-1) == kBlockScaledRowBytes, "a uint8 kcache is the block-scaled float8 layout of ",
                    kBlockScaledRowBytes, " bytes per token (512 e4m3 values, 4 float32 scales, 64 bfloat16 rope channels), "
                    "but it has shape ", kcache.sizes());
    } else {
        // The channel check below would refuse this width as well, but would only report a wrong
        // channel count. Testing it first lets the message say that the dtype is what does not
        // fit.
        TORCH_CHECK(kcache.size(-1) != kBlockScaledRowBytes, "a kcache of ", kBlockScaledRowBytes,
                    " elements per token is the block-scaled float8 layout and must have dtype uint8, but it has ",
                    kcache.scalar_type());
        TORCH_CHECK(kcache.size(-1) == kHeadSize, "kcache must have ", kHeadSize, " channels per token (", kHeadSizeV,
                    " value channels, then the rotary ones), but it has shape ", kcache.sizes());
    }
    // A q without dimensions is let through here, since size(-1) would fail on it with an error of
    // its own; its shape is left to the checks that follow.
    TORCH_CHECK(q.dim() == 0 || q.size(-1) == kHeadSize, "q must have ", kHeadSize, " channels per head, as kcache has, but it has shape ",
                q.sizes());
    // unsqueeze makes a view on the same storage, so no cache data is copied: [8, 64, 576] becomes
    // [8, 64, 1, 576], and the later stages need to handle four dimensions only.
    return kcache.dim() == 3 ? kcache.unsqueeze(2) : kcache;
}

// The value view of such a cache, its first kHeadSizeV channels, as the shared
// stages take it: undefined, so that no view is formed (paged_inputs.h).
at::Tensor kcache_values() { return at::Tensor(); }

// The library operators' refusals of dtypes and of the schedule's form, said in
// their own terms before the shared checks, some of which keep the original
// operator's texts. A float8 cache's dtype rules are the shared check's.
void check_int32(const at::Tensor &t, const char *name) {
    TORCH_CHECK(t.scalar_type() == at::kInt, name, " must have dtype int32, but it has ", t.scalar_type());
}

// Runs ahead of schedule(), which refuses the same faults with bare checks that do not name the
// tensor. Library callers therefore get a message with the dtype or the strides in it.
void check_key_lengths(const at::Tensor &seqlens_k) {
    check_int32(seqlens_k, "seqlens_k");
    TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous, but it has strides ", seqlens_k.strides());
}

// Expects as_paged_cache to have run, though kcache may still be the caller's three-dimensional
// tensor. That is why the head test asks for four dimensions: a 3-D cache has one key/value head,
// and every head count is a multiple of one. The test for a positive size(2) keeps the remainder
// from dividing by zero. With 16 query heads, 4 key/value heads pass and 3 are refused. size(-2)
// finds the heads in both dense and packed q.
void check_library_inputs(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                          const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits) {
    const quirl::framework::DeviceProperties props = quirl::framework::current_device_properties();
    TORCH_CHECK(props.major == 9 && props.minor == 0, "the kernels are built for compute capability 9.0 (sm_90a), but the device has ",
                props.major, ".", props.minor);
    // Plain caches must share q's dtype, and q must be one of the two 16-bit floats. Float8 and
    // uint8 caches skip this block, because check_cache_dtype, run later by both front-ends, holds
    // their rules.
    if (!at::isFloat8Type(kcache.scalar_type()) && kcache.scalar_type() != at::kByte) {
        TORCH_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf,
                    "q must have dtype bfloat16 or float16, but it has ", q.scalar_type());
        TORCH_CHECK(kcache.scalar_type() == q.scalar_type(), "kcache must have q's dtype (", q.scalar_type(),
                    "), float8_e4m3fn or uint8 (the block-scaled float8 layout), but it has ", kcache.scalar_type());
    }
    // Told here in the library's terms; the shared check keeps the original operator's text.
    if (q.dim() >= 3 && kcache.dim() == 4 && kcache.size(2) > 0)
        TORCH_CHECK(q.size(-2) % kcache.size(2) == 0, "q's num_heads (", q.size(-2), ") must be a multiple of kcache's num_heads_k (",
                    kcache.size(2), "), the query heads sharing each key/value head");
    check_int32(block_table, "block_table");
    check_key_lengths(seqlens_k);
    check_int32(tile_scheduler_metadata, "tile_scheduler_metadata");
    // The test of dim() stands first so that size(1) is read only when that axis exists. The
    // number of rows is not judged here: check_schedule does that later and returns it as the part
    // count, and it also receives the batch size to hold num_splits against.
    TORCH_CHECK(tile_scheduler_metadata.dim() == 2 && tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize,
                "tile_scheduler_metadata must have shape (num_sm_parts, ", TileSchedulerMetaDataSize,
                "), as get_mla_metadata makes it, but it has shape ", tile_scheduler_metadata.sizes());
    check_int32(num_splits, "num_splits");
}
}  // namespace

std::tuple<at::Tensor, at::Tensor> mla_schedule(const at::Tensor &seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k) {
    check_key_lengths(seqlens_k);
    // get_mla_metadata takes a non-const reference, to which the const argument cannot bind.
    // Copying the handle solves that without copying the lengths, as both handles share one
    // storage.
    at::Tensor lengths = seqlens_k;
    std::vector<at::Tensor> result = get_mla_metadata(lengths, num_heads_per_head_k, num_heads_k);
    return {result[0], result[1]};
}

void mla_schedule_out(const at::Tensor &seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k,
                      const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits) {
    // Must come before the buffers are passed on: undefined tensors in ScheduleBuffers would look
    // like the default that the returning variants use, and the caller would get no result.
    TORCH_CHECK(tile_scheduler_metadata.defined() && num_splits.defined(), "mla_schedule_out writes into tile_scheduler_metadata "
                "and num_splits; both must be given");
    check_key_lengths(seqlens_k);
    schedule(seqlens_k, at::Tensor(), num_heads_per_head_k, num_heads_k, {tile_scheduler_metadata, num_splits});
}

// Turns the absent optionals into undefined tensors and hands over the 4-D view, while
// check_library_inputs still gets kcache as the caller passed it. The schedule must have been made
// beforehand, for the same lengths and head counts as this call.
std::tuple<at::Tensor, at::Tensor> mla_decode(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table,
                                              const at::Tensor &seqlens_k, const at::Tensor &tile_scheduler_metadata,
                                              const at::Tensor &num_splits, double softmax_scale, bool causal,
                                              const std::optional<at::Tensor> &kv_scale,
                                              std::optional<double> kv_scale_value,
                                              const std::optional<at::Tensor> &key_positions, int64_t shard_block,
                                              int64_t num_shards) {
    // Comes before the other checks because they rely on its result: the cache has 3 or 4
    // dimensions and a known row width by the time they look at it.
    const at::Tensor cache = as_paged_cache(q, kcache);
    check_library_inputs(q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits);
    std::vector<at::Tensor> result =
        attention_forward(q, cache, kcache_values(), kHeadSizeV, seqlens_k, block_table, softmax_scale, causal,
                          tile_scheduler_metadata, num_splits, CallerBuffers{},
                          CacheFormat{true, kv_scale.value_or(at::Tensor()), kv_scale_value},
                          KeyShard{key_positions.value_or(at::Tensor()), shard_block, num_shards});
    return {result[0], result[1]};
}

// Follows mla_decode step by step, except that out and lse are required and workspace is optional.
// An absent workspace becomes an undefined tensor in CallerBuffers, and mla_workspace_size tells
// how many bytes one needs.
void mla_decode_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                    const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits, double softmax_scale, bool causal,
                    const at::Tensor &out, const at::Tensor &lse, const std::optional<at::Tensor> &workspace,
                    const std::optional<at::Tensor> &kv_scale, std::optional<double> kv_scale_value,
                    const std::optional<at::Tensor> &key_positions, int64_t shard_block, int64_t num_shards) {
    TORCH_CHECK(out.defined() && lse.defined(), "mla_decode_out writes into out and lse; both must be given");
    const at::Tensor cache = as_paged_cache(q, kcache);
    check_library_inputs(q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits);
    attention_forward(q, cache, kcache_values(), kHeadSizeV, seqlens_k, block_table, softmax_scale, causal,
                      tile_scheduler_metadata, num_splits, CallerBuffers{out, lse, workspace.value_or(at::Tensor())},
                      CacheFormat{true, kv_scale.value_or(at::Tensor()), kv_scale_value},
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
    // Runs before the other steps because they take the packed form for granted: unsqueeze(0)
    // gives the four dimensions the paged checks want only if q has three.
    check_packed_query(q, cu_seqlens_q, max_seqlen_q);
    const at::Tensor kcache = as_paged_cache(q, kcache_), vcache = kcache_values();
    check_library_inputs(q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits);
    const CacheFormat::Layout layout = check_cache_dtype(q, kcache, format);
    // Views the packed tokens as a batch of one long sequence, for example [300, 128, 576] as [1,
    // 300, 128, 576], so the checks of the dense path can be used unchanged. Only checks and the
    // geometry see this view; run_paged gets the original q.
    const at::Tensor q_one_sequence = q.unsqueeze(0);
    check_paged_inputs_layout(q_one_sequence, kcache, vcache, block_table);
    check_paged_sizes_fit(q_one_sequence, kcache, block_table, kHeadSizeV);
    // Read from the view alone, the geometry would describe a batch of one. packed_geometry
    // corrects it from cu_seqlens_q and max_seqlen_q, and this must be done before
    // check_paged_shapes and check_key_shard, which compare the caller's tensors with the batch in
    // g.
    DecodeGeometry g =
        packed_geometry(read_paged_geometry(q_one_sequence, kcache, kHeadSizeV, causal), cu_seqlens_q, max_seqlen_q, causal);
    const PagedCacheSizes cache = check_paged_shapes(g, layout, kcache, vcache, block_table, seqlens_k);
    check_key_shard(shard, q, g.batch_size);
    g.is_causal = shard_causal(shard, causal, g.is_causal);
    const ScoreScale scale = check_softmax_scale(softmax_scale);
    return run_paged({q, kcache, vcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits, cu_seqlens_q}, g, cache, scale,
                     format, layout, shard, buffers);
}
}  // namespace

std::tuple<at::Tensor, at::Tensor> mla_schedule_varlen(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q,
                                                       int64_t num_heads_per_head_k, int64_t num_heads_k) {
    // Without this test an undefined tensor would pass unnoticed: schedule() takes it to mean a
    // dense batch, skips its checks of the offsets and makes a schedule that ignores sequences
    // without query tokens.
    TORCH_CHECK(cu_seqlens_q.defined(), "mla_schedule_varlen needs cu_seqlens_q");
    check_key_lengths(seqlens_k);
    std::vector<at::Tensor> result = schedule(seqlens_k, cu_seqlens_q, num_heads_per_head_k, num_heads_k);
    return {result[0], result[1]};
}

// Both guards protect against the same quiet fallback, since an undefined cu_seqlens_q selects the
// dense schedule and undefined outputs select the returning form.
void mla_schedule_varlen_out(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q, int64_t num_heads_per_head_k,
                             int64_t num_heads_k, const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits) {
    TORCH_CHECK(cu_seqlens_q.defined(), "mla_schedule_varlen_out needs cu_seqlens_q");
    TORCH_CHECK(tile_scheduler_metadata.defined() && num_splits.defined(), "mla_schedule_varlen_out writes into "
                "tile_scheduler_metadata and num_splits; both must be given");
    check_key_lengths(seqlens_k);
    schedule(seqlens_k, cu_seqlens_q, num_heads_per_head_k, num_heads_k, {tile_scheduler_metadata, num_splits});
}

// Adds no checks of its own: the packed front-end makes them, beginning with q and cu_seqlens_q.
// The schedule should come from mla_schedule_varlen with the same cu_seqlens_q, since the offsets
// take part in making it.
std::tuple<at::Tensor, at::Tensor> mla_decode_varlen(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table,
                                                     const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q,
                                                     int64_t max_seqlen_q, const at::Tensor &tile_scheduler_metadata,
                                                     const at::Tensor &num_splits, double softmax_scale, bool causal,
                                                     const std::optional<at::Tensor> &kv_scale,
                                                     std::optional<double> kv_scale_value,
                                                     const std::optional<at::Tensor> &key_positions, int64_t shard_block,
                                                     int64_t num_shards) {
    std::vector<at::Tensor> result = packed_attention_forward(
        q, kcache, block_table, seqlens_k, cu_seqlens_q, max_seqlen_q, tile_scheduler_metadata, num_splits, softmax_scale, causal,
        CallerBuffers{}, CacheFormat{true, kv_scale.value_or(at::Tensor()), kv_scale_value},
        KeyShard{key_positions.value_or(at::Tensor()), shard_block, num_shards});
    return {result[0], result[1]};
}

void mla_decode_varlen_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                           const at::Tensor &cu_seqlens_q, int64_t max_seqlen_q, const at::Tensor &tile_scheduler_metadata,
                           const at::Tensor &num_splits, double softmax_scale, bool causal, const at::Tensor &out,
                           const at::Tensor &lse, const std::optional<at::Tensor> &workspace,
                           const std::optional<at::Tensor> &kv_scale, std::optional<double> kv_scale_value,
                           const std::optional<at::Tensor> &key_positions, int64_t shard_block, int64_t num_shards) {
    TORCH_CHECK(out.defined() && lse.defined(), "mla_decode_varlen_out writes into out and lse; both must be given");
    packed_attention_forward(q, kcache, block_table, seqlens_k, cu_seqlens_q, max_seqlen_q, tile_scheduler_metadata, num_splits,
                             softmax_scale, causal, CallerBuffers{out, lse, workspace.value_or(at::Tensor())},
                             CacheFormat{true, kv_scale.value_or(at::Tensor()), kv_scale_value},
                             KeyShard{key_positions.value_or(at::Tensor()), shard_block, num_shards});
}

// Computes the size without any tensor, so a caller can allocate the workspace ahead of the call.
// num_sm_parts has to be the row count of the schedule that the call will use, because run_paged
// sizes its scratch from that.
int64_t mla_workspace_size(int64_t batch_size, int64_t seqlen_q, int64_t num_heads_q, int64_t num_heads_k, int64_t num_sm_parts) {
    // The order inside the condition matters: num_heads_k > 0 is tested before the remainder, so a
    // zero never reaches the division. seqlen_q may be zero, unlike the other sizes.
    TORCH_CHECK(batch_size > 0 && seqlen_q >= 0 && num_heads_k > 0 && num_heads_q > 0 && num_heads_q % num_heads_k == 0 &&
                    num_sm_parts > 0,
                "mla_workspace_size needs batch_size > 0, seqlen_q >= 0, num_heads_q a positive multiple of num_heads_k and "
                "num_sm_parts > 0; got ", batch_size, ", ", seqlen_q, ", ", num_heads_q, ", ", num_heads_k, ", ", num_sm_parts);
    // The sizes a call refuses are refused here too, before any product of them.
    using namespace quirl::host;
    const char *counted = "the kernels count in 32-bit integers";
    check_size_at_most(batch_size, INT_MAX, "batch_size", counted);
    check_size_at_most(seqlen_q, INT_MAX, "seqlen_q", counted);
    check_size_at_most(num_heads_q, INT_MAX, "num_heads_q", counted);
    check_size_at_most(num_heads_k, kMaxGridHeads, "num_heads_k",
                       "the attention grid has one row of blocks per key/value head");
    check_size_at_most(num_sm_parts, MaxNumSmParts, "num_sm_parts", "the schedule's limit");
    const int64_t ngroups = num_heads_q / num_heads_k;
    // Both factors were held to INT_MAX above, so the 64-bit product cannot overflow before it is
    // checked. For seqlen_q = 2, 128 query heads and 1 key/value head, ngroups is 128 and rows is
    // 256, which makes four 64-row tiles.
    const int64_t rows = seqlen_q * ngroups;
    check_size_at_most(rows, kMaxQueryRows, "seqlen_q x num_heads_q / num_heads_k, the query rows per key/value head,",
                       "their 64-row tiles are counted in 32-bit integers");
    // batch_size + num_sm_parts bounds the number of splits. Parts are contiguous stretches of the
    // batch, so each border between two parts adds at most one split: 4 sequences over 3 parts
    // have 2 borders and at most 6 splits, within the 7 allowed for.
    check_split_scratch_fits(batch_size + num_sm_parts, num_heads_k, rows, kHeadSizeV);
    return quirl::plan_workspace(batch_size, rows, num_heads_k, kHeadSizeV, num_sm_parts, seqlen_q, ngroups).total_bytes;
}

namespace {
// The schedule of a sparse call's entries, any number of them: each entry one
// sequence of one key/value head whose query heads are its rows.
std::vector<at::Tensor> entry_schedule(const at::Tensor &key_counts, int heads_q, const ScheduleBuffers &buffers = {}) {
    // Goes to queue_schedule directly instead of through schedule(), whose MaxBatchSize limit
    // would be too tight: 4 sequences of 8192 query tokens already make 32768 entries. The
    // undefined tensor says the entries are not packed.
    return queue_schedule(key_counts, at::Tensor(), schedule_parts(heads_q, 1), buffers);
}

// The sparse front-end: its own checks, the entries' key counts and (unless
// given) their schedule, then the shared stages over batch * seqlen_q entries.
std::vector<at::Tensor> sparse_forward(const at::Tensor &q, const at::Tensor &kcache_in, const at::Tensor &indices,
                                       const at::Tensor &topk_length, const at::Tensor &schedule_in,
                                       const at::Tensor &num_splits_in, double softmax_scale, const CallerBuffers &caller,
                                       const CacheFormat &format) {
    const quirl::framework::DeviceProperties props = quirl::framework::current_device_properties();
    TORCH_CHECK(props.major == 9 && props.minor == 0, "mla_decode_sparse runs on compute capability 9.0 (sm_90a), not ", props.major,
                ".", props.minor);
    const at::Tensor kcache = as_paged_cache(q, kcache_in);
    const CacheFormat::Layout layout = check_cache_dtype(q, kcache, format);
    const SparseShape shape = check_sparse_inputs(q, kcache, indices, topk_length);
    // Here the batch of the geometry is the number of entries: 2 sequences of 3 query tokens with
    // 128 heads become 6 entries of 128 rows each. The caller's own shape survives in shape, which
    // caller_results needs at the end.
    const DecodeGeometry g = sparse_geometry(shape);
    const ScoreScale scale = check_softmax_scale(softmax_scale);
    // The code below asks only whether schedule_in is defined. If it were given alone, an
    // undefined num_splits would go on to the checks and the record; if num_splits were given
    // alone, it would be replaced without a word.
    TORCH_CHECK(schedule_in.defined() == num_splits_in.defined(),
                "tile_scheduler_metadata and num_splits come together from get_mla_sparse_metadata: give both or neither");

    quirl::framework::DeviceGuard device_guard{q.device()};
    const FoldedRows q_rows = fold_heads(q, g);
    const at::Tensor index_rows = sparse_index_rows(shape, indices);
    // Every refusal, the overlap check included, comes before the key counts
    // are written (into the caller's workspace, when given) or a schedule is made.
    const int num_sm_parts = schedule_in.defined() ? check_schedule(schedule_in, num_splits_in, g.batch_size)
                                                   : schedule_parts(shape.heads_q, 1);
    // Declared at this level because entry_buffers receives it before the launch and
    // caller_results needs it again after the results are unfolded.
    at::Tensor lse_stage;
    // num_sm_parts is already right even when no schedule exists yet: it came from
    // schedule_parts(heads_q, 1), the same call entry_schedule makes later, so buffers sized now
    // fit the schedule made then. From here on buffers has the form of the entries, while caller
    // keeps the tensors as they were passed.
    const CallerBuffers buffers = entry_buffers(shape, caller, num_sm_parts, lse_stage);
    // Only provides the place for the counts. Their values are not there until fill_key_counts
    // runs, so the steps in between may look at the tensor's form but not at its contents.
    const at::Tensor key_counts = bind_key_counts(shape, indices, caller.workspace);
    BoundOutputs outputs = bind_caller_buffers(g, buffers, q);
    bind_scratch(g, num_sm_parts, buffers, q, outputs);
    const SparseCacheSizes cache = check_sparse_launch(kcache, layout, q, q_rows, index_rows, key_counts, schedule_in, num_splits_in);
    // Compares the caller's original tensors, not the entry-shaped ones. key_counts is not in the
    // list because it is meant to lie in the caller's workspace when there is one.
    check_no_overlap({{caller.out, "out"}, {caller.lse, "lse"}, {caller.workspace, "workspace"}},
                     {{q, "q"}, {kcache, "kcache"}, {indices, "indices"}, {topk_length, "topk_length"},
                      {schedule_in, "tile_scheduler_metadata"}, {num_splits_in, "num_splits"}, {format.scale, "kv_scale"}});

    // The counts are needed whether or not a schedule was given, since fill_sparse_keys puts them
    // into the record. They must be written before entry_schedule, which takes them as the lengths
    // of its sequences.
    fill_key_counts(shape, topk_length, key_counts);
    // These handles hold either the caller's schedule or the one made below, and keep the latter
    // alive through the launch; use them, not the _in parameters, from here on. The local name
    // also hides the function schedule() in the rest of this body.
    at::Tensor schedule = schedule_in, num_splits = num_splits_in;
    if (!schedule.defined()) {
        std::vector<at::Tensor> made = entry_schedule(key_counts, shape.heads_q);
        schedule = made[0];
        num_splits = made[1];
    }
    Quirl_fwd_mla_params params = fill_record(g, scale, q_rows, outputs, schedule, num_splits, num_sm_parts);
    fill_sparse_keys(params, shape, cache, kcache, index_rows, key_counts, format);
    const quirl::framework::LiveAllocations live{&q_rows.storage, &kcache,       &index_rows,          &key_counts,
                                                 &schedule,       &num_splits,   &outputs.out.storage, &outputs.lse,
                                                 &outputs.scratch[0], &outputs.scratch[1], &format.scale};
    // A sparse call has no block table: its keys are found through index_rows, and the last
    // argument selects that source.
    launch(params, q.scalar_type(), layout, quirl::framework::current_stream(), KeySource::kSlotIndices);
    // Works in two steps: unfold undoes the folding for the entries, then caller_results goes back
    // from entries to the caller's batch and sequence, with the original buffers and lse_stage at
    // hand.
    return caller_results(shape, unfold(g, outputs, buffers), caller, lse_stage);
}

// Absent optionals become undefined tensors, the form that the code above tests with defined().
at::Tensor defined_or_empty(const std::optional<at::Tensor> &t) { return t.value_or(at::Tensor()); }
}  // namespace

namespace {
// Makes the counts with the same two functions as sparse_forward, so a schedule made ahead of time
// matches the one a decode would make for the same indices, topk_length and head count. If one of
// these changes between the two calls, the schedule has to be made again.
std::vector<at::Tensor> sparse_schedule(const at::Tensor &indices, int64_t num_heads_q, const std::optional<at::Tensor> &topk_length,
                                        const ScheduleBuffers &buffers) {
    const SparseShape shape = check_sparse_indices(indices, defined_or_empty(topk_length), num_heads_q);
    schedule_parts(num_heads_q, 1);  // refused before the counts are made
    quirl::framework::DeviceGuard device_guard{indices.device()};
    // The undefined third argument means that there is no caller workspace to put the counts into.
    at::Tensor counts = bind_key_counts(shape, indices, at::Tensor());
    fill_key_counts(shape, defined_or_empty(topk_length), counts);
    return entry_schedule(counts, shape.heads_q, buffers);
}
}  // namespace

std::tuple<at::Tensor, at::Tensor> mla_sparse_schedule(const at::Tensor &indices, int64_t num_heads_q,
                                                       const std::optional<at::Tensor> &topk_length) {
    std::vector<at::Tensor> result = sparse_schedule(indices, num_heads_q, topk_length, {});
    return {result[0], result[1]};
}

void mla_sparse_schedule_out(const at::Tensor &indices, int64_t num_heads_q, const std::optional<at::Tensor> &topk_length,
                             const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits) {
    // The same guard as in mla_schedule_out, placed before any counting so that a call without
    // outputs is refused before it starts work.
    TORCH_CHECK(tile_scheduler_metadata.defined() && num_splits.defined(), "mla_sparse_schedule_out writes into "
                "tile_scheduler_metadata and num_splits; both must be given");
    sparse_schedule(indices, num_heads_q, topk_length, {tile_scheduler_metadata, num_splits});
}

// With both schedule arguments absent, the schedule is made inside the call from the key counts.
// Passing the pair from mla_sparse_schedule avoids that step when several decodes share the same
// indices and topk_length.
std::tuple<at::Tensor, at::Tensor> mla_decode_sparse(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &indices,
                                                     double softmax_scale, const std::optional<at::Tensor> &tile_scheduler_metadata,
                                                     const std::optional<at::Tensor> &num_splits,
                                                     const std::optional<at::Tensor> &topk_length,
                                                     const std::optional<at::Tensor> &kv_scale,
                                                     std::optional<double> kv_scale_value) {
    std::vector<at::Tensor> result =
        sparse_forward(q, kcache, indices, defined_or_empty(topk_length), defined_or_empty(tile_scheduler_metadata),
                       defined_or_empty(num_splits), softmax_scale, CallerBuffers{},
                       CacheFormat{true, defined_or_empty(kv_scale), kv_scale_value});
    return {result[0], result[1]};
}

// A given workspace also takes the key counts, besides the scratch, so its size should come from
// mla_sparse_workspace_size and not from mla_workspace_size.
void mla_decode_sparse_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &indices, double softmax_scale,
                           const std::optional<at::Tensor> &tile_scheduler_metadata, const std::optional<at::Tensor> &num_splits,
                           const std::optional<at::Tensor> &topk_length, const at::Tensor &out, const at::Tensor &lse,
                           const std::optional<at::Tensor> &workspace, const std::optional<at::Tensor> &kv_scale,
                           std::optional<double> kv_scale_value) {
    TORCH_CHECK(out.defined() && lse.defined(), "mla_decode_sparse_out writes into out and lse; both must be given");
    sparse_forward(q, kcache, indices, defined_or_empty(topk_length), defined_or_empty(tile_scheduler_metadata),
                   defined_or_empty(num_splits), softmax_scale, CallerBuffers{out, lse, defined_or_empty(workspace)},
                   CacheFormat{true, defined_or_empty(kv_scale), kv_scale_value});
}

int64_t mla_sparse_workspace_size(int64_t batch_size, int64_t seqlen_q, int64_t num_heads_q, int64_t num_sm_parts) {
    const char *counted = "the kernels count in 32-bit integers";
    check_size_at_most(batch_size, INT_MAX, "batch_size", counted);
    check_size_at_most(seqlen_q, INT_MAX, "seqlen_q", counted);
    // Stops 64 short of INT_MAX so that the head count, which is the number of rows of an entry,
    // can still be rounded up to whole 64-row tiles in 32 bits.
    check_size_at_most(num_heads_q, INT_MAX - 64, "num_heads_q", counted);
    check_size_at_most(num_sm_parts, MaxNumSmParts, "num_sm_parts", "the schedule's limit");
    TORCH_CHECK(batch_size > 0 && seqlen_q > 0 && num_heads_q > 0 && num_sm_parts > 0,
                "mla_sparse_workspace_size needs batch_size > 0, seqlen_q > 0, num_heads_q > 0 and num_sm_parts > 0; got ",
                batch_size, ", ", seqlen_q, ", ", num_heads_q, ", ", num_sm_parts);
    // Follows the test for positive sizes because two negative ones would give a positive product,
    // as -2 * -3 = 6 does. Each factor is at most INT_MAX, so the product fits in 64 bits. Keeping
    // MaxNumSmParts below INT_MAX leaves room to add the part count to the number of entries, the
    // split bound used in mla_workspace_size.
    check_size_at_most(batch_size * seqlen_q, INT_MAX - MaxNumSmParts, "batch_size * seqlen_q, the query tokens,", counted);
    // The casts lose nothing, since each value was bounded to the range of int above.
    const SparseShape shape{static_cast<int>(batch_size), static_cast<int>(seqlen_q), static_cast<int>(num_heads_q), 1};
    return quirl::host::sparse_workspace_bytes(shape, static_cast<int>(num_sm_parts));
}
