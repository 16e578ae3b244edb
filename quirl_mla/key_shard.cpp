/*
 * Validates the description of a key shard, decides whether its mask is causal, and copies it into
 * the kernel's parameter record.
 */
#include "quirl_mla/key_shard.h"

#include <climits>

#include "quirl_mla/decode_stages.h"

namespace quirl::host {

void check_key_shard(const KeyShard &shard, const at::Tensor &q, int batch_size) {
    TORCH_CHECK(shard.block >= 0 && shard.num_shards >= 1 && shard.block * shard.num_shards <= INT_MAX,
                "shard_block must be 0 (a contiguous shard) or a positive block of positions, and num_shards at least 1 with "
                "shard_block * num_shards below 2^31; got shard_block ", shard.block, " and num_shards ", shard.num_shards);
    // Without positions the other two fields must keep their defaults, so a forgotten
    // key_positions is reported and not silently ignored.
    if (!shard.positions.defined()) {
        TORCH_CHECK(shard.block == 0 && shard.num_shards == 1,
                    "shard_block and num_shards describe a shard's key_positions, but key_positions is not given");
        return;
    }
    const at::Tensor &p = shard.positions;
    TORCH_CHECK(p.scalar_type() == at::kInt, "key_positions must have dtype int32, but it has ", p.scalar_type());
    TORCH_CHECK(p.dim() == 2 && p.size(0) == batch_size && p.size(1) == 2,
                "key_positions must have shape (batch_size, 2) = (", batch_size,
                ", 2): each sequence's first local key position and whole key length, but it has shape ", p.sizes());
    TORCH_CHECK(p.is_contiguous(), "key_positions must be contiguous");
    check_same_device(p, q, "key_positions");
}

// Without positions `causal` is not read: geometry_causal alone decides.
bool shard_causal(const KeyShard &shard, bool causal, bool geometry_causal) {
    return shard.positions.defined() ? causal : geometry_causal;
}

void fill_key_shard(Quirl_fwd_mla_params &params, const KeyShard &shard) {
    // The record borrows the tensor's memory, so shard.positions must outlive the kernel's use of
    // it.
    params.key_positions_ptr = shard.positions.defined() ? shard.positions.data_ptr<int>() : nullptr;
    params.key_shard_block = static_cast<int>(shard.block);
    // The distance between the starts of successive local blocks: block 4 with 3 shards gives 12,
    // so a shard starting at position 4 holds 4-7, then 16-19. A contiguous shard gives 0.
    params.key_shard_period = static_cast<int>(shard.block * shard.num_shards);
}

}  // namespace quirl::host
