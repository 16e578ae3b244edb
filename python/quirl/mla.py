"""Typed wrappers over the two operators."""

from __future__ import annotations

from typing import Tuple

import torch

from quirl._extension import ops


def get_mla_metadata(cache_seqlens: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> Tuple[torch.Tensor, torch.Tensor]:
    """Builds the tile schedule of a batch on the device.

    Args:
        cache_seqlens: int32 ``[batch_size]``, contiguous, on the device: the number
            of valid key tokens of each sequence.
        num_heads_per_head_k: query rows per key/value head of the attention call,
            ``seqlen_q * num_heads_q // num_heads_k``.
        num_heads_k: number of key/value heads.

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: int32 ``[num_sm_parts, 8]`` and
        int32 ``[batch_size + 1]``. Pass both to :func:`mha_fwd_kvcache_mla` for
        every call with the same key lengths and heads. Nothing waits for the
        device: the schedule is ready in stream order.

    Example:
        >>> schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, 2 * 128, 1)
    """
    tile_scheduler_metadata, num_splits = ops().get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)
    return tile_scheduler_metadata, num_splits
