"""Builds paged KV caches from key lengths, and plain float64 attention over
the gathered pages as the reference, written without the kernels' structure."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

import torch

PAGE = 64  # tokens per page unless a batch asks for another size
HEAD_DIM = 576
HEAD_DIM_V = 512


@dataclass
class Batch:
    q: torch.Tensor            # [b, seqlen_q, heads_q, 576]
    kcache: torch.Tensor       # [num_pages, page_size, heads_kv, 576]
    block_table: torch.Tensor  # [b, max_pages], -1 where a sequence has no page
    seqlens: torch.Tensor      # [b] int32
    causal: bool
    scale: float


def make_batch(seqlens: Sequence[int], heads_q: int = 16, heads_kv: int = 1, seqlen_q: int = 1, causal: bool = False,
               dtype: torch.dtype = torch.bfloat16, seed: int = 0, spare_pages: int = 3, device: str = "cpu",
               page_size: int = PAGE) -> Batch:
    """Random queries and keys; every sequence's pages scattered over the cache."""
    g = torch.Generator().manual_seed(seed)
    pages = [(n + page_size - 1) // page_size for n in seqlens]
    num_pages = sum(pages) + spare_pages
    kcache = torch.randn(num_pages, page_size, heads_kv, HEAD_DIM, generator=g).to(dtype)
    order = torch.randperm(num_pages, generator=g)
    block_table = torch.full((len(seqlens), max(max(pages), 1)), -1, dtype=torch.int32)
    used = 0
    for b, n in enumerate(pages):
        block_table[b, :n] = order[used:used + n].to(torch.int32)
        used += n
    q = torch.randn(len(seqlens), seqlen_q, heads_q, HEAD_DIM, generator=g).to(dtype)
    return Batch(q.to(device), kcache.to(device), block_table.to(device), torch.tensor(list(seqlens), dtype=torch.int32, device=device),
                 causal, HEAD_DIM ** -0.5)


def sequence_keys(kcache: torch.Tensor, block_table_row: torch.Tensor, n: int) -> torch.Tensor:
    """Keys 0 .. n - 1 of a sequence, [n, heads_kv, 576], gathered from its pages."""
    page_size = kcache.shape[1]
    pages = block_table_row[: (n + page_size - 1) // page_size].long()
    flat = kcache.view(torch.uint8) if kcache.dtype.itemsize == 1 else kcache  # float8 tensors do not index on every release
    keys = flat[pages].reshape(-1, *kcache.shape[2:])[:n]
    return keys.view(kcache.dtype)


def repaged(batch: Batch, page_size: int, seed: int = 0, kcache: Optional[torch.Tensor] = None) -> Tuple[torch.Tensor, torch.Tensor]:
    """The same keys of every sequence (of `kcache`, default the batch's) in
    pages of `page_size` tokens, scattered in another order: (kcache, block_table)."""
    kcache = batch.kcache if kcache is None else kcache
    g = torch.Generator().manual_seed(seed)
    seqlens = [int(n) for n in batch.seqlens.cpu()]
    pages = [(n + page_size - 1) // page_size for n in seqlens]
    num_pages = sum(pages) + 1
    flat = (kcache.view(torch.uint8) if kcache.dtype.itemsize == 1 else kcache).cpu()
    out = torch.zeros(num_pages, page_size, *flat.shape[2:], dtype=flat.dtype)
    order = torch.randperm(num_pages, generator=g)
    block_table = torch.full((len(seqlens), max(max(pages), 1)), -1, dtype=torch.int32)
    used = 0
    for b, n in enumerate(seqlens):
        mine = order[used:used + pages[b]]
        used += pages[b]
        block_table[b, : pages[b]] = mine.to(torch.int32)
        keys = sequence_keys(flat, batch.block_table[b].cpu(), n)
        padded = torch.zeros(pages[b] * page_size, *flat.shape[2:], dtype=flat.dtype)
        padded[:n] = keys
        out[mine] = padded.reshape(pages[b], page_size, *flat.shape[2:])
    return out.view(kcache.dtype), block_table


def reference(batch: Batch):
    """Softmax attention in float64. Returns (out [b, s, hq, 512], lse [b, hq, s]);
    a row that sees no key has lse +inf and a zero output."""
    q = batch.q.double().cpu()
    kcache = batch.kcache.double().cpu()
    b, seqlen_q, heads_q, _ = q.shape
    heads_kv = kcache.shape[2]
    out = torch.zeros(b, seqlen_q, heads_q, HEAD_DIM_V, dtype=torch.float64)
    lse = torch.full((b, heads_q, seqlen_q), math.inf, dtype=torch.float64)
    for i in range(b):
        n = int(batch.seqlens[i])
        keys = sequence_keys(kcache, batch.block_table[i], n)
        for h in range(heads_q):
            k = keys[:, h // (heads_q // heads_kv)]
            scores = q[i, :, h] @ k.T * batch.scale
            if batch.causal:
                # New positions are the last ones of the sequence: position s sees keys < n - seqlen_q + s + 1.
                visible = torch.arange(n)[None, :] < (n - seqlen_q + torch.arange(seqlen_q)[:, None] + 1)
                scores = scores.masked_fill(~visible, -math.inf)
            for s in range(seqlen_q):
                row = scores[s]
                if n == 0 or torch.isinf(row).all():
                    continue
                lse[i, h, s] = torch.logsumexp(row, 0)
                out[i, s, h] = torch.softmax(row, 0) @ k[:, :HEAD_DIM_V]
    return out, lse


def tolerances(dtype: torch.dtype):
    """P is rounded to the element type before P V and the output once more at
    the end: about two roundings of 2^-8 (bf16) or 2^-11 (f16) relative, on
    outputs of order one. The log-sum-exp is float arithmetic throughout."""
    return (1e-2, 1e-2) if dtype == torch.bfloat16 else (2e-3, 2e-3)


def assert_matches(out: torch.Tensor, lse: torch.Tensor, batch: Batch) -> None:
    ref_out, ref_lse = reference(batch)
    atol, rtol = tolerances(batch.q.dtype)
    assert out.dtype == batch.q.dtype and lse.dtype == torch.float32
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    torch.testing.assert_close(out.double().cpu(), ref_out, atol=atol, rtol=rtol)
    # +inf rows must be exactly +inf; the rest within float tolerance.
    assert torch.equal(torch.isinf(lse.cpu()), torch.isinf(ref_lse))
    finite = ~torch.isinf(ref_lse)
    torch.testing.assert_close(lse.double().cpu()[finite], ref_lse[finite], atol=1e-5, rtol=1e-6)
