"""One decoding step of Multi-head Latent Attention over a paged KV cache.

Runs on a Hopper GPU when one is present, on the CPU emulator otherwise, and
checks the result against plain attention computed in float64.
"""

from __future__ import annotations

import math
import time

import torch

import quirl

PAGE = 64
# Absorbed MLA keeps the scale of the model's query-key head before absorption
# (here 128 + 64 channels), not of the 576-channel latent rows.
SOFTMAX_SCALE = (128 + 64) ** -0.5


def reference(q, kcache, block_table, seqlens, scale, causal):
    """Softmax attention in float64 over each sequence's gathered pages."""
    b, s, heads_q, _ = q.shape
    heads_kv = kcache.shape[2]
    out = torch.zeros(b, s, heads_q, 512, dtype=torch.float64)
    lse = torch.full((b, heads_q, s), math.inf, dtype=torch.float64)
    for i in range(b):
        n = int(seqlens[i])
        pages = block_table[i, : (n + PAGE - 1) // PAGE].tolist()
        if n == 0:
            continue
        keys = torch.cat([kcache[p] for p in pages])[:n].double()
        # The query heads of one key head at once: a few large products instead
        # of many small ones, each of which would start PyTorch's thread pool.
        group = heads_q // heads_kv
        for g in range(heads_kv):
            k = keys[:, g]
            heads = slice(g * group, (g + 1) * group)
            scores = q[i, :, heads].double() @ k.T * scale  # (s, group, n)
            if causal:
                visible = torch.arange(n)[None, :] <= n - s + torch.arange(s)[:, None]
                scores = scores.masked_fill(~visible[:, None, :], -math.inf)
            lse[i, heads] = torch.logsumexp(scores, -1).T
            out[i, :, heads] = torch.softmax(scores, -1) @ k[:, :512]
    return out, lse


def main() -> None:
    on_gpu = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if not on_gpu:
        quirl.use_emulator()
    device = "cuda" if on_gpu else "cpu"
    print(f"quirl: one MLA decoding step on {'the GPU' if on_gpu else 'the CPU emulator (no Hopper GPU here)'}")

    # A batch as an inference engine holds it: sequences of different lengths,
    # pages scattered over the cache, a padded entry with no keys.
    torch.manual_seed(0)
    cache_seqlens = torch.tensor([3000, 129, 0, 777], dtype=torch.int32)
    heads_q, heads_kv, seqlen_q, dtype = 128, 1, 2, torch.bfloat16
    pages = [(int(n) + PAGE - 1) // PAGE for n in cache_seqlens]
    num_pages = sum(pages) + 4
    kcache = torch.randn(num_pages, PAGE, heads_kv, 576).to(dtype)
    block_table = torch.full((len(pages), max(pages)), -1, dtype=torch.int32)
    order = torch.randperm(num_pages)
    used = 0
    for b, n in enumerate(pages):
        block_table[b, :n] = order[used:used + n].to(torch.int32)
        used += n
    q = torch.randn(len(pages), seqlen_q, heads_q, 576).to(dtype)

    args = [t.to(device) for t in (q, kcache, block_table, cache_seqlens)]
    start = time.time()
    schedule, num_splits = quirl.get_mla_metadata(args[3], seqlen_q * heads_q // heads_kv, heads_kv)
    out, lse = quirl.mha_fwd_kvcache_mla(*args, schedule, num_splits, softmax_scale=SOFTMAX_SCALE, causal=True)
    if on_gpu:
        torch.cuda.synchronize()
    elapsed = time.time() - start

    print(f"batch of {len(pages)} sequences, key lengths {cache_seqlens.tolist()}, {seqlen_q} new tokens, "
          f"{heads_q} query heads over {heads_kv} key/value head, {dtype}")
    print(f"schedule: {schedule.shape[0]} SM parts; splits per sequence {torch.diff(num_splits.cpu()).tolist()}")
    print(f"out {tuple(out.shape)} {out.dtype}, softmax_lse {tuple(lse.shape)} {lse.dtype}, in {elapsed:.2f} s")

    ref_out, ref_lse = reference(q, kcache, block_table, cache_seqlens, SOFTMAX_SCALE, causal=True)
    out_err = (out.cpu().double() - ref_out).abs().max().item()
    finite = ~torch.isinf(ref_lse)
    lse_err = (lse.cpu().double()[finite] - ref_lse[finite]).abs().max().item()
    empty_ok = bool(torch.isinf(lse.cpu()[2]).all() and (out.cpu()[2] == 0).all())
    ok = out_err < 1e-2 and lse_err < 1e-4 and empty_ok
    print(f"against float64 attention: max |out - ref| = {out_err:.2e} (bf16 rounding), "
          f"max |lse - ref| = {lse_err:.2e}, empty sequence gives +inf and zeros: {empty_ok}")
    print("result: " + ("AGREES with the reference" if ok else "DIFFERS from the reference"))
    if not ok:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
