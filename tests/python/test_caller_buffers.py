"""Caller-owned out, lse and workspace, the one-head cache layout of engines, and
tracing of the writing operator, on the emulated device."""

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch

BF16, F16 = torch.bfloat16, torch.float16

# (name, key lengths, heads_q, heads_kv, seqlen_q, causal, dtype, multiprocessor count)
LAYOUTS = [
    ("one head, one position: everything in place", [700, 65, 0], 128, 1, 1, False, BF16, 8),
    ("one head, two positions: lse staged in the workspace", [300, 64], 64, 1, 2, True, F16, 6),
    ("two heads, two positions: out and lse staged", [150, 1], 16, 2, 2, False, BF16, 8),
    ("two heads, one position: strided rows in place", [90, 200], 16, 2, 1, False, F16, 8),
]


def schedule_for(batch, heads_q, heads_kv, seqlen_q):
    return quirl.get_mla_metadata(batch.seqlens, seqlen_q * heads_q // heads_kv, heads_kv)


def caller_buffers(batch, seqlen_q, heads_q, heads_kv, fill=float("nan")):
    b = batch.q.shape[0]
    out = torch.full((b, seqlen_q, heads_q, 512), fill, dtype=batch.q.dtype)
    lse = torch.full((b, heads_q, seqlen_q), fill, dtype=torch.float32)
    workspace = torch.full((quirl.mla_workspace_size(b, seqlen_q, heads_q, heads_kv),), 0xFF, dtype=torch.uint8)
    return out, lse, workspace


@pytest.mark.parametrize("seed", [1, 7])
@pytest.mark.parametrize("name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_caller_buffers_give_the_same_results(emu, name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count, seed):
    """Results written into caller-owned tensors (prefilled with NaN, a workspace of
    0xFF bytes) equal, bit for bit, those the call allocates itself, and are right."""
    quirl.use_emulator(seed=seed, multiprocessor_count=sm_count)
    batch = make_batch(seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, seed=len(name))
    schedule, num_splits = schedule_for(batch, heads_q, heads_kv, seqlen_q)
    args = (batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits)
    own_out, own_lse = quirl.mha_fwd_kvcache_mla(*args, softmax_scale=batch.scale, causal=causal)
    out, lse, workspace = caller_buffers(batch, seqlen_q, heads_q, heads_kv)
    got_out, got_lse = quirl.mha_fwd_kvcache_mla(*args, softmax_scale=batch.scale, causal=causal, out=out, lse=lse,
                                                 workspace=workspace)
    assert got_out is out and got_lse is lse
    assert torch.equal(out, own_out) and torch.equal(lse, own_lse)
    assert_matches(out, lse, batch)
    # The operator with the original schema, with its own buffers, agrees too.
    raw_out, raw_lse = quirl.ops().mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.kcache[..., :512], 512, batch.seqlens,
                                                       batch.block_table, batch.scale, causal, schedule, num_splits, 0)
    assert torch.equal(raw_out, own_out) and torch.equal(raw_lse, own_lse)


def test_one_latent_head_cache_is_the_four_dimensional_cache(emu):
    """Engines keep [num_blocks, 64, 576]: read as one key/value head, without a copy."""
    batch = make_batch([500, 64, 3], 64, 1, 2, True, BF16, seed=3)
    schedule, num_splits = schedule_for(batch, 64, 1, 2)
    three_d = batch.kcache.squeeze(2)
    a = quirl.mha_fwd_kvcache_mla(batch.q, three_d, batch.block_table, batch.seqlens, schedule, num_splits,
                                  softmax_scale=batch.scale, causal=True)
    b = quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                  softmax_scale=batch.scale, causal=True)
    assert torch.equal(a[0], b[0]) and torch.equal(a[1], b[1])


def _bad(**change):
    return change


