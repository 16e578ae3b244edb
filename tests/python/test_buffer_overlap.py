"""Caller buffers that share bytes with each other or with the call's inputs are
refused before anything is written, by every operator that takes them (dense,
packed, sparse, merge); views of one storage that do not share a byte are
accepted and give the right result."""

from dataclasses import dataclass
from typing import Callable, Dict, Optional, Tuple

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch
from sparse_cache import SparseBatch, assert_sparse_matches, make_sparse_batch

BF16 = torch.bfloat16


@dataclass
class Operator:
    """One operator's call over named tensors: `make` builds them (inputs and
    caller buffers), `inputs` names those it reads, `call` runs it on them and
    `verify` checks a result of it."""

    make: Callable[[], Tuple[object, Dict[str, torch.Tensor]]]
    inputs: Tuple[str, ...]
    call: Callable[[object, Dict[str, torch.Tensor]], None]
    verify: Callable[[object, Dict[str, torch.Tensor]], None]


def dense_tensors():
    """Inputs and caller buffers of one call: 2 sequences, 2 positions, 32 query
    heads over 1 key/value head (so the lse is staged in the workspace)."""
    quirl.use_emulator(multiprocessor_count=8)
    batch = make_batch([200, 70], 32, 1, 2, True, BF16, seed=9)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 64, 1)
    return batch, dict(
        q=batch.q, kcache=batch.kcache.squeeze(2), block_table=batch.block_table, seqlens=batch.seqlens, schedule=schedule,
        num_splits=num_splits, out=torch.empty(2, 2, 32, 512, dtype=BF16), lse=torch.empty(2, 32, 2),
        workspace=torch.empty(quirl.mla_workspace_size(2, 2, 32, 1), dtype=torch.uint8))


def packed_tensors():
    """Two sequences of 2 and 1 new tokens, packed, 16 query heads."""
    from test_varlen import packed_batch

    quirl.use_emulator(multiprocessor_count=8)
    batch, q, cu = packed_batch([200, 70], [2, 1], 16, 1, True, BF16, seed=5)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 2 * 16, 1, cu_seqlens_q=cu)
    return (batch, q, cu), dict(
        q=q, kcache=batch.kcache.squeeze(2), block_table=batch.block_table, seqlens=batch.seqlens, cu_seqlens_q=cu, schedule=schedule,
        num_splits=num_splits, out=torch.empty(3, 16, 512, dtype=BF16), lse=torch.empty(16, 3),
        workspace=torch.empty(quirl.mla_workspace_size(2, 2, 16, 1), dtype=torch.uint8))


def sparse_tensors():
    """Two sequences of 2 positions, 16 heads, top-65 with a length per sequence and a given schedule."""
    quirl.use_emulator(multiprocessor_count=8)
    b = make_sparse_batch(2, 2, 16, 65, 64, seed=3, topk_length=torch.tensor([65, 30], dtype=torch.int32))
    schedule, num_splits = quirl.get_mla_sparse_metadata(b.indices, 16, b.topk_length)
    return b, dict(q=b.q, kcache=b.kcache, indices=b.indices, topk_length=b.topk_length, schedule=schedule, num_splits=num_splits,
                   out=torch.empty(2, 2, 16, 512, dtype=BF16), lse=torch.empty(2, 16, 2),
                   workspace=torch.empty(quirl.mla_sparse_workspace_size(2, 2, 16), dtype=torch.uint8))


def merge_tensors():
    """Two parts of [2, 2, 4] rows of 512 channels."""
    from test_merge_states import make_parts

    outs, lses = make_parts((2, 2, 4), 512, 2, BF16, [], seed=6)
    expected = quirl.merge_attention_states(outs, lses)
    return expected, dict(outs0=outs[0], outs1=outs[1], lses0=lses[0], lses1=lses[1], out=torch.empty_like(outs[0]),
                          lse=torch.empty_like(lses[0]))


def merged_exactly(expected, t):
    assert torch.equal(t["out"], expected[0]) and torch.equal(t["lse"], expected[1])


OPERATORS = {
    "dense": Operator(
        dense_tensors, ("q", "kcache", "block_table", "seqlens", "schedule", "num_splits"),
        lambda batch, t: quirl.mha_fwd_kvcache_mla(t["q"], t["kcache"], t["block_table"], t["seqlens"], t["schedule"], t["num_splits"],
                                                   softmax_scale=batch.scale, causal=True, out=t["out"], lse=t["lse"],
                                                   workspace=t["workspace"]),
        lambda batch, t: assert_matches(t["out"], t["lse"], batch)),
    "packed": Operator(
        packed_tensors, ("q", "kcache", "block_table", "seqlens", "cu_seqlens_q", "schedule", "num_splits"),
        lambda made, t: quirl.mha_fwd_kvcache_mla_varlen(t["q"], t["kcache"], t["block_table"], t["seqlens"], t["cu_seqlens_q"], 2,
                                                         t["schedule"], t["num_splits"], softmax_scale=made[0].scale, causal=True,
                                                         out=t["out"], lse=t["lse"], workspace=t["workspace"]),
        lambda made, t: __import__("test_varlen").assert_packed_matches(t["out"], t["lse"], made[0], t["q"], t["cu_seqlens_q"])),
    "sparse": Operator(
        sparse_tensors, ("q", "kcache", "indices", "topk_length", "schedule", "num_splits"),
        lambda b, t: quirl.mla_decode_sparse(t["q"], t["kcache"], t["indices"], b.scale, schedule=t["schedule"],
                                             num_splits=t["num_splits"], topk_length=t["topk_length"], out=t["out"], lse=t["lse"],
                                             workspace=t["workspace"]),
        lambda b, t: assert_sparse_matches(t["out"], t["lse"], SparseBatch(t["q"], t["kcache"], t["indices"], t["topk_length"],
                                                                           b.scale))),
    "merge": Operator(
        merge_tensors, ("outs0", "outs1", "lses0", "lses1"),
        lambda _, t: quirl.merge_attention_states([t["outs0"], t["outs1"]], [t["lses0"], t["lses1"]], out=t["out"], lse=t["lse"]),
        merged_exactly),
}


