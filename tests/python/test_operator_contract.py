"""The library's own operators against PyTorch's operator contract
(torch.library.opcheck: schema, autograd registration, fake kernel, AOT dispatch)
on small emulator inputs, and their fake kernels under inductor.

A new operator is one row of CASES."""

from typing import Callable, Dict, NamedTuple, Tuple

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch
from sparse_cache import make_sparse_batch

OPCHECK_TESTS = ("test_schema", "test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic")
# Its schema check compares the arguments before and after the call with arithmetic
# PyTorch's CPU kernels lack for float8 ("mul_cpu_reduced_float" not implemented).
FLOAT8_CLONES = "PyTorch's schema check cannot compare float8_e4m3fn arguments on the CPU"


class Case(NamedTuple):
    operator: str
    args: Callable[[], Tuple]
    cannot_run: Dict[str, str] = {}  # opcheck test -> why PyTorch cannot run it on these inputs


def schedule_args(seqlens, seqlen_q, heads_q, heads_kv):
    return seqlens, seqlen_q * heads_q // heads_kv, heads_kv


def with_schedule_out(make_args, schedule):
    """A schedule operator's arguments followed by caller tensors of its results' shapes (its _out form)."""
    def make():
        args = make_args()
        return args + tuple(torch.empty_like(t) for t in schedule(*args))
    return make


def decode_args(seqlens=(300, 70), heads_q=16, heads_kv=1, seqlen_q=2, fp8=False, scale_by_value=False, three_d=False):
    """mla_decode's arguments: q, kcache, block_table, seqlens_k, schedule, num_splits, softmax_scale, causal, kv_scale,
    kv_scale_value."""
    def make():
        batch = make_batch(list(seqlens), heads_q, heads_kv, seqlen_q, causal=seqlen_q > 1, seed=sum(seqlens))
        kcache, kv_scale, kv_scale_value = batch.kcache, None, None
        if fp8:
            kcache, kv_scale = quirl.quantize_kv_cache_fp8(kcache)
            if scale_by_value:
                kv_scale, kv_scale_value = None, float(kv_scale)
        if three_d:
            kcache = kcache[:, :, 0]
        schedule, num_splits = quirl.get_mla_metadata(*schedule_args(batch.seqlens, seqlen_q, heads_q, heads_kv))
        return (batch.q, kcache, batch.block_table, batch.seqlens, schedule, num_splits, batch.scale, batch.causal, kv_scale,
                kv_scale_value)
    return make


def decode_out_args(workspace=True, **decode):
    def make():
        q, kcache, block_table, seqlens, schedule, num_splits, scale, causal, kv_scale, kv_scale_value = decode_args(**decode)()
        b, s, h, _ = q.shape
        heads_kv = kcache.shape[2] if kcache.dim() == 4 else 1
        out = q.new_empty((b, s, h, 512))
        lse = torch.empty(b, h, s)
        ws = torch.empty(quirl.mla_workspace_size(b, s, h, heads_kv, "cpu"), dtype=torch.uint8) if workspace else None
        return (q, kcache, block_table, seqlens, schedule, num_splits, scale, causal, out, lse, ws, kv_scale, kv_scale_value)
    return make


