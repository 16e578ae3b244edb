"""Multi-head Latent Attention decoding over a paged KV cache, for Hopper GPUs.

A decoding step is two calls::

    import quirl
    schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, seqlen_q * heads_q // heads_kv, heads_kv)
    out, lse = quirl.mha_fwd_kvcache_mla(q, kcache, block_table, cache_seqlens, schedule, num_splits,
                                         softmax_scale=softmax_scale, causal=True)

The schedule depends only on the key lengths and the head configuration, so one
schedule serves every layer of a decoding step. A float8 e4m3 cache (half the
bytes) takes its per-tensor scale as ``kv_scale=``; ``quantize_kv_cache_fp8``
makes one from a bfloat16 cache. The block-scaled float8 layout (656 bytes per
token, a scale per 128 value channels) is a uint8 cache that
``quantize_kv_cache_fp8_blockwise`` makes.

Sparse decoding, where each new token attends to the cache slots an indexer
selected for it, is ``get_mla_sparse_metadata`` once per step and
``mla_decode_sparse(q, kcache, indices, schedule, num_splits, softmax_scale=...)``
per layer. The three decode calls share one convention: ``q, kcache``, the
call's own inputs, the schedule pair (both or neither: without it a call makes
its own), then keywords, ``softmax_scale`` (required) first.
"""

from quirl._extension import DEVICE_MODULE, EMULATION_MODULE, ops, use_emulator, using_emulator
from quirl.merge import merge_attention_states
from quirl.mla import (get_mla_metadata, mha_fwd_kvcache_mla, mha_fwd_kvcache_mla_varlen, mla_workspace_size, quantize_kv_cache_fp8,
                       quantize_kv_cache_fp8_blockwise, shard_keys)
from quirl.sparse import get_mla_sparse_metadata, mla_decode_sparse, mla_sparse_workspace_size

__all__ = [
    "DEVICE_MODULE",
    "EMULATION_MODULE",
    "get_mla_metadata",
    "get_mla_sparse_metadata",
    "merge_attention_states",
    "mha_fwd_kvcache_mla",
    "mha_fwd_kvcache_mla_varlen",
    "mla_decode_sparse",
    "mla_sparse_workspace_size",
    "mla_workspace_size",
    "ops",
    "quantize_kv_cache_fp8",
    "quantize_kv_cache_fp8_blockwise",
    "shard_keys",
    "use_emulator",
    "using_emulator",
]
