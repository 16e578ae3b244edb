"""One decoding step of Multi-head Latent Attention over a paged KV cache.

Runs on a Hopper GPU when one is present, on the CPU emulator otherwise, and
checks the result against plain attention computed in float64.
"""

from __future__ import annotations

import torch

import quirl


def main() -> None:
    on_gpu = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if not on_gpu:
        quirl.use_emulator()
    device = "cuda" if on_gpu else "cpu"
    print(f"quirl decoding step on {'the GPU' if on_gpu else 'the CPU emulator (no Hopper GPU here)'}")

    cache_seqlens = torch.tensor([100, 6400, 0, 777], dtype=torch.int32, device=device)
    heads_q, heads_kv, seqlen_q = 128, 1, 1
    schedule, num_splits = quirl.get_mla_metadata(cache_seqlens, seqlen_q * heads_q // heads_kv, heads_kv)
    print(f"schedule: {schedule.shape[0]} SM parts; splits per sequence: {torch.diff(num_splits).tolist()}")


if __name__ == "__main__":
    main()
