"""One decoding step with one layer's cache spread over several processes (decode
context parallelism): each process holds a shard of every sequence's keys, attends
its shard with its keys' positions in the whole sequence (so the causal mask of
several new tokens is right), the partial results are gathered with
``torch.distributed.all_gather`` and merged by their log-sum-exp. The merged
result is checked against single-process attention over the whole cache.

    python examples/context_parallel_step.py --world-size 3

On GPUs each process takes its own GPU and the NCCL backend; on the CPU emulator
gloo over the loopback interface. Runs every combination of 1 and 2 new tokens
with contiguous and interleaved shards, causal.
"""

from __future__ import annotations

import argparse
import datetime
import os
import socket
from typing import List, Sequence, Tuple

import torch
import torch.distributed as dist
import torch.multiprocessing as mp

import quirl

PAGE, HEAD_DIM, HEAD_DIM_V = 64, 576, 512
SOFTMAX_SCALE = (128 + 64) ** -0.5  # the model's query-key head before absorption
HEADS_Q = 16
SEQLENS = [700, 130, 5]  # whole sequences' key lengths, the new tokens included
INTERLEAVE_BLOCK = 16    # positions per block dealt round-robin (finer than a 64-key tile)
TIMEOUT = datetime.timedelta(seconds=120)


def on_gpu() -> bool:
    return torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)


def paged(keys: Sequence[torch.Tensor], device: torch.device) -> Tuple[torch.Tensor, torch.Tensor]:
    """A [pages, 64, 576] cache holding each sequence's keys in pages of its own, and its block table."""
    pages = [max((k.shape[0] + PAGE - 1) // PAGE, 1) for k in keys]
    kcache = torch.zeros(sum(pages), PAGE, HEAD_DIM, dtype=keys[0].dtype)
    block_table = torch.full((len(keys), max(pages)), -1, dtype=torch.int32)
    used = 0
    for b, k in enumerate(keys):
        kcache[used:used + pages[b]].view(-1, HEAD_DIM)[: k.shape[0]] = k
        block_table[b, : pages[b]] = torch.arange(used, used + pages[b], dtype=torch.int32)
        used += pages[b]
    return kcache.to(device), block_table.to(device)


def shard_positions(n: int, rank: int, world: int, block: int) -> torch.Tensor:
    """The whole-sequence positions of the keys shard `rank` holds, in order (as quirl.shard_keys counts them)."""
    p = torch.arange(n)
    if block == 0:
        chunk = (n + world - 1) // world
        return p[rank * chunk:(rank + 1) * chunk]
    return p[(p // block) % world == rank]


def attend(q, kcache, block_table, seqlens, **shard) -> Tuple[torch.Tensor, torch.Tensor]:
    schedule, num_splits = quirl.get_mla_metadata(seqlens, q.shape[1] * HEADS_Q, 1)
    return quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits, softmax_scale=SOFTMAX_SCALE,
                                     causal=True, **shard)


def step(rank: int, world: int, device: torch.device, new_tokens: int, block: int) -> List[str]:
    """One layer's attention over this rank's shard, gathered and merged; rank 0 compares with the whole cache."""
    g = torch.Generator().manual_seed(1234 + new_tokens)  # every rank draws the same whole batch
    keys = [torch.randn(n, HEAD_DIM, generator=g).to(torch.bfloat16) for n in SEQLENS]
    q = torch.randn(len(SEQLENS), new_tokens, HEADS_Q, HEAD_DIM, generator=g).to(torch.bfloat16).to(device)
    seqlens = torch.tensor(SEQLENS, dtype=torch.int32, device=device)

    # This rank's shard: its keys, paged on its own, with their positions in the whole sequences.
    local_seqlens, key_positions = quirl.shard_keys(seqlens, rank, world, block)
    kcache, block_table = paged([k[shard_positions(k.shape[0], rank, world, block)] for k in keys], device)
    out, lse = attend(q, kcache, block_table, local_seqlens, key_positions=key_positions, shard_block=block, num_shards=world)

    # Collectives take contiguous tensors; the decode call returns both so, for any number of new tokens.
    assert out.is_contiguous() and lse.is_contiguous(), f"out strides {out.stride()}, lse strides {lse.stride()}"
    outs = [torch.empty_like(out) for _ in range(world)]
    lses = [torch.empty_like(lse) for _ in range(world)]
    dist.all_gather(outs, out)
    dist.all_gather(lses, lse)
    merged_out, merged_lse = quirl.merge_attention_states(outs, lses)
    if rank != 0:
        return []

    whole_out, whole_lse = attend(q, *paged(keys, device), seqlens)
    # Both are rounded to bfloat16 (the merge from bfloat16 parts): a few units of 2^-8 relative apart.
    diff = (merged_out.float() - whole_out.float()).abs()
    out_err = (diff / (8e-3 + 8e-3 * whole_out.float().abs())).max().item()
    lse_err = (merged_lse - whole_lse).abs().max().item()
    layout = "contiguous" if block == 0 else f"interleaved by {block}"
    agrees = out_err <= 1.0 and lse_err <= 1e-4
    return [f"{world} shards, {layout}, {new_tokens} new token(s): out max error {diff.max().item():.2e} "
            f"({out_err:.2f} of the tolerance), lse {lse_err:.2e}: {'AGREES' if agrees else 'DIFFERS'}"]


def worker(rank: int, world: int, port: int, results) -> None:
    torch.set_num_threads(1)
    if on_gpu():
        torch.cuda.set_device(rank % torch.cuda.device_count())
        device, backend = torch.device("cuda", torch.cuda.current_device()), "nccl"
    else:
        quirl.use_emulator()
        device, backend = torch.device("cpu"), "gloo"
    dist.init_process_group(backend, init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world, timeout=TIMEOUT)
    try:
        lines = []
        for new_tokens in (1, 2):
            for block in (0, INTERLEAVE_BLOCK):
                lines += step(rank, world, device, new_tokens, block)
        if rank == 0:
            results.put(lines)
    finally:
        dist.destroy_process_group()


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--world-size", type=int, default=2, help="processes the cache is spread over")
    args = parser.parse_args()
    os.environ.setdefault("GLOO_SOCKET_IFNAME", "lo")  # loopback only
    ctx = mp.get_context("spawn")
    results = ctx.SimpleQueue()
    mp.start_processes(worker, args=(args.world_size, free_loopback_port(), results), nprocs=args.world_size, join=True,
                       start_method="spawn")
    lines = results.get()
    print("\n".join(lines))
    agrees = all(line.endswith("AGREES") for line in lines) and len(lines) == 4
    print(f"result: {'AGREES with' if agrees else 'DIFFERS from'} the whole-cache attention")
    return 0 if agrees else 1


if __name__ == "__main__":
    raise SystemExit(main())
