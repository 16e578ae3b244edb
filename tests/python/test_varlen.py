"""Packed queries (a different number of new tokens per sequence, one after
another) on the emulated device, against float64 attention of each sequence."""

import os
import subprocess
import sys

import pytest
import torch

import quirl
from paged_cache import Batch, make_batch, reference, tolerances

BF16, F16 = torch.bfloat16, torch.float16


def packed_batch(seqlens, qlens, heads_q, heads_kv, causal, dtype, seed):
    """A paged batch and its queries packed: q [total_q, heads_q, 576], cu_seqlens_q."""
    batch = make_batch(seqlens, heads_q, heads_kv, max(qlens), causal, dtype, seed=seed)
    q = torch.cat([batch.q[b, :n] for b, n in enumerate(qlens)])
    cu = torch.tensor([0] + torch.tensor(qlens).cumsum(0).tolist(), dtype=torch.int32)
    return batch, q, cu


def assert_packed_matches(out, lse, batch, q, cu):
    """Each sequence against float64 attention of its own tokens, as the last positions of its keys."""
    heads_q = q.shape[1]
    assert out.shape == (q.shape[0], heads_q, 512) and out.dtype == q.dtype
    assert lse.shape == (heads_q, q.shape[0]) and lse.dtype == torch.float32
    atol, rtol = tolerances(q.dtype)
    for b in range(len(cu) - 1):
        lo, hi = int(cu[b]), int(cu[b + 1])
        if hi == lo:
            continue
        one = Batch(q[None, lo:hi], batch.kcache, batch.block_table[b:b + 1], batch.seqlens[b:b + 1], batch.causal, batch.scale)
        ref_out, ref_lse = reference(one)
        torch.testing.assert_close(out[lo:hi].double(), ref_out[0], atol=atol, rtol=rtol, msg=lambda m: f"sequence {b}: {m}")
        got_lse = lse[:, lo:hi].double()
        assert torch.equal(torch.isinf(got_lse), torch.isinf(ref_lse[0])), f"sequence {b}: rows without keys"
        finite = ~torch.isinf(ref_lse[0])
        torch.testing.assert_close(got_lse[finite], ref_lse[0][finite], atol=1e-5, rtol=1e-6)


def run_packed(batch, q, cu, heads_q, heads_kv, **buffers):
    max_q = max(int((cu[1:] - cu[:-1]).max()), 1)  # a bound of at least 1, also for no tokens at all
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, max_q * heads_q // heads_kv, heads_kv, cu_seqlens_q=cu)
    return quirl.mha_fwd_kvcache_mla_varlen(q, batch.kcache, batch.block_table, batch.seqlens, cu, max_q, schedule, num_splits,
                                            softmax_scale=batch.scale, causal=batch.causal, **buffers)


# (name, key lengths, query lengths, heads_q, heads_kv, causal, dtype, multiprocessor count)
CASES = [
    ("lengths 0, 1, 2, 5 mixed, causal", [300, 64, 100, 700], [0, 1, 2, 5], 16, 1, True, BF16, 132),
    ("lengths 0, 1, 2, 5 mixed, not causal", [300, 64, 100, 700], [5, 2, 0, 1], 16, 1, False, F16, 132),
    ("split sequences", [3000, 500, 70, 1000], [5, 0, 2, 1], 16, 1, True, BF16, 8),
    ("128 heads: a sequence over ten query tiles", [400, 130, 20], [1, 5, 2], 128, 1, True, F16, 132),
    ("128 heads, split, one-token sequences", [2000, 900, 1], [1, 2, 1], 128, 1, True, BF16, 16),
    ("two key/value heads", [150, 64, 300], [2, 5, 0], 16, 2, True, BF16, 132),
    ("more tokens than keys", [3, 40, 0], [5, 2, 1], 4, 1, True, F16, 132),
    ("empty first and last sequences", [100, 200, 300], [0, 3, 0], 16, 1, True, BF16, 132),
    ("no tokens at all: empty results", [100, 50], [0, 0], 16, 1, True, BF16, 132),
]


