"""Sparse decoding inputs (a paged cache of one latent head and each query
token's selected slots) and plain float64 attention over exactly the selected
tokens as the reference."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

import torch

HEAD_DIM = 576
HEAD_DIM_V = 512


@dataclass
class SparseBatch:
    q: torch.Tensor                      # [b, s, h, 576]
    kcache: torch.Tensor                 # [num_pages, page_size, 576]
    indices: torch.Tensor                # [b, s, topk] int32, -1 for no key
    topk_length: Optional[torch.Tensor]  # [b] or [b, s] int32, or None
    scale: float
    kv_scale: Optional[torch.Tensor] = None  # float8 caches: real = stored x kv_scale


def make_sparse_batch(batch: int, seqlen_q: int, heads: int, topk: int, page_size: int = 64, num_tokens: Optional[int] = None,
                      dtype: torch.dtype = torch.bfloat16, seed: int = 0, holes: float = 0.0, trailing: int = 0,
                      repeats: int = 0, topk_length: Optional[torch.Tensor] = None, poison: bool = False) -> SparseBatch:
    """Random queries and cache; each token selects `topk` distinct slots at
    random (`repeats` of them then overwritten with copies of other entries of
    the same row), a fraction `holes` of entries set to -1 anywhere and the last
    `trailing` entries of every row set to -1. With `poison`, no entry selects
    slot 0 and every slot that no entry selects holds NaN: a -1 entry read as
    any cache row poisons its token's output."""
    g = torch.Generator().manual_seed(seed)
    num_tokens = num_tokens if num_tokens is not None else max(2 * topk, 3 * page_size)
    num_pages = (num_tokens + page_size - 1) // page_size
    kcache = torch.randn(num_pages, page_size, HEAD_DIM, generator=g).to(dtype)
    slots = num_pages * page_size
    indices = torch.stack([torch.randperm(slots, generator=g)[:topk] for _ in range(batch * seqlen_q)]).view(batch, seqlen_q, topk)
    if repeats:
        flat = indices.view(-1, topk)
        for r in range(flat.shape[0]):
            src = torch.randint(0, topk, (repeats,), generator=g)
            dst = torch.randint(0, topk, (repeats,), generator=g)
            flat[r, dst] = flat[r, src]
    if holes:
        indices[torch.rand(indices.shape, generator=g) < holes] = -1
    if trailing:
        indices[..., topk - trailing:] = -1
    if poison:
        indices[indices == 0] = -1
        unselected = torch.ones(slots, dtype=torch.bool)
        unselected[indices[indices >= 0]] = False
        kcache.view(-1, HEAD_DIM)[unselected] = float("nan")
    q = torch.randn(batch, seqlen_q, heads, HEAD_DIM, generator=g).to(dtype)
    return SparseBatch(q, kcache, indices.to(torch.int32).contiguous(), topk_length, HEAD_DIM ** -0.5)


def sparse_reference(batch: SparseBatch, kcache: Optional[torch.Tensor] = None):
    """Softmax attention in float64 over each token's counted, non-negative
    slots (a slot listed twice counts twice). `kcache` overrides the batch's
    (a dequantised float8 cache). Returns (out [b, s, h, 512], lse [b, h, s]);
    a token without keys has lse +inf and a zero output."""
    cache = (batch.kcache if kcache is None else kcache).double().cpu()
    rows = cache.reshape(-1, HEAD_DIM)
    q = batch.q.double().cpu()
    b, s, h, _ = q.shape
    topk = batch.indices.shape[-1]
    lengths = torch.full((b, s), topk, dtype=torch.int64)
    if batch.topk_length is not None:
        given = batch.topk_length.cpu().long()
        lengths = (given[:, None].expand(b, s) if given.dim() == 1 else given).clamp(0, topk)
    out = torch.zeros(b, s, h, HEAD_DIM_V, dtype=torch.float64)
    lse = torch.full((b, h, s), math.inf, dtype=torch.float64)
    for i in range(b):
        for t in range(s):
            chosen = batch.indices[i, t, : int(lengths[i, t])].cpu().long()
            chosen = chosen[chosen >= 0]
            if chosen.numel() == 0:
                continue
            keys = rows[chosen]
            scores = q[i, t] @ keys.T * batch.scale  # [h, n]
            lse[i, :, t] = torch.logsumexp(scores, -1)
            out[i, t] = torch.softmax(scores, -1) @ keys[:, :HEAD_DIM_V]
    return out, lse


def assert_sparse_matches(out: torch.Tensor, lse: torch.Tensor, batch: SparseBatch, kcache: Optional[torch.Tensor] = None,
                          magnitude: Optional[torch.Tensor] = None) -> None:
    """Outputs within two roundings to q's dtype of the reference (channel c
    relative to magnitude[c] when given, the size of its values), lse within
    float arithmetic, +inf exactly where a token has no key."""
    ref_out, ref_lse = sparse_reference(batch, kcache)
    tol = 1e-2 if batch.q.dtype == torch.bfloat16 else 2e-3
    assert out.dtype == batch.q.dtype and lse.dtype == torch.float32
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    magnitude = torch.ones(HEAD_DIM_V, dtype=torch.float64) if magnitude is None else magnitude
    torch.testing.assert_close(out.double().cpu() / magnitude, ref_out / magnitude, atol=tol, rtol=tol)
    assert torch.equal(torch.isinf(lse.cpu()), torch.isinf(ref_lse))
    finite = ~torch.isinf(ref_lse)
    torch.testing.assert_close(lse.double().cpu()[finite], ref_lse[finite], atol=1e-4, rtol=1e-5)
