"""Typed wrappers over the two operators."""

from __future__ import annotations

from typing import Optional, Tuple

import torch

from quirl import _compile

HEAD_DIM = 576
HEAD_DIM_V = 512
PAGE_SIZE = 64


def get_mla_metadata(cache_seqlens: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> Tuple[torch.Tensor, torch.Tensor]:
    """Builds the tile schedule of a batch on the device.

    Args:
        cache_seqlens: int32 ``[batch_size]``, contiguous, on the device: the number
            of valid key tokens of each sequence (1 to 4095 sequences).
        num_heads_per_head_k: query rows per key/value head of the attention call,
            ``seqlen_q * num_heads_q // num_heads_k``.
        num_heads_k: number of key/value heads.

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: int32 ``[num_sm_parts, 8]`` and
        int32 ``[batch_size + 1]``. Pass both to :func:`mha_fwd_kvcache_mla` for
        every call with the same key lengths and heads (every layer of a decoding
        step). Nothing waits for the device: the schedule is ready in stream order.

    Example:
        >>> schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, 2 * 128, 1)
    """
    tile_scheduler_metadata, num_splits = _compile.get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)
    return tile_scheduler_metadata, num_splits


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    block_table: torch.Tensor,
    cache_seqlens: torch.Tensor,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    softmax_scale: Optional[float] = None,
    causal: bool = False,
    head_size_v: int = HEAD_DIM_V,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """One decoding attention step of Multi-head Latent Attention over a paged cache.

    Args:
        q: ``[batch_size, seqlen_q, num_heads_q, 576]``, bfloat16 or float16, last
            dimension contiguous: the new query tokens.
        kcache: ``[num_pages, 64, num_heads_k, 576]``, same dtype, last dimension
            contiguous. The first 512 channels of every key row are its value.
        block_table: int32 ``[batch_size, max_pages_per_sequence]``: the page of
            each 64-token block of each sequence (entries past a sequence's end are
            not read and may be -1).
        cache_seqlens: int32 ``[batch_size]``: valid key tokens per sequence,
            including the new ones.
        tile_scheduler_metadata, num_splits: the schedule from
            :func:`get_mla_metadata` for the same ``cache_seqlens`` and heads.
        softmax_scale: scale of the query-key scores; defaults to ``576 ** -0.5``.
            Models with absorbed MLA usually pass their own (for DeepSeek-V3,
            ``192 ** -0.5`` times their mscale).
        causal: mask the new tokens causally among themselves (they are the last
            ``seqlen_q`` positions of each sequence). Ignored when ``seqlen_q`` is 1.
        head_size_v: value channels; only 512 is supported.

    Returns:
        ``(out, softmax_lse)``: ``[batch_size, seqlen_q, num_heads_q, 512]`` in q's
        dtype, and float32 ``[batch_size, num_heads_q, seqlen_q]``, the natural-log
        log-sum-exp of the scaled scores (+inf for a row that sees no key, whose
        output is zero).

    The caller guarantees what cannot be checked without reading device memory:
    every block-table entry a sequence uses is a page of ``kcache``, no key length
    exceeds ``max_pages_per_sequence * 64``, and the schedule was built from the
    same ``cache_seqlens``. Nothing waits for the device, so calls can be captured
    in CUDA graphs.

    Example:
        >>> schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, seqlen_q * 128, 1)
        >>> out, lse = quirl.mha_fwd_kvcache_mla(q, kcache, block_table, cache_seqlens, schedule, num_splits, causal=True)
    """
    if softmax_scale is None:
        softmax_scale = q.shape[-1] ** -0.5
    vcache = kcache[..., :head_size_v]
    out, softmax_lse = _compile.mha_fwd_kvcache_mla(
        q, kcache, vcache, head_size_v, cache_seqlens, block_table, float(softmax_scale), causal, tile_scheduler_metadata, num_splits
    )
    return out, softmax_lse
