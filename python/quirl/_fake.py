"""Shape functions of the registered operators, so that they propagate fake
tensors without running."""

from __future__ import annotations

from typing import Callable, List

import torch

BLOCK_M = 64


def register(namespace: str, multiprocessor_count: Callable[[torch.device], int]) -> None:
    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> List[torch.Tensor]:
        parts = multiprocessor_count(seqlens_k.device) // num_heads_k // ((num_heads_per_head_k + BLOCK_M - 1) // BLOCK_M)
        return [seqlens_k.new_empty((parts, 8)), seqlens_k.new_empty((seqlens_k.shape[0] + 1,))]

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")
    def _(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
          unknown_param) -> List[torch.Tensor]:
        b, s, h, _ = q.shape
        return [q.new_empty((b, s, h, head_size_v)), q.new_empty((b, h, s), dtype=torch.float32)]
