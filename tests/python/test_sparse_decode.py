"""mla_decode_sparse end to end on the emulated device, against float64 attention
over exactly the tokens each query token selected."""

import os
import subprocess
import sys

import pytest
import torch

import quirl
from sparse_cache import HEAD_DIM, SparseBatch, assert_sparse_matches, make_sparse_batch

BF16, F16 = torch.bfloat16, torch.float16
I32 = torch.int32

# (name, batch, seqlen_q, heads, topk, page_size, dtype, batch options, topk_length, multiprocessor count)
CASES = [
    ("topk 1", 3, 1, 16, 1, 64, BF16, {}, None, 132),
    ("topk 63, f16", 2, 1, 16, 63, 64, F16, {}, None, 132),
    ("topk 64", 2, 2, 16, 64, 64, BF16, {}, None, 132),
    ("topk 65, 64 heads", 2, 1, 64, 65, 64, BF16, {}, None, 132),
    ("topk 2048 over 8 parts", 1, 1, 16, 2048, 64, BF16, {}, None, 8),
    ("topk 2048, 128 heads, f16", 1, 1, 128, 2048, 256, F16, {}, None, 132),
    ("128 heads, two positions, 1-token pages", 2, 2, 128, 130, 1, BF16, {}, None, 132),
    ("256-token pages, f16", 2, 2, 64, 300, 256, F16, {}, None, 132),
    ("-1 scattered", 2, 2, 16, 200, 64, BF16, {"holes": 0.3}, None, 132),
    ("-1 trailing", 2, 1, 16, 200, 16, BF16, {"trailing": 70}, None, 132),
    ("every entry -1: empty key set", 2, 1, 16, 65, 64, BF16, {"holes": 1.0}, None, 132),
    # Refilled tiles from the third on: a -1 slot must be zeros, not a cache row (NaN here).
    ("-1 scattered over NaN cache rows, 1 SM", 1, 1, 16, 256, 64, BF16, {"holes": 0.3, "poison": True}, None, 1),
    ("repeated slots count twice", 2, 2, 16, 130, 64, F16, {"repeats": 40}, None, 132),
    ("topk_length per sequence", 3, 2, 16, 200, 64, BF16, {}, torch.tensor([1, 64, 129], dtype=I32), 132),
    ("topk_length per token, 0, negative and past topk", 2, 2, 16, 100, 8, BF16, {"holes": 0.2},
     torch.tensor([[0, 65], [-3, 1000]], dtype=I32), 132),
    ("split tokens and whole ones over 3 parts", 3, 2, 16, 700, 64, F16, {"holes": 0.1},
     torch.tensor([[700, 5], [0, 333], [64, 700]], dtype=I32), 3),
]


