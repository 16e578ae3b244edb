"""Caller buffers that share bytes with each other or with the call's inputs are
refused before anything is written; views of one storage that do not share a
byte are accepted and give the right result."""

from typing import Callable, Dict, Optional

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch

BF16 = torch.bfloat16
INPUTS = ("q", "kcache", "block_table", "seqlens", "schedule", "num_splits")


def call_tensors():
    """Inputs and caller buffers of one call: 2 sequences, 2 positions, 32 query
    heads over 1 key/value head (so the lse is staged in the workspace)."""
    quirl.use_emulator(multiprocessor_count=8)
    batch = make_batch([200, 70], 32, 1, 2, True, BF16, seed=9)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 64, 1)
    return batch, dict(
        q=batch.q, kcache=batch.kcache.squeeze(2), block_table=batch.block_table, seqlens=batch.seqlens, schedule=schedule,
        num_splits=num_splits, out=torch.empty(2, 2, 32, 512, dtype=BF16), lse=torch.empty(2, 32, 2),
        workspace=torch.empty(quirl.mla_workspace_size(2, 2, 32, 1), dtype=torch.uint8))


def in_one_arena(tensors: Dict[str, torch.Tensor], offsets: Dict[str, int], q_row_gap: int):
    """The tensors named in `offsets` moved to those byte offsets of one uint8
    storage (inputs copied last, so their values survive any overlap); with a
    `q_row_gap`, q's two sequences lie that many bytes apart. Returns the arena."""
    nbytes = {k: t.numel() * t.element_size() for k, t in tensors.items()}
    q_span = nbytes["q"] + q_row_gap
    arena = torch.zeros(max(off + (q_span if k == "q" else nbytes[k]) for k, off in offsets.items()), dtype=torch.uint8)
    for name in sorted(offsets, key=lambda k: k in INPUTS):
        t, off = tensors[name], offsets[name]
        if name == "q" and q_row_gap:
            row = t[0].numel()
            moved = torch.as_strided(arena[off:].view(t.dtype), t.shape, (row + q_row_gap // t.element_size(),) + t.stride()[1:])
        else:
            moved = arena[off:off + nbytes[name]].view(t.dtype).view(t.shape)
        moved.copy_(t)
        tensors[name] = moved
    return arena


Q, OUT, LSE, KCACHE = 147456, 131072, 512, 663552  # bytes of the call's tensors


def back_to_back(n: Dict[str, int]) -> Dict[str, int]:
    """Every tensor right after the one before, on the next 16-byte boundary."""
    offsets, end = {}, 0
    for name, size in n.items():
        offsets[name] = (end + 15) // 16 * 16
        end = offsets[name] + size
    return offsets

# (what, byte offsets in one storage from the byte counts n, gap between q's sequences, refusal message or None)
CASES = [
    ("lse inside out's bytes", lambda n: dict(out=0, lse=1024), 0, "^lse overlaps out in memory; out, lse and workspace must not"),
    ("workspace over the end of out", lambda n: dict(out=0, workspace=n["out"] - 256), 0, "^workspace overlaps out in memory"),
    ("out over the tail of q", lambda n: dict(q=0, out=n["q"] - 16), 0, "^out overlaps q in memory"),
    ("out inside the cache", lambda n: dict(kcache=0, out=4096), 0, "^out overlaps kcache in memory"),
    ("lse's last element is seqlens_k's first", lambda n: dict(lse=0, seqlens=n["lse"] - 4), 0, "^lse overlaps seqlens_k in memory"),
    ("workspace over the block table", lambda n: dict(block_table=0, workspace=0), 0, "^workspace overlaps block_table in memory"),
    ("out over the schedule", lambda n: dict(out=0, schedule=n["out"] - 32), 0, "^out overlaps tile_scheduler_metadata in memory"),
    ("lse over num_splits", lambda n: dict(num_splits=0, lse=0), 0, "^lse overlaps num_splits in memory"),
    ("out 16 bytes into q's second sequence, past the gap", lambda n: dict(q=0, out=n["q"] // 2 + 16), OUT,
     "^out overlaps q in memory"),
    ("every tensor back to back", back_to_back, 0, None),
    ("out in the gap between q's sequences", lambda n: dict(q=0, out=n["q"] // 2), OUT, None),
]


@pytest.mark.parametrize("what, offsets, q_row_gap, message", CASES, ids=[c[0] for c in CASES])
def test_overlapping_buffers_are_refused_before_any_write(emu, what: str, offsets: Callable, q_row_gap: int,
                                                          message: Optional[str]):
    batch, t = call_tensors()
    nbytes = {k: v.numel() * v.element_size() for k, v in t.items()}
    assert (nbytes["q"], nbytes["out"], nbytes["lse"], nbytes["kcache"]) == (Q, OUT, LSE, KCACHE)
    arena = in_one_arena(t, offsets(nbytes), q_row_gap)
    before = arena.clone()

    def step():
        return quirl.mha_fwd_kvcache_mla(t["q"], t["kcache"], t["block_table"], t["seqlens"], t["schedule"], t["num_splits"],
                                         softmax_scale=batch.scale, causal=True, out=t["out"], lse=t["lse"],
                                         workspace=t["workspace"])

    if message is None:
        step()
        assert_matches(t["out"], t["lse"], batch)
    else:
        with pytest.raises(RuntimeError, match=message):
            step()
        assert torch.equal(arena, before)
