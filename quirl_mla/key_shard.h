// The record fields of a shard of each sequence's keys: where the local keys
// lie in the whole sequence, which the causal mask compares positions in.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

#include "quirl_mla/quirl_mla_params.h"

namespace quirl::host {

// A shard of the keys: `positions` int32 [batch_size, 2] on q's device, per
// sequence the whole-sequence position of its first local key and the whole
// sequence's key length; the local keys are `block` positions at a time,
// num_shards * block apart (block 0: one contiguous range). Undefined
// positions: the keys are whole sequences.
struct KeyShard {
    at::Tensor positions;
    int64_t block = 0;
    int64_t num_shards = 1;
};

// The shard's tensor and sizes against the batch.
void check_key_shard(const KeyShard &shard, const at::Tensor &q, int batch_size);
// Whether the kernels mask causally: as asked whenever a shard's positions are
// given, since a shard's key may lie after even a single new token (the rule is
// the same for the uniform and the packed form); without them, a sequence of
// one new token sees every key whatever is asked (`geometry_causal`).
bool shard_causal(const KeyShard &shard, bool causal, bool geometry_causal);
void fill_key_shard(Quirl_fwd_mla_params &params, const KeyShard &shard);

}  // namespace quirl::host
