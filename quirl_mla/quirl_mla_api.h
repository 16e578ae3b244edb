// The two host operators registered with the framework.
#pragma once

#include <ATen/ATen.h>
#include <torch/types.h>

#include <optional>
#include <tuple>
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

// Operators of this library's own, with schemas that say exactly what they write.

// get_mla_metadata without written arguments: {tile_scheduler_metadata, num_splits}.
std::tuple<at::Tensor, at::Tensor> mla_schedule(const at::Tensor &seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k);
// mla_schedule into a caller's tile_scheduler_metadata [num_sm_parts, 8] and
// num_splits [batch_size + 1] (int32, contiguous, the shapes of mla_schedule's results).
void mla_schedule_out(const at::Tensor &seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k,
                      const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits);

// mha_fwd_kvcache_mla with the values taken from the keys and a cache of 4 dimensions
// [num_blocks, page_size, num_heads_k, 576] or 3 [num_blocks, page_size, 576] (one
// key/value head): {out, lse}. The cache is in q's dtype, or float8_e4m3fn with
// q in bfloat16 or float16, or uint8 rows of the block-scaled float8 layout
// with q in bfloat16; the per-tensor scale of a float8 cache (real = stored x
// scale, none: 1) is kv_scale, one float32 element on q's device read when the
// kernel runs, or kv_scale_value, a number carried in the kernel's parameters.
// key_positions (int32 [batch_size, 2]) makes the cache a shard of each
// sequence for the causal mask: the whole-sequence position of its first local
// key and the whole sequence's key length; the local keys come shard_block
// positions at a time, num_shards * shard_block apart (shard_block 0: one
// contiguous range).
std::tuple<at::Tensor, at::Tensor> mla_decode(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table,
                                              const at::Tensor &seqlens_k, const at::Tensor &tile_scheduler_metadata,
                                              const at::Tensor &num_splits, double softmax_scale, bool causal,
                                              const std::optional<at::Tensor> &kv_scale, std::optional<double> kv_scale_value,
                                              const std::optional<at::Tensor> &key_positions, int64_t shard_block,
                                              int64_t num_shards);

// mla_decode into caller-owned out and lse, with the split scratch carved from
// `workspace` when given (mla_workspace_size bytes): no allocation for one
// key/value head.
void mla_decode_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                    const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits, double softmax_scale, bool causal,
                    const at::Tensor &out, const at::Tensor &lse, const std::optional<at::Tensor> &workspace,
                    const std::optional<at::Tensor> &kv_scale, std::optional<double> kv_scale_value,
                    const std::optional<at::Tensor> &key_positions, int64_t shard_block, int64_t num_shards);

// Packed queries: q [total_q, num_heads_q, 576] holds every sequence's new tokens
// one after another, sequence b's at [cu_seqlens_q[b], cu_seqlens_q[b + 1])
// (int32 [batch_size + 1] on q's device), at most max_seqlen_q of them;
// {out [total_q, num_heads_q, 512], lse [num_heads_q, total_q]}. The causal
// mask aligns each sequence's last token with its last key.
std::tuple<at::Tensor, at::Tensor> mla_decode_varlen(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table,
                                                     const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q,
                                                     int64_t max_seqlen_q, const at::Tensor &tile_scheduler_metadata,
                                                     const at::Tensor &num_splits, double softmax_scale, bool causal,
                                                     const std::optional<at::Tensor> &kv_scale,
                                                     std::optional<double> kv_scale_value,
                                                     const std::optional<at::Tensor> &key_positions, int64_t shard_block,
                                                     int64_t num_shards);
void mla_decode_varlen_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                           const at::Tensor &cu_seqlens_q, int64_t max_seqlen_q, const at::Tensor &tile_scheduler_metadata,
                           const at::Tensor &num_splits, double softmax_scale, bool causal, const at::Tensor &out,
                           const at::Tensor &lse, const std::optional<at::Tensor> &workspace,
                           const std::optional<at::Tensor> &kv_scale, std::optional<double> kv_scale_value,
                           const std::optional<at::Tensor> &key_positions, int64_t shard_block, int64_t num_shards);
// The schedule of a packed batch (num_heads_per_head_k = max_seqlen_q x heads per
// key/value head): a sequence of no query tokens costs nothing.
std::tuple<at::Tensor, at::Tensor> mla_schedule_varlen(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q,
                                                       int64_t num_heads_per_head_k, int64_t num_heads_k);
void mla_schedule_varlen_out(const at::Tensor &seqlens_k, const at::Tensor &cu_seqlens_q, int64_t num_heads_per_head_k,
                             int64_t num_heads_k, const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits);

// Bytes of workspace one mla_decode_out call of this configuration needs.
int64_t mla_workspace_size(int64_t batch_size, int64_t seqlen_q, int64_t num_heads_q, int64_t num_heads_k, int64_t num_sm_parts);

// Sparse decoding: each query token q[b, s] attends to the cache slots
// indices[b, s, :topk_length] (-1: no key), over a cache of one latent head
// in q's dtype, float8_e4m3fn (kv_scale or kv_scale_value as mla_decode) or
// the block-scaled float8 layout. The schedule is
// mla_sparse_schedule's for the same indices shape, topk_length and heads, or
// none (made inside the call). Returns {out [b, s, h, 512], lse [b, h, s]}.
std::tuple<at::Tensor, at::Tensor> mla_sparse_schedule(const at::Tensor &indices, int64_t num_heads_q,
                                                       const std::optional<at::Tensor> &topk_length);
void mla_sparse_schedule_out(const at::Tensor &indices, int64_t num_heads_q, const std::optional<at::Tensor> &topk_length,
                             const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits);
std::tuple<at::Tensor, at::Tensor> mla_decode_sparse(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &indices,
                                                     double softmax_scale, const std::optional<at::Tensor> &tile_scheduler_metadata,
                                                     const std::optional<at::Tensor> &num_splits,
                                                     const std::optional<at::Tensor> &topk_length,
                                                     const std::optional<at::Tensor> &kv_scale,
                                                     std::optional<double> kv_scale_value);
// mla_decode_sparse into caller-owned out and lse, the split scratch (and, for
// several positions, the log-sum-exp staging) carved from `workspace` when
// given (mla_sparse_workspace_size bytes).
void mla_decode_sparse_out(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &indices, double softmax_scale,
                           const std::optional<at::Tensor> &tile_scheduler_metadata, const std::optional<at::Tensor> &num_splits,
                           const std::optional<at::Tensor> &topk_length, const at::Tensor &out, const at::Tensor &lse,
                           const std::optional<at::Tensor> &workspace, const std::optional<at::Tensor> &kv_scale,
                           std::optional<double> kv_scale_value);
int64_t mla_sparse_workspace_size(int64_t batch_size, int64_t seqlen_q, int64_t num_heads_q, int64_t num_sm_parts);