@pytest.mark.parametrize("name, seqlens, qlens, heads_q, heads_kv, causal, dtype, sm_count", CASES, ids=[c[0] for c in CASES])
def test_packed_matches_float64_per_sequence(emu, name, seqlens, qlens, heads_q, heads_kv, causal, dtype, sm_count):
    quirl.use_emulator(multiprocessor_count=sm_count)
    batch, q, cu = packed_batch(seqlens, qlens, heads_q, heads_kv, causal, dtype, seed=len(name))
    out, lse = run_packed(batch, q, cu, heads_q, heads_kv)
    assert_packed_matches(out, lse, batch, q, cu)


@pytest.mark.parametrize("heads_kv", [1, 2], ids=["out and lse in place", "out staged"])
def test_caller_buffers_give_the_same_results(emu, heads_kv):
    """Into NaN-filled out and lse and a workspace of 0xFF bytes sized for (batch,
    max_seqlen_q): bit for bit the call's own results; with one key/value head the
    call allocates nothing."""
    from test_caller_buffers import _allocations

    quirl.use_emulator(multiprocessor_count=16)
    batch, q, cu = packed_batch([700, 64, 300, 9], [2, 0, 5, 1], 32, heads_kv, True, BF16, seed=3)
    own = run_packed(batch, q, cu, 32, heads_kv)
    out = torch.full((q.shape[0], 32, 512), float("nan"), dtype=BF16)
    lse = torch.full((32, q.shape[0]), float("nan"))
    workspace = torch.full((quirl.mla_workspace_size(4, 5, 32, heads_kv),), 0xFF, dtype=torch.uint8)
    got = run_packed(batch, q, cu, 32, heads_kv, out=out, lse=lse, workspace=workspace)
    assert got[0] is out and got[1] is lse
    assert torch.equal(out, own[0]) and torch.equal(lse, own[1])
    assert_packed_matches(out, lse, batch, q, cu)
    if heads_kv == 1:
        schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 5 * 32, 1, cu_seqlens_q=cu)
        assert _allocations(lambda: quirl.mha_fwd_kvcache_mla_varlen(
            q, batch.kcache, batch.block_table, batch.seqlens, cu, 5, schedule, num_splits, softmax_scale=batch.scale, causal=True,
            out=out, lse=lse, workspace=workspace)) == []


def test_captured_step_pattern_with_padding_rows(emu):
    """The engine pattern of a captured graph: one q of 8 token rows, max_seqlen_q
    a fixed bound above it (10), the same out, lse, workspace and schedule tensors
    every step, and only the lengths rewritten in place. Rows past
    cu_seqlens_q[-1] are padding: zero output and lse +inf, also where a step
    before wrote a real row (no stale memory or split scratch comes back)."""
    quirl.use_emulator(multiprocessor_count=8)
    heads, capacity, bound = 16, 8, 10
    full = make_batch([960, 768, 384], heads, 1, capacity, True, BF16, seed=21)  # pages for the longest keys of any step
    q = torch.randn(capacity, heads, 576).to(BF16)
    seqlens, cu = torch.zeros(3, dtype=torch.int32), torch.zeros(4, dtype=torch.int32)
    out = torch.full((capacity, heads, 512), float("nan"), dtype=BF16)
    lse = torch.full((heads, capacity), float("nan"))
    workspace = torch.empty(quirl.mla_workspace_size(3, bound, heads, 1), dtype=torch.uint8)
    schedule, num_splits = (t.clone() for t in quirl.get_mla_metadata(full.seqlens, bound * heads, 1, cu_seqlens_q=cu))
    for keys, qlens in [([900, 700, 300], [3, 1, 2]), ([901, 0, 310], [1, 0, 4]), ([902, 705, 311], [3, 3, 2]),
                        ([903, 706, 312], [0, 0, 1])]:
        seqlens.copy_(torch.tensor(keys, dtype=torch.int32))
        cu.copy_(torch.tensor([0] + torch.tensor(qlens).cumsum(0).tolist(), dtype=torch.int32))
        for persistent, made in zip((schedule, num_splits), quirl.get_mla_metadata(seqlens, bound * heads, 1, cu_seqlens_q=cu)):
            persistent.copy_(made)
        got = quirl.mha_fwd_kvcache_mla_varlen(q, full.kcache, full.block_table, seqlens, cu, bound, schedule, num_splits,
                                               softmax_scale=full.scale, causal=True, out=out, lse=lse, workspace=workspace)
        assert got[0] is out and got[1] is lse
        used = int(cu[-1])
        step = Batch(full.q, full.kcache, full.block_table, seqlens.clone(), True, full.scale)
        assert_packed_matches(out[:used], lse[:, :used], step, q[:used], cu)
        assert (out[used:] == 0).all() and torch.isinf(lse[:, used:]).all() and (lse[:, used:] > 0).all(), f"padding of {qlens}"