def in_one_arena(tensors: Dict[str, torch.Tensor], offsets: Dict[str, int], q_row_gap: int, inputs: Tuple[str, ...]):
    """The tensors named in `offsets` moved to those byte offsets of one uint8
    storage (`inputs` copied last, so their values survive any overlap); with a
    `q_row_gap`, q's two sequences lie that many bytes apart. Returns the arena."""
    nbytes = {k: t.numel() * t.element_size() for k, t in tensors.items()}
    q_span = nbytes.get("q", 0) + q_row_gap
    arena = torch.zeros(max(off + (q_span if k == "q" else nbytes[k]) for k, off in offsets.items()), dtype=torch.uint8)
    for name in sorted(offsets, key=lambda k: k in inputs):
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

# (operator, what, byte offsets in one storage from the byte counts n, gap between q's sequences, refusal message or None)
CASES = [
    ("dense", "lse inside out's bytes", lambda n: dict(out=0, lse=1024), 0,
     "^lse overlaps out in memory; out, lse and workspace must not"),
    ("dense", "workspace over the end of out", lambda n: dict(out=0, workspace=n["out"] - 256), 0, "^workspace overlaps out in memory"),
    ("dense", "out over the tail of q", lambda n: dict(q=0, out=n["q"] - 16), 0, "^out overlaps q in memory"),
    ("dense", "out inside the cache", lambda n: dict(kcache=0, out=4096), 0, "^out overlaps kcache in memory"),
    ("dense", "lse's last element is seqlens_k's first", lambda n: dict(lse=0, seqlens=n["lse"] - 4), 0,
     "^lse overlaps seqlens_k in memory"),
    ("dense", "workspace over the block table", lambda n: dict(block_table=0, workspace=0), 0,
     "^workspace overlaps block_table in memory"),
    ("dense", "out over the schedule", lambda n: dict(out=0, schedule=n["out"] - 32), 0,
     "^out overlaps tile_scheduler_metadata in memory"),
    ("dense", "lse over num_splits", lambda n: dict(num_splits=0, lse=0), 0, "^lse overlaps num_splits in memory"),
    ("dense", "out 16 bytes into q's second sequence, past the gap", lambda n: dict(q=0, out=n["q"] // 2 + 16), OUT,
     "^out overlaps q in memory"),
    ("dense", "every tensor back to back", back_to_back, 0, None),
    ("dense", "out in the gap between q's sequences", lambda n: dict(q=0, out=n["q"] // 2), OUT, None),
    ("packed", "lse over cu_seqlens_q", lambda n: dict(cu_seqlens_q=0, lse=0), 0, "^lse overlaps cu_seqlens_q in memory"),
    ("packed", "every tensor back to back", back_to_back, 0, None),
    # The key counts go to the front of the workspace: refused before they are written.
    ("sparse", "workspace over q", lambda n: dict(q=0, workspace=0), 0, "^workspace overlaps q in memory"),
    ("sparse", "workspace over indices", lambda n: dict(indices=0, workspace=16), 0, "^workspace overlaps indices in memory"),
    ("sparse", "out over topk_length", lambda n: dict(topk_length=0, out=0), 0, "^out overlaps topk_length in memory"),
    ("sparse", "every tensor back to back", back_to_back, 0, None),
    ("merge", "lse one element into lses[1]", lambda n: dict(lses1=0, lse=4), 0, r"^lse overlaps lses\[1\] in memory"),
    ("merge", "lse over lses[1] exactly: a merge in place", lambda n: dict(lses1=0, lse=0), 0, None),
    ("merge", "every tensor back to back", back_to_back, 0, None),
]


@pytest.mark.parametrize("operator, what, offsets, q_row_gap, message", CASES, ids=[f"{c[0]}: {c[1]}" for c in CASES])
def test_overlapping_buffers_are_refused_before_any_write(emu, refusals_change_nothing, operator: str, what: str, offsets: Callable,
                                                          q_row_gap: int, message: Optional[str]):
    op = OPERATORS[operator]
    made, t = op.make()
    nbytes = {k: v.numel() * v.element_size() for k, v in t.items()}
    if operator == "dense":
        assert (nbytes["q"], nbytes["out"], nbytes["lse"], nbytes["kcache"]) == (Q, OUT, LSE, KCACHE)
    arena = in_one_arena(t, offsets(nbytes), q_row_gap, op.inputs)
    before = arena.clone()
    if message is None:
        op.call(made, t)
        op.verify(made, t)
    else:
        with pytest.raises(RuntimeError, match=message):
            op.call(made, t)
        assert torch.equal(arena, before)
