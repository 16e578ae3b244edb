"""Decoding-step benchmark of mha_fwd_kvcache_mla on a Hopper GPU.

For each configuration (batch, key length, new tokens, element type, cache
type: the element type or float8 e4m3 with a per-tensor scale; 128 query heads
over one key/value head; the path) it reports the median time of CUDA-event-timed
runs after warm-up, TFLOPS, the GB/s of KV-cache read (the bytes actually read: 1152 per
token for a 16-bit cache, 576 for float8) and its fraction of the device's
memory bandwidth, next to a plain PyTorch reference (pages gathered,
then scaled-dot-product attention) and, with --peer, a function of the user's
own choosing with the same arguments (dense rows only). The schedule is built once per
configuration outside the timed region, as an inference engine does per step.

The paths: ``dense``, every sequence with the same number of new tokens;
``packed`` (mha_fwd_kvcache_mla_varlen), sequence b with 1 + b % new tokens,
packed one after another, causal; ``sparse`` (mla_decode_sparse), each new token
over its own top-k slots of its sequence's pages (the keys column is then k, and
GB/s counts the k rows every token gathers).

Without a Hopper GPU it runs one tiny configuration on the CPU emulator, with
wall-clock time, and labels the table as emulated.
"""

from __future__ import annotations

import argparse
import importlib
import statistics
import time
from typing import Callable, List, Optional

import torch

import quirl

PAGE = 64
HEADS_Q, HEADS_KV = 128, 1
SCALE = (128 + 64) ** -0.5  # an absorbed-MLA model's query-key scale


def device_bandwidth() -> Optional[float]:
    """Peak memory bandwidth of the current device in GB/s, from its memory clock
    (kHz, two transfers per clock) and bus width; None where PyTorch does not report them."""
    props = torch.cuda.get_device_properties(torch.cuda.current_device())
    clock_khz, bus_bits = getattr(props, "memory_clock_rate", 0), getattr(props, "memory_bus_width", 0)
    if not clock_khz or not bus_bits:
        return None
    return 2 * clock_khz * 1e3 * bus_bits / 8 / 1e9


def make_inputs(batch: int, seqlen_k: int, seqlen_q: int, dtype: torch.dtype, fp8: bool, device: str):
    """Queries, cache, block table and lengths; with fp8 the cache is quantised
    and its scale returned, else the scale is None."""
    pages = (seqlen_k + PAGE - 1) // PAGE
    kcache = torch.randn(batch * pages, PAGE, HEADS_KV, 576, dtype=dtype, device=device)
    kv_scale = None
    if fp8:
        kcache, kv_scale = quirl.quantize_kv_cache_fp8(kcache)
    block_table = torch.randperm(batch * pages, device=device, dtype=torch.int32).view(batch, pages)
    seqlens = torch.full((batch,), seqlen_k, dtype=torch.int32, device=device)
    q = torch.randn(batch, seqlen_q, HEADS_Q, 576, dtype=dtype, device=device)
    return q, kcache, kv_scale, block_table, seqlens


def causal_mask(seqlen_q: int, seqlen_k: int, device: str) -> torch.Tensor:
    """The new tokens are the last positions of the sequence."""
    return torch.arange(seqlen_k, device=device)[None, :] <= seqlen_k - seqlen_q + torch.arange(seqlen_q, device=device)[:, None]


def torch_reference(q, kcache, block_table, seqlen_k: int, mask: Optional[torch.Tensor]):
    """Gather each sequence's pages and run PyTorch's attention. The key length
    and mask come from the host, so nothing here waits for the device."""
    b, s, h, _ = q.shape
    keys = kcache[block_table.long()].flatten(1, 2)[:, :seqlen_k]  # [b, L, 1, 576]
    k = keys.transpose(1, 2)                                       # [b, 1, L, 576]
    return torch.nn.functional.scaled_dot_product_attention(
        q.transpose(1, 2), k.expand(b, h, -1, -1), k[..., :512].expand(b, h, -1, -1), attn_mask=mask, scale=SCALE)


def cuda_time(fn: Callable[[], object], warmup: int, iters: int) -> float:
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(iters):
        start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        start.record()
        fn()
        end.record()
        end.synchronize()
        times.append(start.elapsed_time(end) * 1e-3)
    return statistics.median(times)


def wall_time(fn: Callable[[], object], iters: int) -> float:
    times = []
    for _ in range(iters):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def flops_and_bytes(tokens: int, keys: int, cache_dtype, per_token: bool = False, sequences: int = 1):
    """FLOPs of `tokens` new tokens over `keys` keys each, and the cache bytes read:
    each sequence's keys once, or (per_token, the sparse path) each token's own keys."""
    flops = 2.0 * tokens * HEADS_Q * keys * (576 + 512)
    rows_read = tokens * keys if per_token else sequences * keys
    cache_bytes = rows_read * HEADS_KV * 576 * torch.finfo(cache_dtype).bits / 8
    return flops, cache_bytes


def load_peer(target: Optional[str]):
    if not target:
        return None
    module, _, name = target.partition(":")
    return getattr(importlib.import_module(module), name)


