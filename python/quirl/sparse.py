"""Sparse decoding: each new query token attends to the cache slots it selected."""

from __future__ import annotations

from typing import Optional, Tuple, Union

import torch

from quirl import _extension, _fake
from quirl.mla import HEAD_DIM_V, _scale_forms, _schedule_out


def get_mla_sparse_metadata(indices: torch.Tensor, num_heads_q: int, topk_length: Optional[torch.Tensor] = None, *,
                            out: Optional[Tuple[torch.Tensor, torch.Tensor]] = None) -> Tuple[torch.Tensor, torch.Tensor]:
    """Builds the tile schedule of a sparse decoding step on the device.

    Every query token is one entry of ``min(max(topk_length, 0), topk)`` keys
    (``topk`` without ``topk_length``), its ``num_heads_q`` heads the rows of its
    query tiles. The schedule depends only on ``indices``' shape, ``topk_length``
    and the heads, not on the selected slots, so one schedule serves every layer
    of a step. Nothing waits for the device.

    Args:
        indices: int32 ``[batch_size, seqlen_q, topk]`` on the device (only its
            shape and device are used here); any number of query tokens
            ``batch_size * seqlen_q`` (past 4095 the schedule kernel walks them in
            global memory rather than in shared memory).
        num_heads_q: query heads of the decoding call.
        topk_length: optional int32 ``[batch_size]`` or ``[batch_size, seqlen_q]``,
            the same tensor the decoding calls get.
        out: optional ``(tile_scheduler_metadata, num_splits)`` the caller owns,
            contiguous int32 tensors of exactly the result's shapes on ``indices``'
            device, written in place and returned (the entries' key counts are
            still a small tensor of the call's own).

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: int32 ``[num_sm_parts, 8]`` and
        int32 ``[batch_size * seqlen_q + 1]``, for :func:`mla_decode_sparse`.
    """
    ops = _extension.ops()
    if out is not None:
        schedule, num_splits = _schedule_out(out)
        ops.mla_sparse_schedule_out.default(indices, num_heads_q, topk_length, schedule, num_splits)
        return schedule, num_splits
    return ops.mla_sparse_schedule.default(indices, num_heads_q, topk_length)


