"""One sparse decoding step: each new query token attends only to the cached
tokens an indexer selected for it (its top-k slots of the paged cache).

Runs on a Hopper GPU when one is present, on the CPU emulator otherwise, and
checks the result against plain attention in float64 over exactly the selected
tokens, for a bfloat16 cache and its float8 copy with a per-tensor scale.
"""

from __future__ import annotations

import math
import time

import torch

import quirl

PAGE = 64
TOPK = 512  # 2048 is typical for a long context; smaller keeps the emulator quick
SOFTMAX_SCALE = (128 + 64) ** -0.5  # the query-key head of the model before absorption


def reference(q, rows, indices, lengths, scale):
    """Softmax attention in float64 over each token's counted slots that are not -1."""
    b, s, heads, _ = q.shape
    out = torch.zeros(b, s, heads, 512, dtype=torch.float64)
    lse = torch.full((b, heads, s), math.inf, dtype=torch.float64)
    for i in range(b):
        for t in range(s):
            chosen = indices[i, t, : int(lengths[i, t])].long()
            chosen = chosen[chosen >= 0]
            if chosen.numel() == 0:
                continue
            keys = rows[chosen].double()
            scores = q[i, t].double() @ keys.T * scale
            lse[i, :, t] = torch.logsumexp(scores, -1)
            out[i, t] = torch.softmax(scores, -1) @ keys[:, :512]
    return out, lse


def main() -> None:
    on_gpu = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if not on_gpu:
        quirl.use_emulator()
    device = "cuda" if on_gpu else "cpu"
    print(f"quirl: one sparse MLA decoding step on {'the GPU' if on_gpu else 'the CPU emulator (no Hopper GPU here)'}")

    # Three sequences, two new tokens each, 64 query heads on one latent head.
    # The indexer's picks: any slots of the cache, -1 where a row has fewer
    # candidates; the third sequence's tokens select fewer than TOPK.
    torch.manual_seed(0)
    batch, seqlen_q, heads, dtype = 3, 2, 64, torch.bfloat16
    num_pages = 40
    kcache = torch.randn(num_pages, PAGE, 576).to(dtype)
    indices = torch.stack([torch.randperm(num_pages * PAGE)[:TOPK] for _ in range(batch * seqlen_q)]).view(batch, seqlen_q, TOPK)
    indices[torch.rand(indices.shape) < 0.1] = -1
    indices = indices.to(torch.int32)
    topk_length = torch.tensor([[TOPK, TOPK], [TOPK, 300], [17, 0]], dtype=torch.int32)  # the last token selects nothing
    q = torch.randn(batch, seqlen_q, heads, 576).to(dtype)
    kcache8, kv_scale = quirl.quantize_kv_cache_fp8(kcache)

    q_d, kcache_d, kcache8_d, kv_scale_d, indices_d, lengths_d = (t.to(device) for t in (q, kcache, kcache8, kv_scale, indices,
                                                                                          topk_length))
    start = time.time()
    # Once per step: the schedule depends on the shape of indices and topk_length, not on the slots.
    schedule, num_splits = quirl.get_mla_sparse_metadata(indices_d, heads, lengths_d)
    # Per layer (here: the same layer over the 16-bit cache and its float8 copy).
    results = {
        "bfloat16 cache": quirl.mla_decode_sparse(q_d, kcache_d, indices_d, schedule, num_splits, softmax_scale=SOFTMAX_SCALE,
                                                  topk_length=lengths_d),
        "float8 cache": quirl.mla_decode_sparse(q_d, kcache8_d, indices_d, schedule, num_splits, softmax_scale=SOFTMAX_SCALE,
                                                topk_length=lengths_d, kv_scale=kv_scale_d),
    }
    if on_gpu:
        torch.cuda.synchronize()
    elapsed = time.time() - start
    print(f"{batch} sequences x {seqlen_q} new tokens, {heads} query heads, top-{TOPK} slots of {num_pages} pages of {PAGE}, "
          f"{dtype}; topk_length {topk_length.tolist()}")
    print(f"schedule: {schedule.shape[0]} SM parts, {batch * seqlen_q} entries; two calls in {elapsed:.2f} s")

    ok = True
    for name, (out, lse) in results.items():
        rows = (kcache8.float() * kv_scale if name == "float8 cache" else kcache).reshape(-1, 576)
        ref_out, ref_lse = reference(q, rows, indices, topk_length, SOFTMAX_SCALE)
        out_err = (out.cpu().double() - ref_out).abs().max().item()
        finite = ~torch.isinf(ref_lse)
        lse_err = (lse.cpu().double()[finite] - ref_lse[finite]).abs().max().item()
        empty_ok = bool(torch.isinf(lse.cpu()[2, :, 1]).all() and (out.cpu()[2, 1] == 0).all())
        good = out_err < 1e-2 and lse_err < 1e-4 and empty_ok
        ok = ok and good
        print(f"{name}: out {tuple(out.shape)} {out.dtype}, lse {tuple(lse.shape)}; against float64 attention over the "
              f"selected tokens: max |out - ref| = {out_err:.2e}, max |lse - ref| = {lse_err:.2e}, "
              f"empty key set gives +inf and zeros: {empty_ok}")
    print("result: " + ("AGREES with the reference" if ok else "DIFFERS from the reference"))
    if not ok:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
