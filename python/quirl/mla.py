"""Typed wrappers over the operators of the active build."""

from __future__ import annotations

import math
import struct
from typing import Optional, Tuple, Union

import torch

from quirl import _extension, _fake

HEAD_DIM = 576
HEAD_DIM_V = 512


def get_mla_metadata(cache_seqlens: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int,
                     cu_seqlens_q: Optional[torch.Tensor] = None, *,
                     out: Optional[Tuple[torch.Tensor, torch.Tensor]] = None) -> Tuple[torch.Tensor, torch.Tensor]:
    """Builds the tile schedule of a batch on the device.

    Args:
        cache_seqlens: int32 ``[batch_size]``, contiguous, on the device: the number
            of valid key tokens of each sequence (1 to 4095 sequences; lengths up to
            ``2**31 - 64``, a negative one counts as 0, longer ones stop the kernel
            with a device assertion).
        num_heads_per_head_k: query rows per key/value head of the attention call,
            ``seqlen_q * num_heads_q // num_heads_k``.
        num_heads_k: number of key/value heads.
        cu_seqlens_q: for packed queries (:func:`mha_fwd_kvcache_mla_varlen`),
            their int32 ``[batch_size + 1]`` offsets; ``num_heads_per_head_k`` is
            then ``max_seqlen_q * num_heads_q // num_heads_k``. A sequence of no
            query tokens gets no work. Read on the device only.
        out: optional ``(tile_scheduler_metadata, num_splits)`` the caller owns (an
            engine's persistent schedule, which a captured CUDA graph reads):
            contiguous int32 tensors on ``cache_seqlens``' device of exactly the
            result's shapes, written in place and returned; the call then
            allocates nothing.

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: int32 ``[num_sm_parts, 8]`` and
        int32 ``[batch_size + 1]``. Pass both to :func:`mha_fwd_kvcache_mla` for
        every call with the same key lengths and heads (every layer of a decoding
        step). Nothing waits for the device: the schedule is ready in stream order.

    Example:
        >>> schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, 2 * 128, 1)
        >>> quirl.get_mla_metadata(cache_seqlens, 2 * 128, 1, out=(schedule, num_splits))  # the next step, in place
    """
    ops = _extension.ops()
    if out is not None:
        schedule, num_splits = _schedule_out(out)
        if cu_seqlens_q is not None:
            ops.mla_schedule_varlen_out.default(cache_seqlens, cu_seqlens_q, num_heads_per_head_k, num_heads_k, schedule, num_splits)
        else:
            ops.mla_schedule_out.default(cache_seqlens, num_heads_per_head_k, num_heads_k, schedule, num_splits)
        return schedule, num_splits
    if cu_seqlens_q is not None:
        return ops.mla_schedule_varlen.default(cache_seqlens, cu_seqlens_q, num_heads_per_head_k, num_heads_k)
    return ops.mla_schedule.default(cache_seqlens, num_heads_per_head_k, num_heads_k)