@pytest.mark.parametrize("seed", [1, 7], ids=["seed1", "seed7"])
@pytest.mark.parametrize("name, batch, seqlen_q, heads, topk, page_size, dtype, options, topk_length, sm_count", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_reference(emu, name, batch, seqlen_q, heads, topk, page_size, dtype, options, topk_length, sm_count, seed):
    """Each case under two scheduler seeds, which resume the emulated threads in different orders."""
    quirl.use_emulator(seed=seed, multiprocessor_count=sm_count)
    b = make_sparse_batch(batch, seqlen_q, heads, topk, page_size, dtype=dtype, seed=len(name), topk_length=topk_length, **options)
    if topk_length is not None:
        # Entries past a token's topk_length are never read: garbage there must change nothing.
        lengths = topk_length[:, None].expand(batch, seqlen_q) if topk_length.dim() == 1 else topk_length
        past = torch.arange(topk)[None, None, :] >= lengths[..., None]
        b.indices[past] = 1 << 30
    schedule, num_splits = quirl.get_mla_sparse_metadata(b.indices, heads, topk_length)
    out, lse = quirl.mla_decode_sparse(b.q, b.kcache, b.indices, schedule, num_splits, softmax_scale=b.scale,
                                       topk_length=topk_length)
    assert_sparse_matches(out, lse, b)


def test_sixty_five_thousand_tokens_in_one_call(emu):
    """A sparse prefill chunk of 65,536 tokens (2 heads) in one call, far past the
    4,095 entries the schedule kernel keeps in shared memory. To keep the emulator
    fast most tokens select no key (topk_length 0: a zero output and lse +inf);
    the ones that do sit on both sides of entry 4,095, in the middle and at the
    end, where an entry index in the wrong width, a split prefix written past the
    staged limit or an output row addressed from the wrong entry would show."""
    batch, seqlen_q, heads, topk, page = 16, 4096, 2, 130, 16
    g = torch.Generator().manual_seed(3)
    kcache = torch.randn(16, page, 576, generator=g).to(BF16)
    indices = torch.randint(-1, 16 * page, (batch, seqlen_q, topk), generator=g, dtype=I32)
    q = torch.randn(batch, seqlen_q, heads, 576, generator=g).to(BF16)
    live = torch.tensor([0, 1, 4094, 4095, 4096, 4097, 33333, 65534, 65535] + torch.randint(0, 65536, (23,), generator=g).tolist())
    lengths = torch.zeros(batch * seqlen_q, dtype=I32)
    lengths[live] = torch.randint(1, topk + 1, (live.numel(),), generator=g, dtype=I32)
    lengths = lengths.view(batch, seqlen_q)
    schedule, num_splits = quirl.get_mla_sparse_metadata(indices, heads, lengths)
    assert num_splits.shape == (batch * seqlen_q + 1,)
    out, lse = quirl.mla_decode_sparse(q, kcache, indices, schedule, num_splits, softmax_scale=HEAD_DIM ** -0.5,
                                       topk_length=lengths)
    flat_out, flat_lse = out.view(-1, heads, 512), lse.permute(0, 2, 1).reshape(-1, heads)
    dead = torch.ones(batch * seqlen_q, dtype=torch.bool)
    dead[live] = False
    assert torch.equal(flat_out[dead], torch.zeros_like(flat_out[dead])) and bool(torch.isinf(flat_lse[dead]).all())
    rows = kcache.double().view(-1, 576)
    for t in live.unique().tolist():
        chosen = indices.view(-1, topk)[t, : int(lengths.view(-1)[t])].long()
        keys = rows[chosen[chosen >= 0]]
        if keys.shape[0] == 0:
            assert torch.equal(flat_out[t], torch.zeros_like(flat_out[t])) and bool(torch.isinf(flat_lse[t]).all()), t
            continue
        scores = q.view(-1, heads, 576)[t].double() @ keys.T * HEAD_DIM ** -0.5
        torch.testing.assert_close(flat_out[t].double(), torch.softmax(scores, -1) @ keys[:, :512], atol=1e-2, rtol=1e-2)
        torch.testing.assert_close(flat_lse[t].double(), torch.logsumexp(scores, -1), atol=1e-4, rtol=1e-5)


def test_repeated_slot_weighs_twice(emu):
    """A token selecting slot A twice and slot B once: softmax weights 2:1 by
    score, which a kernel that deduplicates slots (1:1) misses."""
    b = make_sparse_batch(1, 1, 16, 3, 64, seed=4)
    b.indices[0, 0] = torch.tensor([5, 5, 9], dtype=I32)
    b.kcache.view(-1, 576)[[5, 9]] = 0
    b.kcache.view(-1, 576)[5, 0] = 1.0  # values 1 and 0 in channel 0
    b.q[..., 0] = 0  # equal scores (0)
    out, lse = quirl.mla_decode_sparse(b.q, b.kcache, b.indices, softmax_scale=b.scale)
    assert torch.allclose(out[0, 0, :, 0].float(), torch.full((16,), 2 / 3), atol=1e-2)
    assert_sparse_matches(out, lse, b)


def test_schedule_made_inside_the_call_is_the_same(emu):
    """Without tile_scheduler_metadata and num_splits the call builds the schedule the package function makes: equal bit for bit."""
    quirl.use_emulator(multiprocessor_count=6)
    lengths = torch.tensor([300, 2], dtype=I32)
    b = make_sparse_batch(2, 2, 32, 300, 32, seed=9, holes=0.1, topk_length=lengths)
    schedule, num_splits = quirl.get_mla_sparse_metadata(b.indices, 32, lengths)
    given = quirl.mla_decode_sparse(b.q, b.kcache, b.indices, schedule, num_splits, softmax_scale=b.scale, topk_length=lengths)
    inside = quirl.mla_decode_sparse(b.q, b.kcache, b.indices, softmax_scale=b.scale, topk_length=lengths)
    assert torch.equal(given[0], inside[0]) and torch.equal(given[1], inside[1])
    assert_sparse_matches(*inside, b)


@pytest.mark.parametrize("seqlen_q, workspace", [(1, True), (2, True), (2, False)],
                         ids=["one position", "two positions, lse staged in the workspace", "two positions, no workspace"])
def test_caller_buffers(emu, seqlen_q, workspace):
    """out and lse written in place (lse through its staging for two positions),
    equal bit for bit to the allocating call; the 4-dimensional cache of one head is the 3-dimensional one."""
    quirl.use_emulator(multiprocessor_count=8)
    b = make_sparse_batch(2, seqlen_q, 64, 500, 64, seed=11, holes=0.2, topk_length=torch.tensor([500, 77], dtype=I32))
    expected = quirl.mla_decode_sparse(b.q, b.kcache, b.indices, softmax_scale=b.scale, topk_length=b.topk_length)
    out = torch.full((2, seqlen_q, 64, 512), float("nan"), dtype=BF16)
    lse = torch.full((2, 64, seqlen_q), float("nan"))
    ws = torch.full((quirl.mla_sparse_workspace_size(2, seqlen_q, 64),), 255, dtype=torch.uint8) if workspace else None
    got = quirl.mla_decode_sparse(b.q, b.kcache.unsqueeze(2), b.indices, softmax_scale=b.scale, topk_length=b.topk_length, out=out,
                                  lse=lse, workspace=ws)
    assert got[0] is out and got[1] is lse
    assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
    assert_sparse_matches(out, lse, b)


def test_a_call_given_every_buffer_allocates_nothing(emu):
    """With out, lse, workspace and the schedule given (two positions, so the
    log-sum-exp and the key counts live in the workspace), nothing is allocated."""
    from torch.profiler import ProfilerActivity, profile

    lengths = torch.tensor([[64, 3]], dtype=I32)
    b = make_sparse_batch(1, 2, 16, 64, 64, seed=2, topk_length=lengths)
    schedule, num_splits = quirl.get_mla_sparse_metadata(b.indices, 16, lengths)
    out, lse = torch.empty(1, 2, 16, 512, dtype=BF16), torch.empty(1, 16, 2)
    ws = torch.empty(quirl.mla_sparse_workspace_size(1, 2, 16), dtype=torch.uint8)

    def allocations(workspace):
        with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
            quirl.mla_decode_sparse(b.q, b.kcache, b.indices, schedule, num_splits, softmax_scale=b.scale, topk_length=lengths,
                                    out=out, lse=lse, workspace=workspace)
        return [e.name for e in prof.events() if e.name.startswith("aten::empty") or (e.name == "[memory]" and e.cpu_memory_usage > 0)]

    assert allocations(ws) == []
    assert len(allocations(None)) >= 2
    assert_sparse_matches(out, lse, b)


def test_captured_step_pattern(emu):
    """The engine pattern of a captured graph: q, indices, topk_length, the
    schedule, out, lse and workspace are the same tensors every step, rewritten
    in place between steps (the schedule with out=); each layer's call
    allocates nothing and gives each step's own attention."""
    from test_caller_buffers import _allocations

    quirl.use_emulator(multiprocessor_count=8)
    first = make_sparse_batch(2, 2, 16, 64, 16, seed=30, topk_length=torch.tensor([64, 20], dtype=I32))
    q, indices, lengths = first.q.clone(), first.indices.clone(), first.topk_length.clone()
    schedule, num_splits = (t.clone() for t in quirl.get_mla_sparse_metadata(indices, 16, lengths))
    out, lse = torch.full((2, 2, 16, 512), float("nan"), dtype=BF16), torch.full((2, 16, 2), float("nan"))
    ws = torch.empty(quirl.mla_sparse_workspace_size(2, 2, 16), dtype=torch.uint8)
    for seed, step_lengths in [(31, [5, 64]), (32, [0, 33]), (33, [64, 64])]:
        step = make_sparse_batch(2, 2, 16, 64, 16, seed=seed, topk_length=torch.tensor(step_lengths, dtype=I32))
        q.copy_(step.q), indices.copy_(step.indices), lengths.copy_(step.topk_length)
        quirl.get_mla_sparse_metadata(indices, 16, lengths, out=(schedule, num_splits))
        layer = lambda: quirl.mla_decode_sparse(q, first.kcache, indices, schedule, num_splits, softmax_scale=first.scale,
                                                topk_length=lengths, out=out, lse=lse, workspace=ws)
        assert _allocations(layer) == [], f"lengths {step_lengths}"
        assert_sparse_matches(out, lse, SparseBatch(q, first.kcache, indices, lengths, first.scale))


def test_torch_compile_traces_a_sparse_step(emu):
    """The fake implementations match the operators' signatures and outputs."""
    b = make_sparse_batch(2, 2, 16, 70, 64, seed=12, holes=0.1)
    kcache8, kv_scale = quirl.quantize_kv_cache_fp8(b.kcache)

    def step(q, kcache, indices, kv_scale, out, lse):
        schedule, num_splits = quirl.get_mla_sparse_metadata(indices, 16)
        first = quirl.mla_decode_sparse(q, kcache, indices, schedule, num_splits, softmax_scale=b.scale, kv_scale=kv_scale)
        quirl.mla_decode_sparse(q, kcache, indices, schedule, num_splits, softmax_scale=b.scale, kv_scale=kv_scale, out=out,
                                lse=lse)
        return first

    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")
    out, lse = torch.empty(2, 2, 16, 512, dtype=BF16), torch.empty(2, 16, 2)
    first = compiled(b.q, kcache8, b.indices, kv_scale, out, lse)
    assert torch.equal(first[0], out) and torch.equal(first[1], lse)
    assert_sparse_matches(out, lse, b, kcache8.float() * kv_scale)


def valid_args():
    b = make_sparse_batch(2, 1, 16, 65, 64, seed=1)
    return dict(q=b.q, kcache=b.kcache, indices=b.indices, softmax_scale=b.scale)


def with_(**changes):
    def make():
        args = valid_args()
        for k, v in changes.items():
            args[k] = v(args) if callable(v) else v
        return args
    return make


REFUSALS = [
    ("q float32", with_(q=lambda a: a["q"].float(), kcache=lambda a: a["kcache"].float()), "q must have dtype bfloat16 or float16"),
    ("kcache in another 16-bit type", with_(kcache=lambda a: a["kcache"].half()), "query and key must have the same dtype"),
    ("kcache float8 e5m2", with_(kcache=lambda a: a["kcache"].to(torch.float8_e5m2)), "a float8 cache must be torch.float8_e4m3fn"),
    ("kv_scale with a 16-bit cache", with_(kv_scale=torch.ones(1)), "kv_scale applies to a float8_e4m3fn kcache only"),
    ("indices int64", with_(indices=lambda a: a["indices"].long()), "indices must have dtype int32"),
    ("indices of two dimensions", with_(indices=lambda a: a["indices"][:, 0]), "indices must have 3 dimensions (batch_size, seqlen_q, topk)"),
    ("indices of another batch", with_(indices=lambda a: a["indices"][:1]), "indices must have shape (batch_size, seqlen_q, topk) with q's"),
    ("indices without entries", with_(indices=lambda a: a["indices"][..., :0]), "indices must select at least one slot per query token"),
    ("indices last dimension strided", with_(indices=lambda a: a["indices"][..., ::2]), "indices must have a contiguous last dimension"),
    ("topk_length int64", with_(topk_length=torch.ones(2, dtype=torch.int64)), "topk_length must have dtype int32"),
    ("topk_length of another shape", with_(topk_length=torch.ones(3, dtype=I32)),
     "topk_length must have shape (batch_size) = (2) or (batch_size, seqlen_q) = (2, 1)"),
    ("kcache of two heads", with_(kcache=lambda a: a["kcache"].unsqueeze(2).expand(-1, -1, 2, -1)), "kcache must hold one latent head"),
    ("kcache of 512 channels", with_(kcache=lambda a: a["kcache"][..., :512]), "kcache must have 576 channels per token"),
    ("q of 512 channels", with_(q=lambda a: a["q"][..., :512]), "q must have 576 channels per head"),
    ("pages of 3 tokens", with_(kcache=lambda a: a["kcache"][:, :3]), "kcache must hold a power of two from 1 to 256 tokens per page"),
    ("schedule without num_splits", with_(tile_scheduler_metadata=torch.zeros(4, 8, dtype=I32)), "give both or neither"),
    ("schedule of another batch", with_(tile_scheduler_metadata=torch.zeros(4, 8, dtype=I32), num_splits=torch.zeros(4, dtype=I32)),
     "num_splits must have shape (batch_size + 1) = (3)"),
    ("out of the wrong shape", with_(out=torch.empty(2, 1, 16, 576, dtype=BF16)), "out must have shape [2, 1, 16, 512]"),
    ("lse in the dense layout of another shape", with_(lse=torch.empty(2, 1, 16)), "lse must have shape [2, 16, 1]"),
    ("workspace too small", with_(workspace=torch.empty(16, dtype=torch.uint8)), "workspace holds 16 bytes, but this call needs"),
    ("softmax_scale 0", with_(softmax_scale=0.0), "softmax_scale must be finite and greater than 0"),
]


@pytest.mark.parametrize("what, args, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(emu, refusals_change_nothing, what, args, message):
    kwargs = args()
    q, kcache, indices, scale = (kwargs.pop(k) for k in ("q", "kcache", "indices", "softmax_scale"))
    with pytest.raises(RuntimeError, match=None) as info:
        quirl.mla_decode_sparse(q, kcache, indices, softmax_scale=scale, **kwargs)
    assert message in str(info.value), str(info.value)


BAD_SLOT_SCRIPT = """
import sys, torch, quirl
from sparse_cache import make_sparse_batch
quirl.use_emulator(multiprocessor_count=int(sys.argv[5]))
b = make_sparse_batch(2, 2, 16, int(sys.argv[3]), int(sys.argv[1]), seed=4, holes=0.2)
slots = b.kcache.shape[0] * b.kcache.shape[1]
b.indices[1, 0, int(sys.argv[4])] = eval(sys.argv[2])
kcache, kv_scale = quirl.quantize_kv_cache_fp8(b.kcache) if sys.argv[6] == "float8" else (b.kcache, None)
try:
    quirl.mla_decode_sparse(b.q, kcache, b.indices, softmax_scale=b.scale, kv_scale=kv_scale)
    print("not reached")
except RuntimeError as e:
    print("RAISED", e, flush=True)
"""


# (page size, the bad slot, topk, its position, multiprocessors, cache): position 100 of 130 lies in a
# tile an entry's head looks up; position 10 of 400 on one multiprocessor (whole entries, no splits) in
# one the tile loop looks up three tiles ahead and checks a tile later. A per-tensor float8 cache
# runs the register loop, whose copier checks the slots where its copies form their rows.
@pytest.mark.parametrize("page_size, slot, topk, position, sms, cache", [
    (64, "slots", 130, 100, 132, "bf16"), (1, "slots + 5", 130, 100, 132, "bf16"), (16, "-2", 130, 100, 132, "bf16"),
    (64, "2 ** 31 - 1", 130, 100, 132, "bf16"), (16, "slots", 400, 10, 1, "bf16"),
    (16, "-2", 130, 100, 132, "float8"), (16, "slots", 400, 10, 1, "float8")])
def test_slot_outside_the_cache_is_a_device_assertion(page_size, slot, topk, position, sms, cache):
    """The copier checks every slot it reads before any copy from it (the
    emulator would fault on the copy itself): a device assertion naming indices
    fails the launch, which the call raises as a RuntimeError with the CUDA error
    (in a process of its own: the emulated device stays unusable after it)."""
    result = subprocess.run([sys.executable, "-c", BAD_SLOT_SCRIPT, str(page_size), slot, str(topk), str(position), str(sms), cache],
                            capture_output=True, text=True, timeout=300,
                            cwd=os.path.dirname(os.path.abspath(__file__)))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "indices: an entry inside a query token's topk_length is neither -1 nor a slot of kcache" in result.stdout
    assert "outside every live allocation" not in result.stderr, "the check comes before the copy"
    assert "RAISED CUDA error (" in result.stdout and "unspecified launch failure" in result.stdout, result.stdout
    assert "not reached" not in result.stdout


# Float8 e4m3 caches with a per-tensor scale, against attention over the dequantised cache (stored x scale).
# (name, batch, seqlen_q, heads, topk, page_size, q dtype, batch options, topk_length, multiprocessors, scale as a float)
FP8_CASES = [
    ("topk 65, -1 scattered", 2, 1, 16, 65, 64, BF16, {"holes": 0.3}, None, 132, False),
    ("topk 2048 over 4 parts, f16, float scale", 1, 1, 16, 2048, 256, F16, {}, None, 4, True),
    ("128 heads, two positions, 1-token pages, repeats", 2, 2, 128, 130, 1, BF16, {"repeats": 30}, None, 132, False),
    ("topk_length per token, trailing -1, caller buffers", 2, 2, 64, 200, 16, F16, {"trailing": 50},
     torch.tensor([[200, 0], [63, 129]], dtype=I32), 132, False),
    # Whole entries of seven tiles: each tile masked by its own slots, not those of the tile before;
    # the top three hold no key.
    ("-1 scattered and trailing, 1 SM", 1, 2, 64, 400, 16, BF16, {"holes": 0.3, "trailing": 150}, None, 1, False),
]


@pytest.mark.parametrize("seed", [1, 7], ids=["seed1", "seed7"])
@pytest.mark.parametrize("name, batch, seqlen_q, heads, topk, page_size, dtype, options, topk_length, sm_count, float_scale",
                         FP8_CASES, ids=[c[0] for c in FP8_CASES])
def test_float8_cache_matches_the_dequantised_reference(emu, name, batch, seqlen_q, heads, topk, page_size, dtype, options,
                                                        topk_length, sm_count, float_scale, seed):
    """Catches the scale missing from (or applied twice to) the scores, the
    log-sum-exp or the output, and a wrong conversion of gathered rows."""
    quirl.use_emulator(seed=seed, multiprocessor_count=sm_count)
    b = make_sparse_batch(batch, seqlen_q, heads, topk, page_size, dtype=dtype, seed=len(name), topk_length=topk_length, **options)
    stored, kv_scale = quirl.quantize_kv_cache_fp8(b.kcache, 0.0125 if float_scale else None)
    scale_arg = 0.0125 if float_scale else kv_scale
    kwargs = dict(topk_length=topk_length, kv_scale=scale_arg)
    if "caller buffers" in name:
        kwargs.update(out=torch.empty(batch, seqlen_q, heads, 512, dtype=dtype), lse=torch.empty(batch, heads, seqlen_q),
                      workspace=torch.empty(quirl.mla_sparse_workspace_size(batch, seqlen_q, heads), dtype=torch.uint8))
    out, lse = quirl.mla_decode_sparse(b.q, stored, b.indices, softmax_scale=b.scale, **kwargs)
    assert_sparse_matches(out, lse, b, stored.float() * kv_scale)


# The block-scaled float8 cache (uint8 rows of 656 bytes), bfloat16 q only: against attention over the
# dequantised rows, each value e4m3 x its group's scale rounded once to bfloat16. The value groups span
# five orders of magnitude (the query's channels the inverse), so a row converted with another row's or
# group's scales is far off.
# (name, batch, seqlen_q, heads, topk, page_size, batch options, topk_length, multiprocessors, caller buffers)
BLOCK_SCALED_CASES = [
    ("topk 65, -1 scattered", 2, 1, 16, 65, 64, {"holes": 0.3}, None, 132, False),
    ("1-token pages, two positions, repeats, 128 heads", 2, 2, 128, 130, 1, {"repeats": 30}, None, 132, False),
    ("topk 2048 over 4 parts, 256-token pages", 1, 1, 16, 2048, 256, {}, None, 4, False),
    ("topk_length per token, trailing -1, caller buffers", 2, 2, 64, 200, 16, {"trailing": 50},
     torch.tensor([[200, 0], [63, 129]], dtype=I32), 132, True),
]


@pytest.mark.parametrize("seed", [1, 7], ids=["seed1", "seed7"])
@pytest.mark.parametrize("name, batch, seqlen_q, heads, topk, page_size, options, topk_length, sm_count, buffers",
                         BLOCK_SCALED_CASES, ids=[c[0] for c in BLOCK_SCALED_CASES])
def test_block_scaled_cache_matches_the_dequantised_reference(emu, name, batch, seqlen_q, heads, topk, page_size, options,
                                                              topk_length, sm_count, buffers, seed):
    from test_fp8_blockwise_cache import GROUP_MAGNITUDES, dequantise

    quirl.use_emulator(seed=seed, multiprocessor_count=sm_count)
    b = make_sparse_batch(batch, seqlen_q, heads, topk, page_size, dtype=BF16, seed=len(name), topk_length=topk_length, **options)
    per_channel = torch.cat([GROUP_MAGNITUDES.repeat_interleave(128), torch.ones(64, dtype=torch.float64)])
    b.kcache = (b.kcache.double() * per_channel).to(BF16)
    b.q = (b.q.double() / per_channel).to(BF16)
    stored = quirl.quantize_kv_cache_fp8_blockwise(b.kcache)
    kwargs = dict(topk_length=topk_length)
    if buffers:
        kwargs.update(out=torch.empty(batch, seqlen_q, heads, 512, dtype=BF16), lse=torch.empty(batch, heads, seqlen_q),
                      workspace=torch.empty(quirl.mla_sparse_workspace_size(batch, seqlen_q, heads), dtype=torch.uint8))
    out, lse = quirl.mla_decode_sparse(b.q, stored, b.indices, softmax_scale=b.scale, **kwargs)
    assert_sparse_matches(out, lse, b, dequantise(stored), magnitude=GROUP_MAGNITUDES.repeat_interleave(128))


BLOCK_SCALED_REFUSALS = [
    ("float16 q", dict(q=lambda b: b.q.half()), "needs q in bfloat16"),
    ("kv_scale", dict(kv_scale=lambda b: torch.ones(1)), "kv_scale applies to a float8_e4m3fn kcache only"),
    ("576-byte rows", dict(kcache=lambda b: b.kcache.view(torch.uint8)[..., :576]), "656 bytes per token"),
]


@pytest.mark.parametrize("what, changes, message", BLOCK_SCALED_REFUSALS, ids=[r[0] for r in BLOCK_SCALED_REFUSALS])
def test_block_scaled_refusals(emu, refusals_change_nothing, what, changes, message):
    b = make_sparse_batch(1, 1, 16, 65, 64, seed=3)
    b.kcache = quirl.quantize_kv_cache_fp8_blockwise(b.kcache)
    args = dict(q=b.q, kcache=b.kcache, kv_scale=None)
    args.update({k: v(b) for k, v in changes.items()})
    with pytest.raises(RuntimeError) as info:
        quirl.mla_decode_sparse(args["q"], args["kcache"], b.indices, softmax_scale=b.scale, kv_scale=args["kv_scale"])
    assert message in str(info.value), str(info.value)
