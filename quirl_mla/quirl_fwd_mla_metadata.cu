#include "quirl_mla/quirl_fwd_mla_metadata.h"

#include <climits>
#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/platform/host_checks.h"

namespace quirl {

namespace {
struct alignas(16) ScheduleHead {  // words 0..3 of a schedule row, stored at once
    int begin_idx, begin_seqlen, end_idx, end_seqlen;
};
constexpr int kWarpSize = 32;
// Lane costs are summed in two halves of this many low bits and the rest, so
// that no 32-bit shuffle sum can overflow: a lane's cost is below 2^33.
constexpr int kCostLowBits = 20;
constexpr int64_t kCostLowMask = (int64_t(1) << kCostLowBits) - 1;

// A negative key length is an empty sequence: no blocks, one split, as length 0.
// So is a packed sequence without query tokens, which the attention kernel skips.
QUIRL_DEVICE int key_length(const int *seqlens_k, const int *cu_seqlens_q, int b) {
    if (cu_seqlens_q != nullptr && cu_seqlens_q[b + 1] <= cu_seqlens_q[b]) return 0;
    return seqlens_k[b] > 0 ? seqlens_k[b] : 0;
}
}  // namespace

// One block of one warp: all lanes count key blocks and copy the result, lane 0
// walks the schedule. kStaged keeps every sequence's block count and the split
// prefix in shared memory, for batches below MaxBatchSize; without it (a larger
// batch, such as a sparse call of many tokens) the walk reads the key lengths
// and writes num_splits in global memory, one sequence after the other, as the
// staged walk reads its copies.
template <bool kStaged>
QUIRL_KERNEL void QUIRL_LAUNCH_BOUNDS(32, 1) get_mla_metadata_kernel(QUIRL_GRID_CONSTANT const Mla_metadata_params params) {
    constexpr int kStagedEntries = kStaged ? MaxBatchSize : 1;
    QUIRL_SHARED_ARRAY(int, seq_blocks_shared, kStagedEntries);
    QUIRL_SHARED_ARRAY(int, num_splits_shared, kStagedEntries);
    const int lane = dev::thread_idx_x();
    const int batch_size = params.batch_size;
    const int block_size_n = params.block_size_n;
    const int fixed_overhead_num_blocks = params.fixed_overhead_num_blocks;
    const int num_sm_parts = params.num_sm_parts;
    const int *seqlens_k = params.seqlens_k_ptr;

    // Phase 1: blocks per sequence and the total cost.
    const int max_seqlen = INT_MAX - (block_size_n - 1);  // the ceiling below stays in 32 bits
    int64_t lane_cost = 0;
    auto count = [&](int b) {
        const int seqlen = key_length(seqlens_k, params.cu_seqlens_q_ptr, b);
        QUIRL_DEVICE_CHECK_VALUES(seqlen <= max_seqlen, "seqlens_k[%d] = %d exceeds %d, the longest key length the schedule can count",
                                  b, seqlen, max_seqlen);
        const int blocks = (seqlen + (block_size_n - 1)) / block_size_n;  // grouped: seqlen + block_size_n may not fit
        if constexpr (kStaged) seq_blocks_shared[b] = blocks;
        lane_cost += blocks + fixed_overhead_num_blocks;
    };
    int b = lane;
    for (; b + 3 * kWarpSize < batch_size; b += 4 * kWarpSize) {
        count(b);
        count(b + kWarpSize);
        count(b + 2 * kWarpSize);
        count(b + 3 * kWarpSize);
    }
    for (; b < batch_size; b += kWarpSize) count(b);
    dev::syncwarp();
    int cost_low = static_cast<int>(lane_cost & kCostLowMask), cost_high = static_cast<int>(lane_cost >> kCostLowBits);
    for (int offset = 16; offset >= 1; offset /= 2) {
        cost_low += dev::shfl_xor(cost_low, offset);
        cost_high += dev::shfl_xor(cost_high, offset);
    }
    const int64_t total_cost = (int64_t(cost_high) << kCostLowBits) + cost_low;
    // The walk's budget, (total + parts - 1) / parts + overhead, and every sum it forms stay in 32 bits.
    const int64_t max_total_cost = int64_t(INT_MAX) - num_sm_parts - fixed_overhead_num_blocks;
    QUIRL_DEVICE_CHECK_VALUES(total_cost <= max_total_cost,
                              "seqlens_k: the batch's key blocks plus %d per sequence come to %lld, more than the schedule's "
                              "32-bit arithmetic holds (%lld)",
                              fixed_overhead_num_blocks, static_cast<long long>(total_cost), static_cast<long long>(max_total_cost));
    const int total_num_blocks = static_cast<int>(total_cost);

    // Phase 2: lane 0 fills the parts in order, each up to the same budget.
    // Unstaged, a length is read again here, after phase 1 checked it.
    const auto seq_blocks = [&](int i) {
        if constexpr (kStaged) return seq_blocks_shared[i];
        else return (key_length(seqlens_k, params.cu_seqlens_q_ptr, i) + (block_size_n - 1)) / block_size_n;
    };
    int *const splits_prefix = kStaged ? num_splits_shared : params.num_splits_ptr;
    if (lane == 0) {
        // No parts, no walk: the assertion below reports it (and no division by zero).
        const int payload =
            num_sm_parts > 0 ? (total_num_blocks + num_sm_parts - 1) / num_sm_parts + fixed_overhead_num_blocks : 0;
        int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
        splits_prefix[0] = 0;
        for (int p = 0; p < num_sm_parts; ++p) {
            const int begin_idx = now_idx, begin_block = now_block, begin_n_split_idx = now_n_split_idx;
            if (now_idx < batch_size) {
                int remain_payload = payload;
                for (;;) {
                    const int cost = seq_blocks(now_idx) + fixed_overhead_num_blocks - now_block;
                    if (remain_payload >= cost) {
                        // A sequence whose rest fits exactly is finished here, not cut.
                        cum_num_splits += now_n_split_idx + 1;
                        remain_payload -= cost;
                        splits_prefix[now_idx + 1] = cum_num_splits;
                        ++now_idx;
                        now_block = 0;
                        now_n_split_idx = 0;
                        if (now_idx == batch_size) break;
                    } else {
                        const int r = remain_payload - fixed_overhead_num_blocks;
                        if (r > 0) {
                            now_block += r;
                            ++now_n_split_idx;
                        }
                        break;
                    }
                }
            }
            int *row = params.tile_scheduler_metadata_ptr + p * TileSchedulerMetaDataSize;
            ScheduleHead head;
            head.begin_idx = begin_idx;
            head.begin_seqlen = begin_block * block_size_n;
            head.end_idx = now_block > 0 ? now_idx : now_idx - 1;
            // An empty batch has no sequence to end in; never read before seqlens_k.
            head.end_seqlen = now_block > 0 ? now_block * block_size_n : (now_idx > 0 ? key_length(seqlens_k, params.cu_seqlens_q_ptr, now_idx - 1) : 0);
            *reinterpret_cast<ScheduleHead *>(row) = head;
            row[4] = begin_n_split_idx;
            // The reserved words too: a schedule is a pure function of its inputs, bit for bit.
            for (int w = 5; w < TileSchedulerMetaDataSize; ++w) row[w] = 0;
        }
        QUIRL_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
    }
    dev::syncwarp();

    // Phase 3: the split prefix array, batch_size + 1 entries (unstaged, phase 2 wrote it).
    if constexpr (!kStaged) return;
    int *num_splits = params.num_splits_ptr;
    int i = lane;
    for (; i + 3 * kWarpSize <= batch_size; i += 4 * kWarpSize) {
        num_splits[i] = num_splits_shared[i];
        num_splits[i + kWarpSize] = num_splits_shared[i + kWarpSize];
        num_splits[i + 2 * kWarpSize] = num_splits_shared[i + 2 * kWarpSize];
        num_splits[i + 3 * kWarpSize] = num_splits_shared[i + 3 * kWarpSize];
    }
    if (i + kWarpSize <= batch_size) {
        num_splits[i] = num_splits_shared[i];
        num_splits[i + kWarpSize] = num_splits_shared[i + kWarpSize];
        i += 2 * kWarpSize;
    }
    if (i <= batch_size) num_splits[i] = num_splits_shared[i];
}

}  // namespace quirl

void get_mla_metadata_func(Mla_metadata_params &params, quirl::platform::Stream stream) {
    HOST_ASSERT(params.batch_size >= 0);
    const auto kernel = params.batch_size < MaxBatchSize ? &quirl::get_mla_metadata_kernel<true> : &quirl::get_mla_metadata_kernel<false>;
    quirl::platform::launch(kernel, quirl::platform::Dim3(1, 1, 1), quirl::platform::Dim3(32, 1, 1), 0, stream, params);
    CUDA_CHECK(quirl::platform::get_last_error());
}
