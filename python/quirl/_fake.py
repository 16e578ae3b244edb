"""Output shapes of the operators, so that they propagate fake tensors without
running: registered for the compiled operators here, and used by the
compile-traceable operators of `_compile`."""

from __future__ import annotations

from typing import Callable, Tuple

import torch

BLOCK_M = 64


def schedule_like(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int,
                  multiprocessors: int) -> Tuple[torch.Tensor, torch.Tensor]:
    parts = multiprocessors // num_heads_k // ((num_heads_per_head_k + BLOCK_M - 1) // BLOCK_M)
    return seqlens_k.new_empty((parts, 8)), seqlens_k.new_empty((seqlens_k.shape[0] + 1,))


def attention_like(q: torch.Tensor, head_size_v: int) -> Tuple[torch.Tensor, torch.Tensor]:
    b, s, h, _ = q.shape
    return q.new_empty((b, s, h, head_size_v)), q.new_empty((b, h, s), dtype=torch.float32)


def register(namespace: str, multiprocessor_count: Callable[[torch.device], int]) -> None:
    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _(seqlens_k, num_heads_per_head_k, num_heads_k):
        return list(schedule_like(seqlens_k, num_heads_per_head_k, num_heads_k, multiprocessor_count(seqlens_k.device)))

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")
    def _(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
          unknown_param):
        return list(attention_like(q, head_size_v))
