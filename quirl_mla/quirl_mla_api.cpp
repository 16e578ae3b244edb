#include "quirl_mla/quirl_mla_api.h"

#include <climits>

#include "quirl_mla/framework_device.h"
#include "quirl_mla/quirl_fwd_mla_metadata.h"
#include "quirl_mla/quirl_mla_params.h"

namespace {
constexpr int kBlockM = 64;  // query rows per attention tile
constexpr int kBlockN = 64;  // keys per attention tile and schedule block
constexpr int kFixedOverheadNumBlocks = 5;
}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor &seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
    TORCH_CHECK(quirl::framework::on_device(seqlens_k), "seqlens_k must be on CUDA");
    TORCH_CHECK(seqlens_k.is_contiguous());
    TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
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
