"""The operators as seen by torch.compile and torch.export.

The registered schemas mark every tensor argument as possibly written
(``Tensor!``), which the compiler's functionalization cannot trace. The
package therefore calls them through two Python-level operators with the same
arguments, no mutated arguments and fake (shape-only) implementations; at run
time these call the active build's operators unchanged."""


from typing import Tuple

import torch

from quirl import _extension, _fake


@torch.library.custom_op("quirl::get_mla_metadata", mutates_args=())
def get_mla_metadata(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> Tuple[torch.Tensor, torch.Tensor]:
    schedule, num_splits = _extension.ops().get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    return schedule, num_splits


@get_mla_metadata.register_fake
def _(seqlens_k, num_heads_per_head_k, num_heads_k):
    return _fake.schedule_like(seqlens_k, num_heads_per_head_k, num_heads_k, _extension.multiprocessor_count(seqlens_k.device))


@torch.library.custom_op("quirl::mha_fwd_kvcache_mla", mutates_args=())
def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    vcache: torch.Tensor,
    head_size_v: int,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    softmax_scale: float,
    is_causal: bool,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
) -> Tuple[torch.Tensor, torch.Tensor]:
    out, lse = _extension.ops().mha_fwd_kvcache_mla(
        q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits, 0
    )
    return out, lse


@mha_fwd_kvcache_mla.register_fake
def _(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits):
    return _fake.attention_like(q, head_size_v)