# (what is wrong, replacement of out / lse / workspace / kcache, message)
REFUSALS = [
    ("out of another shape", _bad(out=lambda o: o[:, :, :8]), "out must have shape"),
    ("out of another dtype", _bad(out=lambda o: o.float()), "out must have dtype"),
    ("out not contiguous", _bad(out=lambda o: torch.empty_like(o).transpose(1, 2).contiguous().transpose(1, 2)), "out must be contiguous"),
    ("out on another device", _bad(out=lambda o: o.to("meta")), "out is on meta"),
    ("lse of another shape", _bad(lse=lambda l: l[:, :1]), "lse must have shape"),
    ("lse of another dtype", _bad(lse=lambda l: l.double()), "lse must have dtype"),
    ("workspace too small", _bad(workspace=lambda w: w[:-1]), "workspace holds"),
    ("workspace of int32", _bad(workspace=lambda w: w[: w.numel() // 4 * 4].view(torch.int32)), "workspace must have dtype uint8 or float32"),
    ("workspace not contiguous", _bad(workspace=lambda w: torch.empty(2 * w.numel(), dtype=torch.uint8)[::2]), "workspace must be contiguous"),
    ("3-D cache with 48-token pages", _bad(kcache=lambda k: k[:, :48]), "a power of two from 1 to 256 tokens per page"),
    ("q of 3 dimensions", _bad(q=lambda q: q[0]), "^q must have 4 dimensions"),
    ("q of 512 channels", _bad(q=lambda q: q[..., :512]), "^q must have 576 channels per head, as kcache has"),
    ("cache of 256 channels", _bad(kcache=lambda k: k[..., :256]), "^kcache must have 576 channels per token"),
    ("cache of 2 dimensions", _bad(kcache=lambda k: k.flatten(0, 1)), r"^kcache must have 4 dimensions \(.*\) or 3 \("),
]


@pytest.mark.parametrize("what, change, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_bad_caller_buffers_are_refused(emu, refusals_change_nothing, what, change, message):
    """Each is refused with a message naming the tensor, before anything is written."""
    batch = make_batch([200, 70], 32, 1, 2, True, BF16, seed=9)
    schedule, num_splits = schedule_for(batch, 32, 1, 2)
    out, lse, workspace = caller_buffers(batch, 2, 32, 1)
    given = {"out": out, "lse": lse, "workspace": workspace, "kcache": batch.kcache.squeeze(2), "q": batch.q}
    for key, make in change.items():
        given[key] = make(given[key])
    kcache, q = given.pop("kcache"), given.pop("q")
    with pytest.raises(RuntimeError, match=message):
        quirl.mha_fwd_kvcache_mla(q, kcache, batch.block_table, batch.seqlens, schedule, num_splits, softmax_scale=batch.scale,
                                  causal=True, **given)


def _allocations(fn):
    """Allocations while fn runs, as the profiler records them at the dispatcher:
    every empty-tensor operator and every allocator event (the emulation build's
    device memory is CPU memory)."""
    from torch.profiler import ProfilerActivity, profile

    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        fn()
    return [e.name for e in prof.events()
            if e.name.startswith("aten::empty") or (e.name == "[memory]" and e.cpu_memory_usage > 0)]


@pytest.mark.parametrize("kv_scale", [None, "float", "tensor"], ids=["bfloat16 cache", "float8 cache, float scale",
                                                                      "float8 cache, scale tensor"])
def test_a_call_given_every_buffer_allocates_nothing(emu, kv_scale):
    """The captured-graph contract: with out, lse and workspace given (one key/value
    head, two positions, so the log-sum-exp is staged), nothing is allocated and
    nothing read back to the host (a float8 cache's float scale travels by value);
    the same call without a workspace allocates its scratch, which the probe must see."""
    from torch.profiler import ProfilerActivity, profile

    batch = make_batch([700, 64, 0], 128, 1, 2, True, BF16, seed=2)
    quirl.use_emulator(multiprocessor_count=16)
    schedule, num_splits = schedule_for(batch, 128, 1, 2)
    out, lse, workspace = caller_buffers(batch, 2, 128, 1)
    kcache = batch.kcache.squeeze(2)
    if kv_scale is not None:
        kcache, scale_tensor = quirl.quantize_kv_cache_fp8(kcache)
        batch.kcache = kcache.unsqueeze(2).double() * float(scale_tensor)
        kv_scale = scale_tensor if kv_scale == "tensor" else float(scale_tensor)

    def call(ws):
        return lambda: quirl.mha_fwd_kvcache_mla(batch.q, kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                                 softmax_scale=batch.scale, causal=True, out=out, lse=lse, workspace=ws,
                                                 kv_scale=kv_scale)

    assert _allocations(call(workspace)) == []
    assert len(_allocations(call(None))) >= 2
    with profile(activities=[ProfilerActivity.CPU]) as prof:
        call(workspace)()
    assert not [e.name for e in prof.events() if e.name in ("aten::item", "aten::_local_scalar_dense")]
    assert_matches(out, lse, batch)


def test_torch_compile_traces_a_step_into_caller_buffers(emu):
    """The writing operator declares what it writes, so functionalization takes it as it is."""
    batch = make_batch([300, 100], 32, 1, 2, True, F16, seed=12)
    out, lse, workspace = caller_buffers(batch, 2, 32, 1)

    def step(q, kcache, block_table, seqlens, out, lse, workspace):
        schedule, num_splits = quirl.get_mla_metadata(seqlens, 64, 1)
        quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits, softmax_scale=batch.scale, causal=True,
                                  out=out, lse=lse, workspace=workspace)
        return out * 2

    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")
    doubled = compiled(batch.q, batch.kcache.squeeze(2), batch.block_table, batch.seqlens, out, lse, workspace)
    assert_matches(out, lse, batch)
    assert torch.equal(doubled, out * 2)