def test_schedule_gives_sequences_without_tokens_no_work(emu):
    """Their keys cost nothing: the schedule is the one of key length 0 for them."""
    quirl.use_emulator(multiprocessor_count=8)
    seqlens = torch.tensor([3000, 2000, 100, 4000], dtype=torch.int32)
    cu = torch.tensor([0, 2, 2, 3, 3], dtype=torch.int32)  # sequences 1 and 3 have no tokens
    packed = quirl.get_mla_metadata(seqlens, 2 * 16, 1, cu_seqlens_q=cu)
    as_empty = quirl.get_mla_metadata(torch.tensor([3000, 0, 100, 0], dtype=torch.int32), 2 * 16, 1)
    assert torch.equal(packed[0][:, :5], as_empty[0][:, :5]) and torch.equal(packed[1], as_empty[1])  # words 5..7 are reserved


def test_torch_compile_traces_the_packed_operators(emu):
    """The fakes give the real outputs' shapes and strides, so a traced step runs and agrees."""
    batch, q, cu = packed_batch([300, 100], [3, 1], 16, 1, True, F16, seed=12)
    compiled = torch.compile(lambda q, cu: run_packed(batch, q, cu, 16, 1), fullgraph=False, backend="aot_eager")
    out, lse = compiled(q, cu)
    real = run_packed(batch, q, cu, 16, 1)
    assert out.stride() == real[0].stride() and lse.stride() == real[1].stride()
    assert_packed_matches(out, lse, batch, q, cu)


def test_fake_outputs_have_the_real_strides(emu):
    from torch._subclasses.fake_tensor import FakeTensorMode

    batch, q, cu = packed_batch([300, 100], [3, 1], 16, 1, True, BF16, seed=1)
    schedule, num_splits = emu.mla_schedule_varlen(batch.seqlens, cu, 48, 1)
    args = (batch.kcache, batch.block_table, batch.seqlens, cu, 3, schedule, num_splits, batch.scale, True)
    real = emu.mla_decode_varlen(q, *args)
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        fake = emu.mla_decode_varlen(mode.from_tensor(q), *(mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args))
    for f, r in zip(fake, real):
        assert f.shape == r.shape and f.stride() == r.stride() and f.dtype == r.dtype


