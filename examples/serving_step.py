"""Decoding steps as a serving engine runs them: persistent buffers sized for the
largest batch, one schedule per step written into persistent schedule tensors,
every layer writing into caller-owned out and lse with one shared workspace, and
padded batch slots (key length 0, block table -1). On a Hopper GPU the step is
captured once in a CUDA graph and replayed with new key lengths; on the CPU
emulator it runs eagerly. Each step is checked against float64 attention.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import List

import torch

import quirl

PAGE, HEAD_DIM, HEAD_DIM_V = 64, 576, 512
SOFTMAX_SCALE = (128 + 64) ** -0.5  # the model's query-key head before absorption


@dataclass
class Config:
    max_batch: int = 4        # the captured batch size; shorter batches are padded
    max_pages: int = 6        # block-table width: up to 384 keys per sequence
    layers: int = 3
    heads_q: int = 16
    seqlen_q: int = 2         # new tokens per sequence and step (speculative decoding)
    dtype: torch.dtype = torch.bfloat16


class StepBuffers:
    """Everything a captured step reads or writes, allocated once."""

    def __init__(self, cfg: Config, device: torch.device):
        b, s, h = cfg.max_batch, cfg.seqlen_q, cfg.heads_q
        self.seqlens = torch.zeros(b, dtype=torch.int32, device=device)
        self.block_table = torch.full((b, cfg.max_pages), -1, dtype=torch.int32, device=device)
        schedule, num_splits = quirl.get_mla_metadata(self.seqlens, s * h, 1)  # shapes depend on heads and batch only
        self.schedule, self.num_splits = torch.empty_like(schedule), torch.empty_like(num_splits)
        self.q = [torch.zeros(b, s, h, HEAD_DIM, dtype=cfg.dtype, device=device) for _ in range(cfg.layers)]
        self.out = [torch.empty(b, s, h, HEAD_DIM_V, dtype=cfg.dtype, device=device) for _ in range(cfg.layers)]
        self.lse = [torch.empty(b, h, s, dtype=torch.float32, device=device) for _ in range(cfg.layers)]
        self.workspace = torch.empty(quirl.mla_workspace_size(b, s, h, 1, device), dtype=torch.uint8, device=device)


def run_step(cfg: Config, buf: StepBuffers, caches: List[torch.Tensor]) -> None:
    """One decoding step: the schedule once, then every layer into its own out/lse."""
    quirl.get_mla_metadata(buf.seqlens, cfg.seqlen_q * cfg.heads_q, 1, out=(buf.schedule, buf.num_splits))
    for layer, kcache in enumerate(caches):
        quirl.mha_fwd_kvcache_mla(buf.q[layer], kcache, buf.block_table, buf.seqlens, buf.schedule, buf.num_splits,
                                  softmax_scale=SOFTMAX_SCALE, causal=True, out=buf.out[layer], lse=buf.lse[layer],
                                  workspace=buf.workspace)


def reference(q, kcache, block_table, seqlens, causal=True):
    """Softmax attention in float64 over each sequence's gathered pages of a [pages, 64, 576] cache."""
    b, s, h, _ = q.shape
    out = torch.zeros(b, s, h, HEAD_DIM_V, dtype=torch.float64)
    lse = torch.full((b, h, s), math.inf, dtype=torch.float64)
    for i in range(b):
        n = int(seqlens[i])
        if n == 0:
            continue
        keys = torch.cat([kcache[p] for p in block_table[i, : (n + PAGE - 1) // PAGE].tolist()])[:n].double()
        scores = torch.einsum("shd,nd->shn", q[i].double(), keys) * SOFTMAX_SCALE
        if causal:
            visible = torch.arange(n)[None, :] <= n - s + torch.arange(s)[:, None]
            scores = scores.masked_fill(~visible[:, None, :], -math.inf)
        lse[i] = torch.logsumexp(scores, -1).T
        out[i] = torch.softmax(scores, -1) @ keys[:, :HEAD_DIM_V]
    return out, lse


def fill_step(cfg: Config, buf: StepBuffers, lengths: List[int], num_pages: int, g: torch.Generator) -> None:
    """New key lengths, pages and queries written into the persistent tensors; slots
    past the live batch are padding: length 0, no pages."""
    seqlens = torch.zeros(cfg.max_batch, dtype=torch.int32)
    seqlens[: len(lengths)] = torch.tensor(lengths, dtype=torch.int32)
    table = torch.full((cfg.max_batch, cfg.max_pages), -1, dtype=torch.int32)
    pages = torch.randperm(num_pages, generator=g).to(torch.int32)
    used = 0
    for i, n in enumerate(lengths):
        k = (n + PAGE - 1) // PAGE
        table[i, :k] = pages[used:used + k]
        used += k
    buf.seqlens.copy_(seqlens)
    buf.block_table.copy_(table)
    for q in buf.q:
        q.copy_(torch.randn(q.shape, generator=g).to(q.dtype))


def main() -> None:
    on_gpu = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if not on_gpu:
        quirl.use_emulator(multiprocessor_count=16)
    device = torch.device("cuda" if on_gpu else "cpu")
    cfg = Config()
    g = torch.Generator().manual_seed(0)
    num_pages = cfg.max_batch * cfg.max_pages
    caches = [torch.randn(num_pages, PAGE, HEAD_DIM, generator=g).to(cfg.dtype).to(device) for _ in range(cfg.layers)]
    buf = StepBuffers(cfg, device)
    print(f"quirl serving steps on {'the GPU (CUDA graph)' if on_gpu else 'the CPU emulator (eager)'}: "
          f"batch up to {cfg.max_batch}, {cfg.layers} layers, {cfg.heads_q} heads, {cfg.seqlen_q} new tokens, "
          f"workspace {buf.workspace.numel()} bytes")

    graph = None
    if on_gpu:
        fill_step(cfg, buf, [64] * cfg.max_batch, num_pages, g)
        run_step(cfg, buf, caches)  # warm-up outside the capture
        torch.cuda.synchronize()
        graph = torch.cuda.CUDAGraph()
        with torch.cuda.graph(graph):
            run_step(cfg, buf, caches)

    worst = 0.0
    for step, lengths in enumerate([[384, 65, 2], [100, 300, 64, 1], [7]]):
        fill_step(cfg, buf, lengths, num_pages, g)
        if graph is not None:
            graph.replay()
            torch.cuda.synchronize()
        else:
            run_step(cfg, buf, caches)
        for layer in range(cfg.layers):
            ref_out, ref_lse = reference(buf.q[layer].cpu(), caches[layer].cpu(), buf.block_table.cpu(), buf.seqlens.cpu())
            live = len(lengths)
            out, lse = buf.out[layer].cpu()[:live].double(), buf.lse[layer].cpu()[:live].double()
            diff = (out - ref_out[:live]).abs().max().item()
            finite = ~torch.isinf(ref_lse[:live])
            if not torch.equal(torch.isinf(lse), ~finite) or diff > 2e-2:
                raise SystemExit(f"step {step} layer {layer}: result DIFFERS from the reference (max |out - ref| {diff:.2e})")
            lse_diff = (lse[finite] - ref_lse[:live][finite]).abs().max().item() if finite.any() else 0.0
            if lse_diff > 1e-4:
                raise SystemExit(f"step {step} layer {layer}: lse DIFFERS from the reference ({lse_diff:.2e})")
            worst = max(worst, diff)
        print(f"step {step}: key lengths {lengths} (+{cfg.max_batch - len(lengths)} padded slots), every layer matches")
    print(f"result: AGREES with the reference (max |out - ref| {worst:.1e} in {cfg.dtype})")


if __name__ == "__main__":
    main()
