"""The operators as seen by torch.compile and torch.export.

The compiled modules' schemas mark every tensor argument as possibly written
(``Tensor!``), which the compiler's functionalization cannot trace. The package
therefore calls them through two operators of its own, ``quirl::get_mla_metadata``
and ``quirl::mha_fwd_kvcache_mla``, with the same arguments, no written arguments
and fake (shape-only) kernels. They are defined directly on a
``torch.library.Library`` with plain kernels for the CPU (emulation build) and
CUDA (device build), which keeps the cost of a call to the dispatcher's own.
"""

from typing import Tuple

import torch

from quirl import _extension, _fake

_lib = torch.library.Library("quirl", "DEF")
_lib.define("get_mla_metadata(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> (Tensor, Tensor)")
_lib.define(
    "mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor vcache, int head_size_v, Tensor seqlens_k, Tensor block_table, "
    "float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits) -> (Tensor, Tensor)"
)


def _get_mla_metadata(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> Tuple[torch.Tensor, torch.Tensor]:
    schedule, num_splits = _extension.ops().get_mla_metadata.default(seqlens_k, num_heads_per_head_k, num_heads_k)
    return schedule, num_splits


def _mha_fwd_kvcache_mla(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata,
                         num_splits) -> Tuple[torch.Tensor, torch.Tensor]:
    out, lse = _extension.ops().mha_fwd_kvcache_mla.default(
        q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits, 0
    )
    return out, lse


for _key in ("CPU", "CUDA"):
    _lib.impl("get_mla_metadata", _get_mla_metadata, _key)
    _lib.impl("mha_fwd_kvcache_mla", _mha_fwd_kvcache_mla, _key)


@torch.library.register_fake("quirl::get_mla_metadata", lib=_lib)
def _(seqlens_k, num_heads_per_head_k, num_heads_k):
    return _fake.schedule_like(seqlens_k, num_heads_per_head_k, num_heads_k, _extension.multiprocessor_count(seqlens_k.device))


@torch.library.register_fake("quirl::mha_fwd_kvcache_mla", lib=_lib)
def _(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits):
    return _fake.attention_like(q, head_size_v)


get_mla_metadata = torch.ops.quirl.get_mla_metadata.default
mha_fwd_kvcache_mla = torch.ops.quirl.mha_fwd_kvcache_mla.default
