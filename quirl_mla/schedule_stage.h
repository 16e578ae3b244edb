// The stage every schedule front-end ends with once its inputs are checked:
// bind the caller's schedule tensors (out=) or allocate them, fill the
// metadata record and queue the schedule kernel.
#pragma once

#include <ATen/ATen.h>

#include <vector>

namespace quirl::host {

// Schedule tensors a caller owns (a persistent schedule an engine captures);
// undefined members are allocated by the call.
struct ScheduleBuffers {
    at::Tensor tile_scheduler_metadata;  // int32 [num_sm_parts, TileSchedulerMetaDataSize], contiguous
    at::Tensor num_splits;               // int32 [batch_size + 1], contiguous
};

// SM parts of a schedule for num_heads_k key/value heads and num_heads_per_head_k
// query rows per key/value head: one attention block per multiprocessor.
int schedule_parts(int64_t num_heads_per_head_k, int64_t num_heads_k);

// Queues the schedule of `seqlens_k` (int32 [batch_size] on the device, checked
// by the front-end; cu_seqlens_q defined for packed queries) into the caller's
// buffers or new tensors: {tile_scheduler_metadata, num_splits}.
std::vector<at::Tensor> queue_schedule(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q, int num_sm_parts,
                                       const ScheduleBuffers &buffers);

}  // namespace quirl::host