def sparse_topk(seqlen_k: int) -> int:
    """Keys each sparse token selects: 2048 as indexers pick, fewer in a short cache."""
    return min(2048, max(seqlen_k // 2, 1))


def dense_case(q, kcache, kv_scale, ref_cache, block_table, seqlens, seqlen_k, causal, device):
    """(ours, reference, difference of ours to the reference) of the uniform path."""
    seqlen_q = q.shape[1]
    schedule, num_splits = quirl.get_mla_metadata(seqlens, seqlen_q * HEADS_Q // HEADS_KV, HEADS_KV)
    mask = causal_mask(seqlen_q, seqlen_k, device) if causal else None

    def ours():
        return quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits, softmax_scale=SCALE, causal=causal,
                                         kv_scale=kv_scale)

    def reference():
        return torch_reference(q, ref_cache, block_table, seqlen_k, mask)

    return ours, reference, lambda: (ours()[0].float() - reference().transpose(1, 2).float()).abs().max().item(), schedule, num_splits


def packed_case(q, kcache, kv_scale, ref_cache, block_table, seqlens, seqlen_k, device):
    """The packed path: sequence b keeps its first 1 + b % seqlen_q new tokens, causal."""
    batch, seqlen_q = q.shape[:2]
    lengths = [1 + b % seqlen_q for b in range(batch)]
    packed = torch.cat([q[b, :n] for b, n in enumerate(lengths)])
    cu = torch.tensor([0] + torch.tensor(lengths).cumsum(0).tolist(), dtype=torch.int32, device=device)
    schedule, num_splits = quirl.get_mla_metadata(seqlens, seqlen_q * HEADS_Q // HEADS_KV, HEADS_KV, cu_seqlens_q=cu)
    groups = {n: [b for b in range(batch) if lengths[b] == n] for n in set(lengths)}

    def ours():
        return quirl.mha_fwd_kvcache_mla_varlen(packed, kcache, block_table, seqlens, cu, seqlen_q, schedule, num_splits,
                                                softmax_scale=SCALE, causal=True, kv_scale=kv_scale)

    def reference():
        # Sequences of one length at a time, each a uniform causal step.
        return {n: torch_reference(q[rows, :n], ref_cache, block_table[rows], seqlen_k, causal_mask(n, seqlen_k, device))
                for n, rows in groups.items()}

    def difference():
        out, ref = ours()[0], reference()
        starts = cu.tolist()
        return max((out[starts[b]:starts[b] + n].float() - ref[n][i].transpose(0, 1).float()).abs().max().item()
                   for n, rows in groups.items() for i, b in enumerate(rows))

    return ours, reference, difference, sum(lengths)


def sparse_case(q, kcache, kv_scale, ref_cache, block_table, seqlen_k, device):
    """The sparse path: each new token over top-k distinct slots of its own sequence's pages."""
    batch, seqlen_q = q.shape[:2]
    topk = sparse_topk(seqlen_k)
    g = torch.Generator().manual_seed(batch * 7 + seqlen_q)
    picks = torch.stack([torch.randperm(seqlen_k, generator=g)[:topk] for _ in range(batch * seqlen_q)]).view(batch, seqlen_q, topk)
    table = block_table.cpu().long()
    pages = table.gather(1, (picks // PAGE).view(batch, -1)).view(batch, seqlen_q, topk)
    indices = (pages * PAGE + picks % PAGE).to(torch.int32).to(device)
    schedule, num_splits = quirl.get_mla_sparse_metadata(indices, HEADS_Q)
    rows = ref_cache.view(-1, 576)

    def ours():
        return quirl.mla_decode_sparse(q, kcache, indices, SCALE, schedule=schedule, num_splits=num_splits, kv_scale=kv_scale)

    def reference():
        keys = rows[indices.long()]                                          # [b, s, topk, 576]
        p = torch.softmax(torch.einsum("bshd,bskd->bshk", q.float(), keys.float()) * SCALE, -1)
        return torch.einsum("bshk,bskd->bshd", p, keys[..., :512].float()).to(q.dtype)

    return ours, reference, lambda: (ours()[0].float() - reference().float()).abs().max().item(), topk


def run(configs, device: str, warmup: int, iters: int, peer, plot: Optional[str]) -> None:
    emulated = device == "cpu"
    bandwidth = None if emulated else device_bandwidth()
    print(("EMULATED on the CPU (no Hopper GPU): times are the emulator's, not the hardware's\n" if emulated else
           f"device: {torch.cuda.get_device_name()}, memory bandwidth {bandwidth or 'unknown'} GB/s\n"))
    header = (f"{'batch':>5} {'keys':>6} {'new':>3} {'dtype':>8} {'cache':>8} {'path':>6} | {'time us':>9} {'TFLOPS':>7} {'GB/s':>7} "
              f"{'of peak':>7} | {'torch us':>9} {'speedup':>7} {'max diff':>9}")
    if peer:
        header += f" | {'peer us':>9}"
    print(header)
    print("-" * len(header))
    points = []
    for config in configs:
        batch, seqlen_k, seqlen_q, dtype, fp8 = config[:5]
        path = config[5] if len(config) > 5 else "dense"
        q, kcache, kv_scale, block_table, seqlens = make_inputs(batch, seqlen_k, seqlen_q, dtype, fp8, device)
        # PyTorch's attention runs on the dequantised cache.
        ref_cache = kcache if kv_scale is None else (kcache.float() * kv_scale).to(dtype)
        causal = seqlen_q > 1
        keys, tokens, schedule = seqlen_k, batch * seqlen_q, None
        # Built once, outside the timed region, as an engine does once per decoding step.
        if path == "dense":
            ours, reference, difference, schedule, num_splits = dense_case(q, kcache, kv_scale, ref_cache, block_table, seqlens,
                                                                           seqlen_k, causal, device)
        elif path == "packed":
            ours, reference, difference, tokens = packed_case(q, kcache, kv_scale, ref_cache, block_table, seqlens, seqlen_k, device)
        else:
            ours, reference, difference, keys = sparse_case(q, kcache, kv_scale, ref_cache, block_table, seqlen_k, device)

        # Same answer as the reference, checked once outside the timed runs.
        max_diff = difference()
        timer = (lambda f: wall_time(f, iters)) if emulated else (lambda f: cuda_time(f, warmup, iters))
        t = timer(ours)
        t_ref = timer(reference)
        flops, cache_bytes = flops_and_bytes(tokens, keys, kcache.dtype, per_token=path == "sparse", sequences=batch)
        gbs = cache_bytes / t / 1e9
        cache_name = "e4m3" if fp8 else "same"
        line = (f"{batch:>5} {keys:>6} {seqlen_q:>3} {str(dtype).replace('torch.', ''):>8} {cache_name:>8} {path:>6} | "
                f"{t * 1e6:>9.1f} {flops / t / 1e12:>7.2f} {gbs:>7.1f} {(f'{gbs / bandwidth:.0%}' if bandwidth else '-'):>7} | "
                f"{t_ref * 1e6:>9.1f} {t_ref / t:>6.1f}x {max_diff:>9.2e}")
        if peer:
            # The peer's signature has no scale and no other path: it runs the 16-bit dense rows only.
            peer_t = None if fp8 or path != "dense" else timer(lambda: peer(q, kcache, block_table, seqlens, schedule, num_splits, causal))
            line += f" | {peer_t * 1e6:>9.1f}" if peer_t is not None else f" | {'-':>9}"
        print(line)
        label = f"{str(dtype)[6:]}{', e4m3 cache' if fp8 else ''}{'' if path == 'dense' else ', ' + path}"
        points.append((batch, seqlen_k, seqlen_q, label, gbs))
    if plot:
        write_plot(points, plot, emulated)


def write_plot(points, path: str, emulated: bool) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    fig, ax = plt.subplots(figsize=(7, 4))
    for key in sorted({(b, s, d) for b, _, s, d, _ in points}, key=str):
        xs = [(k, g) for b, k, s, d, g in points if (b, s, d) == key]
        ax.plot([x for x, _ in xs], [g for _, g in xs], marker="o", label=f"batch {key[0]}, {key[1]} new, {key[2]}")
    ax.set_xscale("log", base=2)
    ax.set_xlabel("key length")
    ax.set_ylabel("KV-cache read GB/s")
    ax.set_title("mha_fwd_kvcache_mla" + (" (emulated)" if emulated else ""))
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path)
    print(f"plot written to {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--iters", type=int, default=50)
    parser.add_argument("--peer", default=None, help="module:function called as f(q, kcache, block_table, seqlens, schedule, num_splits, causal), "
                        "on the 16-bit cache rows")
    parser.add_argument("--plot", default="bench_decode.png", help="where to write the bandwidth plot (needs matplotlib)")
    args = parser.parse_args()
    peer = load_peer(args.peer)
    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        configs: List = [(b, k, s, d, fp8) for fp8 in (False, True) for d in (torch.bfloat16, torch.float16) for s in (1, 2)
                         for b in (1, 32, 64, 132) for k in (1024, 4096, 8192, 16384, 32768)]
        # Packed: 1 to 4 new tokens per sequence; sparse: 2048 selected keys of 8K and 32K caches.
        configs += [(b, k, 4, torch.bfloat16, fp8, "packed") for fp8 in (False, True) for b in (32, 132) for k in (4096, 16384)]
        configs += [(b, k, s, torch.bfloat16, fp8, "sparse") for fp8 in (False, True) for s in (1, 2) for b in (1, 32, 132)
                    for k in (8192, 32768)]
        run(configs, "cuda", args.warmup, args.iters, peer, args.plot)
    else:
        quirl.use_emulator()
        run([(2, 256, 1, torch.bfloat16, False), (2, 512, 2, torch.bfloat16, False), (2, 256, 1, torch.bfloat16, True),
             (2, 256, 2, torch.bfloat16, False, "packed"), (2, 256, 1, torch.bfloat16, False, "sparse")], "cpu", 0, 2, peer, args.plot)


if __name__ == "__main__":
    main()
