// The two host operators registered with the framework.
#pragma once

#include <ATen/ATen.h>
#include <torch/types.h>

#include <vector>

// Builds the tile schedule for `seqlens_k`: returns {tile_scheduler_metadata, num_splits}.
std::vector<at::Tensor> get_mla_metadata(at::Tensor &seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);