def mla_decode_sparse(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    softmax_scale: float,
    *,
    schedule: Optional[torch.Tensor] = None,
    num_splits: Optional[torch.Tensor] = None,
    topk_length: Optional[torch.Tensor] = None,
    kv_scale: Union[float, torch.Tensor, None] = None,
    out: Optional[torch.Tensor] = None,
    lse: Optional[torch.Tensor] = None,
    workspace: Optional[torch.Tensor] = None,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """One sparse decoding attention step: each query token over the cache slots it selected.

    Args:
        q: ``[batch_size, seqlen_q, num_heads_q, 576]``, bfloat16 or float16, last
            dimension contiguous: the new query tokens (any number of them: a
            sparse prefill chunk of thousands is one call).
        kcache: ``[num_pages, page_size, 576]`` or ``[num_pages, page_size, 1, 576]``
            (one latent head), ``page_size`` a power of two from 1 to 256, rows
            16-byte aligned, last dimension contiguous; one of
            - q's dtype: channels 0..511 are the value (and the first 512 key
              channels), 512..575 the rope channels;
            - ``torch.float8_e4m3fn``, the same channels, with the per-tensor ``kv_scale``;
            - ``torch.uint8`` ``[num_pages, page_size, 656]`` (or ``[.., .., 1, 656]``),
              the block-scaled float8 layout, with q in bfloat16: bytes [0, 512)
              value channels 0..511 as e4m3, bytes [512, 528) four float32 scales
              (scale g for channels [128 g, 128 g + 128), little-endian), bytes
              [528, 656) the 64 rope channels as bfloat16; a value is e4m3 x its
              group's scale, rounded once to bfloat16 in the kernel.
              ``quantize_kv_cache_fp8_blockwise`` makes it.
        indices: int32 ``[batch_size, seqlen_q, topk]``, last dimension contiguous:
            ``indices[b, s, j]`` is a slot of the flattened cache, ``page *
            page_size + offset``, or -1 for no key. Entries may be -1 anywhere
            (scattered or trailing); a slot listed twice is two keys and counts
            twice in the softmax. An entry inside the counted range that is
            neither -1 nor below ``num_pages * page_size`` stops the kernel with a
            device assertion naming ``indices``, before any read of the cache.
        softmax_scale: scale of the query-key scores, finite and greater than 0
            (as for :func:`mha_fwd_kvcache_mla`).
        schedule, num_splits: the schedule from :func:`get_mla_sparse_metadata`
            for the same ``indices`` shape, ``topk_length`` and heads, both or
            neither; without them the call makes its own (one more small kernel).
        topk_length: optional int32 ``[batch_size]`` (per sequence) or
            ``[batch_size, seqlen_q]`` (per token) on the device: only entries
            ``j < topk_length`` count; the value is clamped to ``[0, topk]`` on the
            device, and entries past it are never read.
        kv_scale: a float8_e4m3fn cache's per-tensor scale, real = stored x kv_scale,
            as for :func:`mha_fwd_kvcache_mla` (a float or a one-element float32
            tensor on q's device, a normal float32 above 0; required with that
            cache, 1.0 for values stored unscaled). Refused for the other layouts.
        out: optional ``[batch_size, seqlen_q, num_heads_q, 512]`` in q's dtype,
            contiguous: written in place and returned.
        lse: optional float32 ``[batch_size, num_heads_q, seqlen_q]``, contiguous:
            written in place and returned.
        workspace: optional uint8 or float32 device tensor of at least
            :func:`mla_sparse_workspace_size` bytes, for the split scratch (and,
            with ``lse`` given and ``seqlen_q > 1``, the log-sum-exp staging).

    Returns:
        ``(out, lse)``: ``[batch_size, seqlen_q, num_heads_q, 512]`` in q's dtype and
        float32 ``[batch_size, num_heads_q, seqlen_q]``, the natural-log
        log-sum-exp of the scaled scores over the token's keys. A token whose key
        set is empty (``topk_length`` 0, or every counted entry -1) gets a zero
        output and lse +inf, as an empty sequence in :func:`mha_fwd_kvcache_mla`.

    Example:
        >>> schedule, num_splits = quirl.get_mla_sparse_metadata(indices, 128)
        >>> out, lse = quirl.mla_decode_sparse(q, kcache, indices, 192 ** -0.5, schedule=schedule, num_splits=num_splits)
    """
    ops = _extension.ops()
    kv_scale, kv_scale_value = _scale_forms(kv_scale)
    if out is None and lse is None and workspace is None:
        return ops.mla_decode_sparse.default(q, kcache, indices, softmax_scale, schedule, num_splits, topk_length, kv_scale,
                                             kv_scale_value)
    if q.dim() != 4:
        raise RuntimeError(f"q must have 4 dimensions (batch_size, seqlen_q, num_heads_q, 576), but it has {q.dim()}")
    b, s, h, _ = q.shape
    if out is None:
        out = q.new_empty((b, s, h, HEAD_DIM_V))
    if lse is None:
        lse = q.new_empty((b, h, s), dtype=torch.float32)
    ops.mla_decode_sparse_out.default(q, kcache, indices, softmax_scale, schedule, num_splits, topk_length, out, lse, workspace,
                                      kv_scale, kv_scale_value)
    return out, lse


def mla_sparse_workspace_size(batch_size: int, seqlen_q: int, num_heads_q: int,
                              device: Union[torch.device, str, None] = None) -> int:
    """Bytes of ``workspace`` that :func:`mla_decode_sparse` needs for calls with
    up to ``batch_size`` sequences of ``seqlen_q`` new tokens and ``num_heads_q``
    query heads on ``device`` (its multiprocessor count sizes the schedule).

    Example:
        >>> workspace = torch.empty(quirl.mla_sparse_workspace_size(64, 2, 128, "cuda"), dtype=torch.uint8, device="cuda")
    """
    if batch_size <= 0 or seqlen_q <= 0 or num_heads_q <= 0:
        raise ValueError(f"batch_size ({batch_size}), seqlen_q ({seqlen_q}) and num_heads_q ({num_heads_q}) must be positive")
    device = torch.device(device if device is not None else ("cuda" if not _extension.using_emulator() else "cpu"))
    parts = _fake.num_sm_parts(_extension.multiprocessor_count(device), num_heads_q, 1)
    return int(_extension.ops().mla_sparse_workspace_size(batch_size, seqlen_q, num_heads_q, max(parts, 1)))