def _schedule_out(out) -> Tuple[torch.Tensor, torch.Tensor]:
    """The two tensors of a schedule's ``out=``, refused in any other form."""
    if not (isinstance(out, (tuple, list)) and len(out) == 2 and all(isinstance(t, torch.Tensor) for t in out)):
        raise RuntimeError(f"out must be the pair of tensors (tile_scheduler_metadata, num_splits), got {type(out).__name__}")
    return out[0], out[1]


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    block_table: torch.Tensor,
    cache_seqlens: torch.Tensor,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    *,
    softmax_scale: float,
    causal: bool = False,
    out: Optional[torch.Tensor] = None,
    lse: Optional[torch.Tensor] = None,
    workspace: Optional[torch.Tensor] = None,
    kv_scale: Union[float, torch.Tensor, None] = None,
    key_positions: Optional[torch.Tensor] = None,
    shard_block: int = 0,
    num_shards: int = 1,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """One decoding attention step of Multi-head Latent Attention over a paged cache.

    Args:
        q: ``[batch_size, seqlen_q, num_heads_q, 576]``, bfloat16 or float16, last
            dimension contiguous: the new query tokens.
        kcache: ``[num_pages, page_size, num_heads_k, 576]`` or, for one latent
            head, ``[num_pages, page_size, 576]``, with ``page_size`` a power of two
            from 1 to 256 (64 takes the one-page-per-tile kernel); q's dtype,
            ``torch.float8_e4m3fn`` (576 bytes per token, see ``kv_scale``), or, with
            bfloat16 ``q``, ``torch.uint8`` of 656 bytes per token in the block-scaled
            float8 layout (last dimension 656: 512 e4m3 value bytes, four float32
            scales, one per 128 value channels, and the 64 rope channels in bfloat16;
            :func:`quantize_kv_cache_fp8_blockwise` gives the exact layout and makes
            one); last dimension contiguous. The first 512 channels of every key row
            are its value.
        block_table: int32 ``[batch_size, max_pages_per_sequence]``:
            ``block_table[b, t]`` is the page of tokens ``[t * page_size, (t + 1) *
            page_size)`` of sequence ``b`` (entries past a sequence's last page are
            not read and may be -1).
        cache_seqlens: int32 ``[batch_size]``: valid key tokens per sequence,
            including the new ones.
        tile_scheduler_metadata, num_splits: the schedule from
            :func:`get_mla_metadata` for the same ``cache_seqlens`` and heads.
        softmax_scale: scale of the query-key scores, required, finite and
            greater than 0. For absorbed MLA it is ``qk_head_dim ** -0.5`` of the
            model before absorption, times the squared rope scaling factor where
            the model scales its rope: 128 + 64 query-key channels before
            absorption give ``(128 + 64) ** -0.5 * mscale ** 2``; never ``576 ** -0.5``.
        causal: mask the new tokens causally among themselves (they are the last
            ``seqlen_q`` positions of each sequence). Ignored when ``seqlen_q`` is 1.
        out: optional ``[batch_size, seqlen_q, num_heads_q, 512]`` in q's dtype,
            contiguous: written in place and returned.
        lse: optional float32 ``[batch_size, num_heads_q, seqlen_q]``, contiguous:
            written in place and returned.
        workspace: optional uint8 or float32 device tensor of at least
            :func:`mla_workspace_size` bytes, for the split scratch. With ``out``,
            ``lse`` and ``workspace`` given and one key/value head, the call
            allocates nothing, as a captured CUDA graph needs. A workspace belongs
            to one stream at a time: calls on one stream may share it (each is
            done with it before the next starts); calls that may run at the same
            time, on different streams or from different threads, need one each.
            ``out``, ``lse`` and ``workspace`` must be memory of their own: one
            that shares a byte with another or with any input tensor is refused
            (views of one storage whose bytes do not meet are accepted).
        kv_scale: a float8 cache's per-tensor scale, real = stored x kv_scale: a
            Python float, passed to the kernel by value (no allocation, no copy;
            a captured CUDA graph keeps the value it was captured with), or a
            one-element float32 tensor on q's device, which the kernel reads when
            it runs (a captured graph then picks up a new scale written into it
            in place). Required with a float8_e4m3fn cache (1.0 for values
            stored unscaled: a forgotten scale is refused, not taken as 1);
            refused with any other cache (the block-scaled layout carries its
            own scales). It must be a normal float32 above 0 (finite, at least
            2**-126; a subnormal one would be flushed to 0 in the products): a
            float that is not is refused, a tensor that is not stops the kernel
            with a device assertion.
        key_positions: when the cache holds a shard of each sequence's keys (one
            GPU's part of a cache spread over several), int32 ``[batch_size, 2]``
            on q's device: per sequence, the position in the whole sequence of its
            first local key, and the whole sequence's key length (the new tokens
            are its last positions). The causal mask then compares positions in
            the whole sequence; :func:`shard_keys` makes it for the usual shards.
        shard_block, num_shards: how the shard's keys lie in the whole sequence:
            ``shard_block`` 0 (default) for one contiguous range, else blocks of
            ``shard_block`` positions, ``num_shards * shard_block`` apart
            (round-robin interleaving over ``num_shards`` shards).

    Returns:
        ``(out, lse)``: ``[batch_size, seqlen_q, num_heads_q, 512]`` in q's dtype,
        and float32 ``[batch_size, num_heads_q, seqlen_q]``, the natural-log
        log-sum-exp of the scaled scores (+inf for a row that sees no key, whose
        output is zero).

    Score range: the kernels exponentiate in base 2 in float32, ``2 ** (x - m)``
    for ``x = score * softmax_scale * log2(e)`` (``score`` in dequantised units, so
    ``kv_scale`` scales it too) and ``m`` the row's running maximum of ``x``,
    rounded to float32. That rounding, up to ``2**-24 * |m|``, enters every
    exponent: negligible at the scaled scores of real models (tens; still
    ``2**-8`` at ``|m| = 2**16``), it overflows the exponential once ``|m|``
    reaches about ``2**28`` with float16 q (a probability passes float16's 65504
    before P V) or ``2**31`` with bfloat16 (a float32 row sum passes 3.4e38),
    that is ``|score * softmax_scale|`` of about 1.9e8 or 1.5e9: from there the
    output (with bfloat16 the lse too) can be inf or NaN where float64 is finite.

    What the host cannot read without waiting for the device, the kernels check
    and stop on with a device assertion (a RuntimeError with the CUDA error, at
    this call or a later one; the GPU's context then stays unusable; on the
    emulator the assertion prints a message that names the tensor):
    every block-table entry a sequence uses is a page of ``kcache``; no key
    length exceeds ``max_pages_per_sequence * page_size`` (nor ``2**31 - 64``);
    the schedule's rows cover every key block of this batch once, in order, and
    ``num_splits`` matches them. A negative key length is an empty
    sequence. The caller's part of the contract: pass the schedule that
    :func:`get_mla_metadata` made for the same ``cache_seqlens`` and heads; one
    made for other key lengths is stopped, or is a valid schedule for these
    (right result, perhaps less evenly balanced). Nothing waits for the device,
    so calls can be captured in CUDA graphs.

    Example:
        >>> schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, seqlen_q * 128, 1)
        >>> out, lse = quirl.mha_fwd_kvcache_mla(q, kcache, block_table, cache_seqlens, schedule, num_splits,
        ...                                      softmax_scale=192 ** -0.5, causal=True)
    """
    ops = _extension.ops()
    kv_scale, kv_scale_value = _scale_forms(kv_scale)
    if out is None and lse is None and workspace is None:
        return ops.mla_decode.default(q, kcache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits, softmax_scale,
                                      causal, kv_scale, kv_scale_value, key_positions, shard_block, num_shards)
    if q.dim() != 4:
        raise RuntimeError(f"q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), but it has {q.dim()}")
    b, s, h, _ = q.shape
    if out is None:
        out = q.new_empty((b, s, h, HEAD_DIM_V))
    if lse is None:
        lse = q.new_empty((b, h, s), dtype=torch.float32)
    ops.mla_decode_out.default(q, kcache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits, softmax_scale, causal, out,
                               lse, workspace, kv_scale, kv_scale_value, key_positions, shard_block, num_shards)
    return out, lse


