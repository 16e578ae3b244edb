"""Multi-head Latent Attention decoding over a paged KV cache, for Hopper GPUs.

A decoding step is two calls::

    import quirl
    schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, seqlen_q * heads_q // heads_kv, heads_kv)
    out, lse = quirl.mha_fwd_kvcache_mla(q, kcache, block_table, cache_seqlens, schedule, num_splits,
                                         softmax_scale=softmax_scale, causal=True)

The schedule depends only on the key lengths and the head configuration, so one
schedule serves every layer of a decoding step. A float8 e4m3 cache (half the
bytes) takes its per-tensor scale as ``kv_scale=``; ``quantize_kv_cache_fp8``
makes one from a bfloat16 cache.
"""

from quirl._extension import DEVICE_MODULE, EMULATION_MODULE, ops, use_emulator, using_emulator
from quirl.merge import merge_attention_states
from quirl.mla import (get_mla_metadata, mha_fwd_kvcache_mla, mha_fwd_kvcache_mla_varlen, mla_workspace_size, quantize_kv_cache_fp8,
                       shard_keys)

__all__ = [
    "DEVICE_MODULE",
    "EMULATION_MODULE",
    "get_mla_metadata",
    "merge_attention_states",
    "mha_fwd_kvcache_mla",
    "mha_fwd_kvcache_mla_varlen",
    "mla_workspace_size",
    "ops",
    "quantize_kv_cache_fp8",
    "shard_keys",
    "use_emulator",
    "using_emulator",
]
