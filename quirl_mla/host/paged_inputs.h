// The input checks and record fields of the paged-cache front-ends
// (mha_fwd_kvcache_mla and the library's mla_decode, mla_decode_out): a cache
// of pages found through a block table, with a key length per sequence.
#pragma once

#include <ATen/ATen.h>

#include "quirl_mla/host/decode_stages.h"
#include "quirl_mla/quirl_mla_params.h"

namespace quirl::host {

// vcache undefined stands for the first head_size_v channels of kcache, the
// value view of the library's operators: it passes every check kcache passes,
// so those checks skip it and the record takes kcache's start and strides
// (forming the view costs host time on every call).
struct PagedCacheSizes {
    int num_blocks;
    int page_block_size;
    int max_num_blocks_per_seq;
};

// kcache's dtype against q's and the format, and kv_scale: how the cache holds its rows.
CacheFormat::Layout check_cache_dtype(const at::Tensor &q, const at::Tensor &kcache, const CacheFormat &format);
// Devices, numbers of dimensions and unit last strides of q, the caches and the block table.
void check_paged_inputs_layout(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &vcache,
                               const at::Tensor &block_table);
// Every size of q, kcache and the block table, and head_size_v, fits the kernels' 32-bit integers.
void check_paged_sizes_fit(const at::Tensor &q, const at::Tensor &kcache, const at::Tensor &block_table, int64_t head_size_v);
// The call's sizes from q [batch, seqlen_q, heads_q, head_size] and kcache [.., .., heads_k, ..].
DecodeGeometry read_paged_geometry(const at::Tensor &q, const at::Tensor &kcache, int64_t head_size_v, bool is_causal);
// The shapes of the caches (rows of the layout's width), the block table and the key lengths against the geometry.
PagedCacheSizes check_paged_shapes(const DecodeGeometry &g, CacheFormat::Layout layout, const at::Tensor &kcache,
                                   const at::Tensor &vcache, const at::Tensor &block_table, const at::Tensor &seqlens_k);
// What the kernels are built for (geometry, page sizes, 16-byte rows) and that
// every tensor is on q's device.
void check_paged_launch(const DecodeGeometry &g, const PagedCacheSizes &cache, const CacheFormat &format, CacheFormat::Layout layout,
                        const at::Tensor &q, const FoldedRows &q_rows, const at::Tensor &kcache, const at::Tensor &vcache,
                        const at::Tensor &block_table, const at::Tensor &seqlens_k, const at::Tensor &tile_scheduler_metadata,
                        const at::Tensor &num_splits);
// The record's key source: the cache pages, the block table and the key lengths.
void fill_paged_keys(Quirl_fwd_mla_params &params, const PagedCacheSizes &cache, const at::Tensor &kcache,
                     const at::Tensor &vcache, const at::Tensor &block_table, const at::Tensor &seqlens_k,
                     const CacheFormat &format);

}  // namespace quirl::host