def mha_fwd_kvcache_mla_varlen(
    q: torch.Tensor,
    kcache: torch.Tensor,
    block_table: torch.Tensor,
    cache_seqlens: torch.Tensor,
    cu_seqlens_q: torch.Tensor,
    max_seqlen_q: int,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    *,
    softmax_scale: float,
    causal: bool = False,
    out: Optional[torch.Tensor] = None,
    lse: Optional[torch.Tensor] = None,
    workspace: Optional[torch.Tensor] = None,
    kv_scale: Union[float, torch.Tensor, None] = None,
    key_positions: Optional[torch.Tensor] = None,
    shard_block: int = 0,
    num_shards: int = 1,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """A decoding step with a different number of new tokens per sequence, packed.

    As :func:`mha_fwd_kvcache_mla`, but the new tokens of all sequences lie one
    after another (speculative decoding verifies a different number of draft
    tokens per sequence): no padding to the longest, no copies in or out.

    Args:
        q: ``[total_q, num_heads_q, 576]``, bfloat16 or float16, last dimension
            contiguous: sequence ``b``'s tokens are rows ``cu_seqlens_q[b]`` to
            ``cu_seqlens_q[b + 1] - 1``.
        cu_seqlens_q: int32 ``[batch_size + 1]`` on q's device, non-decreasing
            from 0 to at most ``total_q``; a sequence may have no tokens. Rows of
            ``q`` from ``cu_seqlens_q[-1]`` on are padding (a ``q`` sized for a
            captured graph): their output rows are written as zeros and their
            lse as +inf. Read by the kernels only, so a captured CUDA graph picks
            up new lengths written into it; offsets that break these rules stop
            the kernel with a device assertion naming the rule.
        max_seqlen_q: a bound on the tokens of every sequence (at least 1 unless
            ``total_q`` is 0), which may exceed ``total_q``: it sizes the grid and
            the split scratch, so a captured graph keeps one for every step. A
            sequence with more tokens stops the kernel with a device assertion.
            ``total_q`` 0 gives empty results.
        tile_scheduler_metadata, num_splits: from :func:`get_mla_metadata` with
            ``num_heads_per_head_k = max_seqlen_q * num_heads_q // num_heads_k``
            and ``cu_seqlens_q``.
        causal: each sequence's tokens are the last positions of its keys: token
            ``s`` of ``n`` sees keys up to ``cache_seqlens[b] - n + s``.
        out: optional ``[total_q, num_heads_q, 512]`` in q's dtype, contiguous.
        lse: optional float32 ``[num_heads_q, total_q]``, contiguous: the layout
            of variable-length attention in engines, one row per head over the
            packed tokens, which the kernels write in place.
        workspace: optional, of :func:`mla_workspace_size` ``(batch_size,
            max_seqlen_q, num_heads_q, num_heads_k)`` bytes or more.
        kcache, block_table, cache_seqlens, softmax_scale, kv_scale,
        key_positions, shard_block, num_shards: as for :func:`mha_fwd_kvcache_mla`.

    Returns:
        ``(out, lse)``: ``[total_q, num_heads_q, 512]`` and ``[num_heads_q, total_q]``.

    Example:
        >>> cu = torch.tensor([0, 1, 3, 3, 8], dtype=torch.int32, device="cuda")  # 1, 2, 0 and 5 tokens
        >>> schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, 5 * 128, 1, cu_seqlens_q=cu)
        >>> out, lse = quirl.mha_fwd_kvcache_mla_varlen(q, kcache, block_table, cache_seqlens, cu, 5, schedule, num_splits,
        ...                                             softmax_scale=192 ** -0.5, causal=True)
    """
    ops = _extension.ops()
    kv_scale, kv_scale_value = _scale_forms(kv_scale)
    args = (q, kcache, block_table, cache_seqlens, cu_seqlens_q, max_seqlen_q, tile_scheduler_metadata, num_splits, softmax_scale,
            causal)
    if out is None and lse is None and workspace is None:
        return ops.mla_decode_varlen.default(*args, kv_scale, kv_scale_value, key_positions, shard_block, num_shards)
    if q.dim() != 3:
        raise RuntimeError(f"q must have 3 dimensions (total_q, num_heads, head_size), but it has {q.dim()}")
    total_q, h, _ = q.shape
    if out is None:
        out = q.new_empty((total_q, h, HEAD_DIM_V))
    if lse is None:
        lse = q.new_empty((h, total_q), dtype=torch.float32)
    ops.mla_decode_varlen_out.default(*args, out, lse, workspace, kv_scale, kv_scale_value, key_positions, shard_block,
                                      num_shards)
    return out, lse


def _scale_forms(kv_scale: Union[float, torch.Tensor, None]) -> Tuple[Optional[torch.Tensor], Optional[float]]:
    """(tensor, value): a tensor kv_scale as it is, a number by value in the kernel's
    parameters (no tensor, no copy to the device), checked to be a normal float32 above 0."""
    if kv_scale is None or isinstance(kv_scale, torch.Tensor):
        return kv_scale, None
    value = float(kv_scale)
    if not (math.isfinite(_as_float32(value)) and _as_float32(value) >= FLOAT32_MIN_NORMAL):
        raise RuntimeError(f"kv_scale must be a normal float32 greater than 0 (finite, at least {FLOAT32_MIN_NORMAL:g} = 2^-126), "
                           f"got {value}")
    return None, value


FLOAT32_MIN_NORMAL = 2.0 ** -126  # a smaller scale is subnormal: flushed to 0 in the kernel's products


def _as_float32(value: float) -> float:
    """``value`` rounded to the float32 the kernel reads (inf where it overflows)."""
    try:
        return struct.unpack("f", struct.pack("f", value))[0]
    except OverflowError:
        return math.inf


FP8_E4M3_MAX = 448.0  # the largest finite float8_e4m3fn value


def quantize_kv_cache_fp8(cache: torch.Tensor, scale: Union[float, torch.Tensor, None] = None
                          ) -> Tuple[torch.Tensor, torch.Tensor]:
    """Quantises a cache to ``torch.float8_e4m3fn`` with one per-tensor scale, in plain PyTorch.

    Args:
        cache: any shape and floating dtype, finite values; typically
            ``[num_pages, 64, num_heads_k, 576]`` in bfloat16.
        scale: real = stored x scale; a float or a one-element tensor. None takes
            ``amax(|cache|) / 448``, which maps the largest magnitude onto e4m3's
            largest finite value (1 for an all-zero cache).

    Returns:
        ``(stored, scale)``: the float8_e4m3fn cache of ``cache``'s shape, each
        value ``cache / scale`` rounded to nearest even and clamped to +-448, and
        the scale used as a one-element float32 tensor on ``cache``'s device, ready
        to pass as ``kv_scale``.

    Example:
        >>> kcache8, kv_scale = quirl.quantize_kv_cache_fp8(kcache)
        >>> out, lse = quirl.mha_fwd_kvcache_mla(q, kcache8, block_table, cache_seqlens, schedule, num_splits,
        ...                                      softmax_scale=192 ** -0.5, kv_scale=kv_scale)
    """
    if scale is None:
        amax = cache.detach().abs().amax().float()
        scale_t = torch.where(amax > 0, amax / FP8_E4M3_MAX, torch.ones_like(amax))
    else:
        scale_t = torch.as_tensor(scale, dtype=torch.float32, device=cache.device)
        if scale_t.numel() != 1:
            raise ValueError(f"scale must be one value (a per-tensor scale), but it has {scale_t.numel()} elements")
        value = float(scale_t)
        if not (math.isfinite(value) and value > 0):
            raise ValueError(f"scale must be finite and greater than 0, got {value}")
    scale_t = scale_t.reshape(1).to(device=cache.device, dtype=torch.float32)
    stored = (cache.float() / scale_t).clamp(-FP8_E4M3_MAX, FP8_E4M3_MAX).to(torch.float8_e4m3fn)
    return stored, scale_t


BLOCKWISE_ROW_BYTES = 656  # a token of the block-scaled float8 cache
BLOCKWISE_GROUP = 128      # value channels per scale


def quantize_kv_cache_fp8_blockwise(cache: torch.Tensor) -> torch.Tensor:
    """Quantises a cache to the block-scaled float8 layout, 656 bytes per token, in plain PyTorch.

    Args:
        cache: ``[..., 576]``, any floating dtype, finite values; typically
            ``[num_pages, page_size, 576]`` or ``[num_pages, page_size, 1, 576]`` in
            bfloat16.

    Returns:
        uint8 ``[..., 656]`` on ``cache``'s device, each token's row laid out as
        (multi-byte values little-endian, as the device reads them)::

            bytes [0, 512)    channels 0..511 as float8_e4m3fn: channel c holds
                              cache[c] / scale[c // 128], rounded to nearest even
                              and clamped to +-448
            bytes [512, 528)  four float32 scales; scale[g] = amax(|cache[128 g : 128 g + 128]|) / 448
                              (1 for a group of zeros)
            bytes [528, 656)  channels 512..575 (the rope channels) as bfloat16

        A value channel's real value is ``e4m3 x scale[c // 128]``. Pass the
        result as ``kcache`` to :func:`mha_fwd_kvcache_mla` with bfloat16 ``q`` and
        no ``kv_scale``; the kernel converts each value to bfloat16, rounded once.

    Example:
        >>> kcache_blockwise = quirl.quantize_kv_cache_fp8_blockwise(kcache)  # [num_pages, page_size, 656] uint8
        >>> out, lse = quirl.mha_fwd_kvcache_mla(q, kcache_blockwise, block_table, cache_seqlens, schedule, num_splits,
        ...                                      softmax_scale=192 ** -0.5)
    """
    if cache.dim() < 1 or cache.shape[-1] != HEAD_DIM or not cache.is_floating_point():
        raise ValueError(f"cache must be floating with {HEAD_DIM} channels per token, but it has shape {tuple(cache.shape)} "
                         f"and dtype {cache.dtype}")
    lead = cache.shape[:-1]
    values = cache[..., :HEAD_DIM_V].detach().float().reshape(*lead, HEAD_DIM_V // BLOCKWISE_GROUP, BLOCKWISE_GROUP)
    amax = values.abs().amax(-1, keepdim=True)
    scale = torch.where(amax > 0, amax / FP8_E4M3_MAX, torch.ones_like(amax))
    stored = (values / scale).clamp(-FP8_E4M3_MAX, FP8_E4M3_MAX).to(torch.float8_e4m3fn)
    rope = cache[..., HEAD_DIM_V:].detach().to(torch.bfloat16).contiguous()
    return torch.cat([stored.reshape(*lead, HEAD_DIM_V).view(torch.uint8),
                      scale.reshape(*lead, HEAD_DIM_V // BLOCKWISE_GROUP).contiguous().view(torch.uint8),
                      rope.view(torch.uint8)], dim=-1)


def mla_workspace_size(batch_size: int, seqlen_q: int, num_heads_q: int, num_heads_k: int,
                       device: Union[torch.device, str, None] = None) -> int:
    """Bytes of ``workspace`` that :func:`mha_fwd_kvcache_mla` needs for calls with
    up to ``batch_size`` sequences of ``seqlen_q`` new tokens, ``num_heads_q`` query
    heads and ``num_heads_k`` key/value heads on ``device`` (its multiprocessor
    count sizes the schedule). Size it once for the largest batch an engine
    captures; smaller batches fit in it.

    Example:
        >>> workspace = torch.empty(quirl.mla_workspace_size(256, 1, 128, 1, "cuda"), dtype=torch.uint8, device="cuda")
    """
    if num_heads_k <= 0 or num_heads_q <= 0 or num_heads_q % num_heads_k != 0:
        raise ValueError(f"num_heads_q ({num_heads_q}) must be a positive multiple of num_heads_k ({num_heads_k})")
    device = torch.device(device if device is not None else ("cuda" if not _extension.using_emulator() else "cpu"))
    rows = seqlen_q * num_heads_q // num_heads_k
    parts = _fake.num_sm_parts(_extension.multiprocessor_count(device), max(rows, 1), num_heads_k)
    return int(_extension.ops().mla_workspace_size(batch_size, seqlen_q, num_heads_q, num_heads_k, max(parts, 1)))


def shard_keys(cache_seqlens: torch.Tensor, rank: int, num_shards: int, shard_block: int = 0
               ) -> Tuple[torch.Tensor, torch.Tensor]:
    """The keys shard ``rank`` of ``num_shards`` holds of every sequence, on the device.

    Two layouts: ``shard_block`` 0 cuts each sequence into ``num_shards``
    contiguous ranges of ``ceil(n / num_shards)`` keys (the last ones shorter or
    empty); ``shard_block`` > 0 deals the keys out round-robin in blocks of
    ``shard_block`` positions (positions ``p`` with ``(p // shard_block) %
    num_shards == rank``). Computed with tensor operations, nothing read back to
    the host.

    Args:
        cache_seqlens: int32 ``[batch_size]``: the whole sequences' key lengths.
        rank: this shard, 0 to ``num_shards - 1``.
        num_shards: the number of shards (GPUs) the keys are spread over.
        shard_block: 0, or the positions per interleaved block.

    Returns:
        ``(local_seqlens, key_positions)``: int32 ``[batch_size]``, the keys this
        shard holds of each sequence (its ``cache_seqlens`` and schedule input),
        and int32 ``[batch_size, 2]`` for :func:`mha_fwd_kvcache_mla`'s
        ``key_positions`` (pass ``shard_block`` and ``num_shards`` with it).

    Example:
        >>> local, positions = quirl.shard_keys(cache_seqlens, rank, world_size, shard_block=64)
        >>> out, lse = quirl.mha_fwd_kvcache_mla(q, kcache, block_table, local, *quirl.get_mla_metadata(local, rows, 1),
        ...                                      softmax_scale=scale, causal=True, key_positions=positions,
        ...                                      shard_block=64, num_shards=world_size)
    """
    if not 0 <= rank < num_shards or shard_block < 0:
        raise ValueError(f"rank must be in [0, num_shards) and shard_block >= 0, got rank {rank}, num_shards {num_shards}, "
                         f"shard_block {shard_block}")
    n = cache_seqlens.long().clamp(min=0)
    if shard_block == 0:
        chunk = (n + num_shards - 1) // num_shards
        first = torch.minimum(chunk * rank, n)
        local = torch.minimum(first + chunk, n) - first
    else:
        period = shard_block * num_shards
        first = torch.full_like(n, rank * shard_block)
        local = n // period * shard_block + (n % period - rank * shard_block).clamp(0, shard_block)
    positions = torch.stack([first, n], dim=1)
    return local.to(torch.int32), positions.to(torch.int32).contiguous()
