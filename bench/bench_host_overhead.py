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
"""

from __future__ import annotations

import argparse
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


if __name__ == "__main__":
    main()
