"""Host time the package functions add over calling the compiled operators.

Measured on the CPU with the emulation build, where no kernel runs:

- ``mha_fwd_kvcache_mla`` with no new tokens (``seqlen_q = 0``): the operator runs
  every check and allocates its (empty) results but launches nothing, so both
  sides take their real route (the package's wrapper and the library's own
  operator, against the operator with the original schema).
- the same call with a float8 cache and ``kv_scale`` as a Python float, against
  the library's own operator given the scale as a tensor made once: what a float
  scale adds per call.
- ``get_mla_metadata`` with meta tensors: its compiled kernel always launches, so
  both sides run their fake kernels instead (the package's wrapper and the
  library's own operator, against the original one).

Prints the median time per call of each, and the difference, as a table.

A second table times the library's own C++ front-ends with caller buffers (out,
lse, workspace and the schedule given: the path a serving engine runs every
layer) at real sizes, with the emulator told to skip kernel execution
(``CUDA_EMU_SKIP_KERNELS=1``: each launch is checked and returns without
running a block), so what is left is the host path alone: checks, folding,
the record fill and the launch call.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from typing import Callable, List

import torch

import quirl


def per_call_us(fn: Callable[[], object], calls: int, repeats: int) -> float:
    """Median over ``repeats`` rounds of the mean time of ``calls`` calls, in microseconds."""
    for _ in range(calls):
        fn()
    rounds: List[float] = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        rounds.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(rounds)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls per timed round")
    parser.add_argument("--repeats", type=int, default=15, help="timed rounds; the median is shown")
    args = parser.parse_args()

    # Read by the emulator at its first launch: every launch below is checked and skipped.
    os.environ["CUDA_EMU_SKIP_KERNELS"] = "1"
    quirl.use_emulator()
    raw = quirl.ops()
    batch, heads_q, pages = 32, 128, 64
    q = torch.empty(batch, 0, heads_q, 576, dtype=torch.bfloat16)
    kcache = torch.zeros(pages, 64, 1, 576, dtype=torch.bfloat16)
    block_table = torch.zeros(batch, 2, dtype=torch.int32)
    seqlens = torch.full((batch,), 100, dtype=torch.int32)
    schedule, num_splits = quirl.get_mla_metadata(seqlens, heads_q, 1)
    vcache = kcache[..., :512]
    kcache8 = kcache.to(torch.float8_e4m3fn)
    scale_tensor = torch.tensor([0.5])
    meta_seqlens = torch.empty(batch, dtype=torch.int32, device="meta")

    rows = [
        ("mha_fwd_kvcache_mla (CPU, no new tokens)",
         lambda: raw.mha_fwd_kvcache_mla(q, kcache, vcache, 512, seqlens, block_table, 0.1, False, schedule, num_splits, 0),
         lambda: quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits, softmax_scale=0.1)),
        ("  float8 cache, float kv_scale",
         lambda: raw.mla_decode(q, kcache8, block_table, seqlens, schedule, num_splits, 0.1, False, scale_tensor),
         lambda: quirl.mha_fwd_kvcache_mla(q, kcache8, block_table, seqlens, schedule, num_splits, softmax_scale=0.1, kv_scale=0.5)),
        ("get_mla_metadata (meta tensors)",
         lambda: raw.get_mla_metadata(meta_seqlens, heads_q, 1),
         lambda: quirl.get_mla_metadata(meta_seqlens, heads_q, 1)),
    ]
    print(f"PyTorch {torch.__version__}; median of {args.repeats} rounds of {args.calls} calls")
    print(f"{'call':<44}{'raw op us':>11}{'package us':>12}{'added us':>10}")
    for name, raw_call, package_call in rows:
        raw_us = per_call_us(raw_call, args.calls, args.repeats)
        package_us = per_call_us(package_call, args.calls, args.repeats)
        print(f"{name:<44}{raw_us:>11.2f}{package_us:>12.2f}{package_us - raw_us:>10.2f}")
    print()
    print("library operators with caller buffers, kernels skipped (host path only)")
    print(f"{'call':<56}{'us per call':>12}")
    for name, call in caller_buffer_calls(raw):
        print(f"{name:<56}{per_call_us(call, args.calls, args.repeats):>12.2f}")


def caller_buffer_calls(raw):
    """(name, call) of each front-end as an engine's layer calls it: 64 sequences of
    128 query heads over one latent head, 64-token pages, every buffer given."""
    batch, heads, pages_per_seq = 64, 128, 32
    bf16 = torch.bfloat16
    kcache = torch.zeros(batch * pages_per_seq, 64, 576, dtype=bf16)
    kcache8 = kcache.to(torch.float8_e4m3fn)
    block_table = torch.arange(batch * pages_per_seq, dtype=torch.int32).view(batch, pages_per_seq)
    seqlens = torch.full((batch,), 2000, dtype=torch.int32)
    calls = []
    for seqlen_q in (1, 2):
        q = torch.zeros(batch, seqlen_q, heads, 576, dtype=bf16)
        schedule, num_splits = quirl.get_mla_metadata(seqlens, seqlen_q * heads, 1)
        out, lse = torch.empty(batch, seqlen_q, heads, 512, dtype=bf16), torch.empty(batch, heads, seqlen_q)
        ws = torch.empty(quirl.mla_workspace_size(batch, seqlen_q, heads, 1), dtype=torch.uint8)
        calls.append((f"mla_decode_out, {seqlen_q} new token(s)", lambda q=q, s=schedule, n=num_splits, o=out, l=lse, w=ws:
                      raw.mla_decode_out(q, kcache, block_table, seqlens, s, n, 0.1, seqlen_q > 1, o, l, w)))
        if seqlen_q == 1:
            calls.append(("mla_decode_out, float8 cache, scale by value", lambda q=q, s=schedule, n=num_splits, o=out, l=lse, w=ws:
                          raw.mla_decode_out(q, kcache8, block_table, seqlens, s, n, 0.1, False, o, l, w, None, 0.5)))
    total_q, max_q = 3 * batch // 2, 2
    cu = torch.tensor([0] + [3 * (b // 2) + (b % 2) * 2 for b in range(1, batch + 1)], dtype=torch.int32)
    q = torch.zeros(total_q, heads, 576, dtype=bf16)
    schedule, num_splits = quirl.get_mla_metadata(seqlens, max_q * heads, 1, cu_seqlens_q=cu)
    out, lse = torch.empty(total_q, heads, 512, dtype=bf16), torch.empty(heads, total_q)
    ws = torch.empty(quirl.mla_workspace_size(batch, max_q, heads, 1), dtype=torch.uint8)
    calls.append(("mla_decode_varlen_out, 1 and 2 tokens per sequence", lambda: raw.mla_decode_varlen_out(
        q, kcache, block_table, seqlens, cu, max_q, schedule, num_splits, 0.1, True, out, lse, ws)))
    topk = 2048
    q_sparse = torch.zeros(batch, 1, heads, 576, dtype=bf16)
    indices = torch.zeros(batch, 1, topk, dtype=torch.int32)
    sparse_schedule, sparse_splits = quirl.get_mla_sparse_metadata(indices, heads)
    out_s, lse_s = torch.empty(batch, 1, heads, 512, dtype=bf16), torch.empty(batch, heads, 1)
    ws_s = torch.empty(quirl.mla_sparse_workspace_size(batch, 1, heads), dtype=torch.uint8)
    calls.append((f"mla_decode_sparse_out, top-{topk}", lambda: raw.mla_decode_sparse_out(
        q_sparse, kcache, indices, 0.1, sparse_schedule, sparse_splits, None, out_s, lse_s, ws_s)))
    return calls


if __name__ == "__main__":
    main()