REFUSALS = [
    ("q of 4 dimensions", dict(q=lambda q: q[None]), r"^q must have 3 dimensions \(total_q"),
    ("cu_seqlens_q of int64", dict(cu=lambda c: c.long()), "cu_seqlens_q must have dtype int32"),
    ("cu_seqlens_q of one entry", dict(cu=lambda c: c[:1]), r"cu_seqlens_q must have shape \(batch_size \+ 1\)"),
    ("cu_seqlens_q for another batch", dict(cu=lambda c: c[:-1]), r"block_table must have shape|seqlens_k must have shape"),
    ("max_seqlen_q of 0 with tokens", dict(max_q=lambda m: 0), "max_seqlen_q must bound the tokens of every sequence"),
    ("max_seqlen_q of 2^31", dict(max_q=lambda m: 2**31), "max_seqlen_q is 2147483648, but must be at most 2147483647"),
    ("cu_seqlens_q strided", dict(cu=lambda c: torch.stack([c, c], 1)[:, 0]), r"^cu_seqlens_q must be contiguous, but it has strides \[2\]"),
    ("out of the uniform shape", dict(out=lambda o: o[None]), "out must have shape"),
    ("lse of [total_q, heads]", dict(lse=lambda l: l.t().contiguous()), "lse must have shape"),
]


@pytest.mark.parametrize("what, change, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_bad_packed_inputs_are_refused(emu, refusals_change_nothing, what, change, message):
    batch, q, cu = packed_batch([100, 30, 50], [2, 0, 1], 16, 1, True, BF16, seed=1)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 32, 1)
    given = {"q": q, "cu": cu, "max_q": 2, "out": torch.empty(3, 16, 512, dtype=BF16), "lse": torch.empty(16, 3)}
    for key, make in change.items():
        given[key] = make(given[key])
    with pytest.raises(RuntimeError, match=message):
        quirl.mha_fwd_kvcache_mla_varlen(given["q"], batch.kcache, batch.block_table, batch.seqlens, given["cu"], given["max_q"],
                                         schedule, num_splits, softmax_scale=batch.scale, causal=True, out=given["out"],
                                         lse=given["lse"])


BAD_OFFSETS_SCRIPT = """
import sys, torch, quirl
from paged_cache import make_batch
quirl.use_emulator()
batch = make_batch([100, 30], 16, 1, 1, True, torch.bfloat16, seed=4)
q = torch.randn(4, 16, 576).to(torch.bfloat16)
cu = torch.tensor(eval(sys.argv[1]), dtype=torch.int32)
schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 2 * 16, 1)
try:
    quirl.mha_fwd_kvcache_mla_varlen(q, batch.kcache, batch.block_table, batch.seqlens, cu, 2, schedule, num_splits,
                                     softmax_scale=batch.scale, causal=True)
    print("not reached")
except RuntimeError as e:
    print("RAISED", e, flush=True)
"""


# (cu_seqlens_q over 4 tokens with max_seqlen_q 2, each breaking one rule, and the rule's message)
BAD_OFFSETS = [
    ("[1, 2, 4]", "cu_seqlens_q: cu_seqlens_q[0] is not 0"),
    ("[0, 2, 1]", "cu_seqlens_q: an entry is negative or below the one before it"),
    ("[0, 2, 5]", "cu_seqlens_q: an entry exceeds total_q"),
    ("[0, 3, 4]", "cu_seqlens_q: a sequence has more than max_seqlen_q tokens"),
]


@pytest.mark.parametrize("cu, message", BAD_OFFSETS, ids=[c[0] for c in BAD_OFFSETS])
def test_offsets_only_the_device_reads_stop_the_kernel(cu, message):
    """cu_seqlens_q is read on the device only: offsets that do not start at 0
    (rows before them would be returned unwritten), decrease, pass q or give a
    sequence more than max_seqlen_q tokens (its rows would pass the split
    scratch) stop the kernel with a device assertion that names cu_seqlens_q and
    the rule, before any access outside a tensor."""
    result = subprocess.run([sys.executable, "-c", BAD_OFFSETS_SCRIPT, cu], capture_output=True, text=True,
                            timeout=300, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert result.returncode == 0, result.stdout + result.stderr
    assert message in result.stdout, result.stdout + result.stderr
    assert "RAISED CUDA error (" in result.stdout and "unspecified launch failure" in result.stdout, result.stdout
    assert "outside every live allocation" not in result.stderr and "not reached" not in result.stdout
