/*
 * Sizes a tile schedule and queues the kernel that fills it. schedule_parts turns query rows and
 * key/value heads into the schedule's row count; queue_schedule takes that count, settles where
 * the two result tensors live and launches get_mla_metadata_func on the current stream. The count
 * also fixes the shape a caller's own tensors must have, so buffers kept across calls fit only
 * while the count and batch size stay the same.
 */
#include "quirl_mla/schedule_stage.h"

#include "quirl_mla/buffer_overlap.h"
#include "quirl_mla/decode_stages.h"
#include "quirl_mla/platform/framework_device.h"
#include "quirl_mla/quirl_fwd_mla_metadata.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl::host {

namespace {
constexpr int kFixedOverheadNumBlocks = 5;

// A caller's schedule tensor: the exact shape the schedule has, contiguous int32 on seqlens_k's device.
void check_schedule_buffer(const at::Tensor &t, const at::Tensor &seqlens_k, at::IntArrayRef shape, const char *name) {
    // The kernel receives a bare pointer and no strides, so a view with gaps would be filled at
    // the wrong addresses.
    TORCH_CHECK(t.scalar_type() == at::kInt && t.sizes() == shape && t.is_contiguous(), name,
                " (out=) must be a contiguous int32 tensor of shape ", shape, ", as the schedule of this call has, but it is ",
                t.scalar_type(), " of shape ", t.sizes(), " and strides ", t.strides());
    check_same_device(t, seqlens_k, name);
}
}  // namespace

// Divides the multiprocessors by the heads, then by the query tiles per head, rounded up. With
// 64-row tiles, 132 multiprocessors, one head and 130 rows: 3 tiles, so 44 parts. Both arguments
// must be positive, as both end up in a divisor.
int schedule_parts(int64_t num_heads_per_head_k, int64_t num_heads_k) {
    const int sm_count = framework::current_device_properties().multiprocessor_count;
    const int query_tiles = static_cast<int>((num_heads_per_head_k + kBlockM - 1) / kBlockM);
    const int num_sm_parts = static_cast<int>(int64_t(sm_count) / num_heads_k / query_tiles);
    // The integer division yields 0 once heads times tiles exceed the multiprocessors.
    TORCH_CHECK(num_sm_parts > 0, "num_heads_k (", num_heads_k, ") times the ", query_tiles,
                " query tiles per key/value head needs more than the device's ", sm_count,
                " multiprocessors; expected at most one block per multiprocessor");
    return num_sm_parts;
}

std::vector<at::Tensor> queue_schedule(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q, int num_sm_parts,
                                       const ScheduleBuffers &buffers) {
    const int batch_size = static_cast<int>(seqlens_k.size(0));
    // Both or neither: the branch below tests just one of them.
    TORCH_CHECK(buffers.tile_scheduler_metadata.defined() == buffers.num_splits.defined(),
                "out= takes the schedule's two tensors, (tile_scheduler_metadata, num_splits), together");
    at::Tensor tile_scheduler_metadata = buffers.tile_scheduler_metadata, num_splits = buffers.num_splits;
    if (tile_scheduler_metadata.defined()) {
        check_schedule_buffer(tile_scheduler_metadata, seqlens_k, {num_sm_parts, TileSchedulerMetaDataSize}, "tile_scheduler_metadata");
        check_schedule_buffer(num_splits, seqlens_k, {batch_size + 1}, "num_splits");
        check_no_overlap({{tile_scheduler_metadata, "tile_scheduler_metadata"}, {num_splits, "num_splits"}},
                         {{seqlens_k, "seqlens_k"}, {cu_seqlens_q, "cu_seqlens_q"}});
    } else {
        // The options of seqlens_k supply int32 and the device; the contents are uninitialized
        // until the kernel has run.
        tile_scheduler_metadata = at::empty({num_sm_parts, TileSchedulerMetaDataSize}, seqlens_k.options());
        num_splits = at::empty({batch_size + 1}, seqlens_k.options());
    }

    // Entered before current_stream() is called, so the stream is looked up with this device
    // current.
    framework::DeviceGuard device_guard{seqlens_k.device()};
    Mla_metadata_params params{};
    params.seqlens_k_ptr = static_cast<int *>(seqlens_k.data_ptr());
    params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
    params.num_splits_ptr = num_splits.data_ptr<int>();
    params.batch_size = batch_size;
    params.block_size_n = kBlockN;
    params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
    params.num_sm_parts = num_sm_parts;
    params.cu_seqlens_q_ptr = cu_seqlens_q.defined() ? static_cast<const int *>(cu_seqlens_q.data_ptr()) : nullptr;
    const framework::LiveAllocations live{&seqlens_k, &cu_seqlens_q, &tile_scheduler_metadata, &num_splits};
    get_mla_metadata_func(params, framework::current_stream());
    return {tile_scheduler_metadata, num_splits};
}

}  // namespace quirl::host