def sparse_args(seqlen_q=2, heads=16, topk=70, page_size=16, topk_length=False, made_schedule=True):
    """mla_decode_sparse's arguments: q, kcache, indices, softmax_scale, schedule, num_splits, topk_length, kv_scale,
    kv_scale_value."""
    def make():
        b = make_sparse_batch(2, seqlen_q, heads, topk, page_size, holes=0.1, seed=topk)
        lengths = torch.tensor([topk, topk // 2], dtype=torch.int32) if topk_length else None
        schedule, num_splits = quirl.get_mla_sparse_metadata(b.indices, heads, lengths) if made_schedule else (None, None)
        return b.q, b.kcache, b.indices, b.scale, schedule, num_splits, lengths, None, None
    return make


def sparse_out_args(**sparse):
    def make():
        q, kcache, indices, scale, schedule, num_splits, lengths, kv_scale, kv_scale_value = sparse_args(**sparse)()
        b, s, h, _ = q.shape
        ws = torch.empty(quirl.mla_sparse_workspace_size(b, s, h, "cpu"), dtype=torch.uint8)
        return (q, kcache, indices, scale, schedule, num_splits, lengths, q.new_empty((b, s, h, 512)), torch.empty(b, h, s), ws,
                kv_scale, kv_scale_value)
    return make


def varlen_args(qlens=(2, 0, 5), heads_q=16, heads_kv=1, out=False):
    """mla_decode_varlen's arguments: q, kcache, block_table, seqlens_k, cu_seqlens_q, max_seqlen_q, schedule, num_splits,
    softmax_scale, causal (then out, lse, workspace for the _out form), kv_scale, kv_scale_value."""
    def make():
        batch = make_batch([300, 70, 130], heads_q, heads_kv, max(qlens), causal=True, seed=5)
        q = torch.cat([batch.q[b, :n] for b, n in enumerate(qlens)])
        cu = torch.tensor([0] + torch.tensor(qlens).cumsum(0).tolist(), dtype=torch.int32)
        rows = max(qlens) * heads_q // heads_kv
        schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, rows, heads_kv, cu_seqlens_q=cu)
        args = (q, batch.kcache, batch.block_table, batch.seqlens, cu, max(qlens), schedule, num_splits, batch.scale, True)
        if out:
            total_q = q.shape[0]
            ws = torch.empty(quirl.mla_workspace_size(3, max(qlens), heads_q, heads_kv, "cpu"), dtype=torch.uint8)
            args += (q.new_empty((total_q, heads_q, 512)), torch.empty(heads_q, total_q), ws)
        return args + (None, None)
    return make


def merge_args(count=3):
    """mla_merge_states' arguments: outs, lses, out, lse, one part of them empty (+inf) in every other row."""
    def make():
        g = torch.Generator().manual_seed(count)
        outs = [torch.randn(2, 3, 8, 512, generator=g).bfloat16() for _ in range(count)]
        lses = [torch.randn(2, 8, 3, generator=g) * 4 for _ in range(count)]
        lses[-1].view(-1)[::2] = float("inf")
        return outs, lses, torch.empty(2, 3, 8, 512, dtype=torch.bfloat16), torch.empty(2, 8, 3)
    return make


CASES = {
    "schedule": Case("mla_schedule", lambda: schedule_args(torch.tensor([300, 70, 5000], dtype=torch.int32), 2, 16, 1)),
    "decode, 2 new tokens, one key head (lse made contiguous)": Case("mla_decode", decode_args()),
    "decode, 2 new tokens, two key heads (results copied)": Case("mla_decode", decode_args(heads_kv=2)),
    "decode, one new token, 3-D cache": Case("mla_decode", decode_args(seqlen_q=1, three_d=True)),
    "decode, float8 cache, scale tensor": Case("mla_decode", decode_args(fp8=True), {"test_schema": FLOAT8_CLONES}),
    "decode, float8 cache, scale by value": Case("mla_decode", decode_args(fp8=True, scale_by_value=True),
                                                 {"test_schema": FLOAT8_CLONES}),
    "decode_out, workspace": Case("mla_decode_out", decode_out_args()),
    "decode_out, no workspace, two key heads": Case("mla_decode_out", decode_out_args(workspace=False, heads_kv=2)),
    "sparse schedule, topk_length per sequence": Case("mla_sparse_schedule", lambda: sparse_args(topk_length=True)()[2:3] + (16,
                                                      torch.tensor([70, 35], dtype=torch.int32))),
    "sparse decode, 2 positions, schedule made inside": Case("mla_decode_sparse", sparse_args(made_schedule=False)),
    "sparse decode, 1 position, topk_length": Case("mla_decode_sparse", sparse_args(seqlen_q=1, topk_length=True)),
    "sparse decode_out, 2 positions, workspace": Case("mla_decode_sparse_out", sparse_out_args()),
    "varlen schedule": Case("mla_schedule_varlen", lambda: varlen_args()()[3:5] + (5 * 16, 1)),
    "varlen decode, lengths 2, 0, 5": Case("mla_decode_varlen", varlen_args()),
    "varlen decode, two key heads": Case("mla_decode_varlen", varlen_args(qlens=(1, 3, 2), heads_kv=2)),
    "varlen decode_out, workspace": Case("mla_decode_varlen_out", varlen_args(out=True)),
    "merge states, an empty part": Case("mla_merge_states", merge_args()),
    "schedule into caller tensors": Case("mla_schedule_out", with_schedule_out(
        lambda: schedule_args(torch.tensor([300, 70, 5000], dtype=torch.int32), 2, 16, 1), lambda *a: quirl.ops().mla_schedule(*a))),
    "varlen schedule into caller tensors": Case("mla_schedule_varlen_out", with_schedule_out(
        lambda: varlen_args()()[3:5] + (5 * 16, 1), lambda *a: quirl.ops().mla_schedule_varlen(*a))),
    "sparse schedule into caller tensors": Case("mla_sparse_schedule_out", with_schedule_out(
        lambda: sparse_args(topk_length=True)()[2:3] + (16, torch.tensor([70, 35], dtype=torch.int32)),
        lambda *a: quirl.ops().mla_sparse_schedule(*a))),
}


@pytest.mark.parametrize("test", OPCHECK_TESTS)
@pytest.mark.parametrize("case", sorted(CASES))
def test_opcheck(emu, case, test):
    operator, make_args, cannot_run = CASES[case]
    if test in cannot_run:
        pytest.skip(cannot_run[test])
    torch.library.opcheck(getattr(emu, operator).default, make_args(), test_utils=test)


@pytest.mark.parametrize("case", [c for c in sorted(CASES) if CASES[c].operator == "mla_decode"])
def test_fake_results_have_the_real_strides(emu, case):
    """Inductor compiles against the fake kernel's strides and asserts them on the real results;
    both are contiguous, as collectives (all_gather) and .view() need them."""
    from torch._subclasses.fake_tensor import FakeTensorMode

    args = CASES[case].args()
    real = emu.mla_decode(*args)
    with FakeTensorMode(allow_non_fake_inputs=False) as mode:
        fake = emu.mla_decode(*[mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args])
    assert [(t.shape, t.stride(), t.dtype) for t in fake] == [(t.shape, t.stride(), t.dtype) for t in real]
    assert all(t.is_contiguous() for t in real), [t.stride() for t in real]


def test_inductor_compiles_the_allocating_call_with_two_new_tokens(emu):
    batch = make_batch([300, 70], heads_q=16, seqlen_q=2, causal=True, seed=5)

    def step(q, kcache, block_table, seqlens):
        schedule, num_splits = quirl.get_mla_metadata(seqlens, 2 * 16, 1)
        out, lse = quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits, softmax_scale=batch.scale,
                                             causal=True)
        return out * 1, lse + 0  # inductor's own kernels read the results through their strides

    torch._dynamo.reset()
    # A cached compilation would keep the strides of the fake kernel it was compiled with.
    with torch._inductor.config.patch(force_disable_caches=True):
        out, lse = torch.compile(step, backend="inductor", fullgraph=True)(batch.q, batch.kcache, batch.block_table, batch.seqlens)
    assert_matches(out, lse, batch)
