// Positions of a batch entry's keys in the whole sequence, for the causal mask
// of a shard: the cache of one GPU may hold a contiguous range of a sequence's
// keys, or every num_shards-th block of them. The mask compares positions in
// the whole sequence, so each query row's limit is the number of local keys
// before its position; local keys are in position order, so that is still a
// prefix of the local keys.
#pragma once

#include <cstdint>

#include "quirl_mla/platform/device_platform.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl {

struct KeyPositions {
    int first;  // position of local key 0 in the whole sequence
    int total;  // the whole sequence's key length
};

// Without a shard, local key j is key j of a sequence of seqlen_k keys.
QUIRL_DEVICE KeyPositions key_positions(const Quirl_fwd_mla_params &params, int batch, int seqlen_k) {
    if (params.key_positions_ptr == nullptr) return {0, seqlen_k};
    return {params.key_positions_ptr[2 * batch], params.key_positions_ptr[2 * batch + 1]};
}

// The last local key a query row sees, with `positions_after` new positions
// after its own; -1 when it sees none. 64-bit: the caller's positions are not
// trusted to keep the differences in range.
QUIRL_DEVICE int causal_key_limit(const Quirl_fwd_mla_params &params, const KeyPositions &kp, int positions_after, int seqlen_k) {
    const int64_t span = int64_t(kp.total) - positions_after - kp.first;  // shard positions at or before the row's
    int64_t visible = span;
    if (params.key_shard_block > 0 && span > 0) {
        visible = span / params.key_shard_period * params.key_shard_block +
                  (span % params.key_shard_period < params.key_shard_block ? span % params.key_shard_period : params.key_shard_block);
    }
    return static_cast<int>((visible < seqlen_k ? (visible > 0 ? visible : 0) : seqlen_k) - 1);
}

}  // namespace quirl
