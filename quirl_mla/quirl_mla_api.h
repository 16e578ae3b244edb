// The two host operators registered with the framework.
#pragma once

#include <ATen/ATen.h>
#include <torch/types.h>

#include <vector>

// Builds the tile schedule for `seqlens_k`: returns {tile_scheduler_metadata, num_splits}.
std::vector<at::Tensor> get_mla_metadata(at::Tensor &seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

// One decoding attention step over the paged cache with the schedule of
// get_mla_metadata: returns {out, softmax_lse}.
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor &q, const at::Tensor &kcache, const at::Tensor &vcache_,
                                            const int64_t head_size_v, const at::Tensor &seqlens_k,
                                            const at::Tensor &block_table, const double softmax_scale, bool is_causal_,
                                            const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits,
                                            const int64_t unknown_param);
