"""merge_attention_states on the emulated device against the merge written in
float64, and attention over split key sets merged back into the whole."""

import math

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch

BF16, F16, F32 = torch.bfloat16, torch.float16, torch.float32
INF = math.inf


def reference_merge(outs, lses, lse_to_rows):
    """float64: lse = log sum exp(lse_i) over the parts that hold keys, out = sum exp(lse_i - lse) out_i."""
    lse = torch.stack([l.double() for l in lses])
    lse = torch.where(torch.isinf(lse), torch.full_like(lse, -INF), lse)  # +inf and -inf: no keys
    merged = torch.logsumexp(lse, 0)
    weights = torch.exp(lse - merged).nan_to_num(0.0)  # rows of no keys: -inf - -inf
    out = sum(lse_to_rows(w)[..., None] * o.double().nan_to_num(0.0) for w, o in zip(weights, outs))
    return out, torch.where(torch.isinf(merged), torch.full_like(merged, INF), merged)


ROWS_OF_LSE = {  # the out row layout of each lse layout
    1: lambda l: l,
    2: lambda l: l.transpose(0, 1),     # [h, t] -> [t, h]
    3: lambda l: l.transpose(1, 2),     # [b, h, s] -> [b, s, h]
}


def make_parts(rows, head_dim, count, dtype, empties, seed):
    """`count` parts of random rows in `dtype` (or a dtype per part); `empties`
    lists (part, lse value) pairs that make every other row of that part empty,
    with NaN in its output there."""
    g = torch.Generator().manual_seed(seed)
    lse_shape = (rows[0], rows[2], rows[1]) if len(rows) == 3 else rows[::-1]
    dtypes = dtype if isinstance(dtype, tuple) else (dtype,) * count
    outs = [torch.randn(*rows, head_dim, generator=g).to(d) for d in dtypes]
    lses = [(torch.randn(*lse_shape, generator=g) * 4).float() for _ in range(count)]
    for part, value in empties:
        flat = lses[part].view(-1)
        flat[::2] = value
        empty_rows = ROWS_OF_LSE[len(rows)](torch.isinf(lses[part]))
        outs[part][empty_rows] = float("nan")
    return outs, lses


# (name, rows, head_dim, parts, dtype, empty parts as (part, lse value))
CASES = [
    ("one part: a copy", (3, 2, 4), 512, 1, BF16, []),
    ("two shards, decode layout", (2, 2, 16), 512, 2, BF16, []),
    ("empty rows at +inf, our convention", (2, 3, 8), 512, 2, F16, [(1, INF)]),
    ("empty rows at -inf, the plain convention", (2, 1, 8), 512, 3, BF16, [(0, -INF), (2, -INF)]),
    ("rows every part is empty in", (1, 2, 4), 512, 2, BF16, [(0, INF), (1, -INF)]),
    ("packed rows [total_q, heads]", (7, 16), 512, 3, F16, [(2, INF)]),
    ("forty parts of 64 channels", (5,), 64, 40, BF16, [(7, INF)]),
    ("float32 parts", (2, 2, 16), 512, 2, F32, [(1, INF)]),
    ("float32 and bfloat16 parts: a float32 result", (7, 16), 512, 3, (F32, BF16, BF16), [(0, -INF)]),
    ("bfloat16 and float16 parts: a float32 result", (2, 1, 8), 512, 2, (BF16, F16), []),
]
TOLERANCE = {BF16: 1e-2, F16: 2e-3, F32: 1e-5}


@pytest.mark.parametrize("name, rows, head_dim, count, dtype, empties", CASES, ids=[c[0] for c in CASES])
def test_merge_matches_float64(emu, name, rows, head_dim, count, dtype, empties):
    outs, lses = make_parts(rows, head_dim, count, dtype, empties, seed=len(name))
    out, lse = quirl.merge_attention_states(outs, lses)
    ref_out, ref_lse = reference_merge(outs, lses, ROWS_OF_LSE[len(rows)])
    result_dtype = F32 if isinstance(dtype, tuple) else dtype  # mixed parts merge into float32
    assert out.dtype == result_dtype and out.shape == outs[0].shape and lse.shape == lses[0].shape
    assert not torch.isnan(out).any() and not torch.isnan(lse).any()
    torch.testing.assert_close(out.double(), ref_out, atol=TOLERANCE[result_dtype], rtol=TOLERANCE[result_dtype])
    assert torch.equal(torch.isinf(lse), torch.isinf(ref_lse)) and (lse[torch.isinf(lse)] > 0).all()
    torch.testing.assert_close(lse.double(), ref_lse, atol=1e-5, rtol=1e-6)
    none = ROWS_OF_LSE[len(rows)](torch.isinf(lse))
    assert (out[none] == 0).all(), "a row without keys has a zero output"


def test_stacked_parts_into_strided_caller_buffers(emu):
    """Parts stacked on dimension 0 (as all_gather_into_tensor leaves them), written
    into a caller's out that is a strided view: the same result as the list form."""
    outs, lses = make_parts((2, 2, 8), 512, 3, BF16, [(1, INF)], seed=4)
    expected = quirl.merge_attention_states(outs, lses)
    backing = torch.full((2, 2, 8, 1024), 7.0, dtype=BF16)
    out = backing[..., 256:768]
    lse = torch.empty(2, 8, 2)
    got = quirl.merge_attention_states(torch.stack(outs), torch.stack(lses), out=out, lse=lse)
    assert got[0] is out and got[1] is lse
    assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
    assert (backing[..., :256] == 7).all() and (backing[..., 768:] == 7).all(), "nothing outside out is written"


@pytest.mark.parametrize("magnitude", [1e5, 1e7, 1e30, -1e30])
def test_equal_parts_average_at_any_lse_magnitude(emu, magnitude):
    """Two parts of one lse are an exact average, and three of which one is
    empty too: weights taken against the merged lse lose the log 2 (0.4% off at
    1e5, 11% at 1e7, a sum instead of a mean at 1e30)."""
    outs, _ = make_parts((3, 16), 512, 3, F32, [], seed=5)
    lses = [torch.full((16, 3), magnitude) for _ in range(2)] + [torch.full((16, 3), INF)]
    out, lse = quirl.merge_attention_states(outs, lses)
    torch.testing.assert_close(out, (outs[0] + outs[1]) / 2, atol=1e-6, rtol=1e-6)
    assert torch.equal(lse, torch.full_like(lse, magnitude) + math.log(2))


def test_merging_into_a_part_is_the_same_merge(emu):
    """out=outs[0] and lse=lses[0] (accumulating into a running result) give
    the merge into fresh buffers bit for bit: every row's parts are read before
    it is written (a kernel that writes the lse first weighs the later columns
    with the merged lse)."""
    outs, lses = make_parts((2, 2, 8), 512, 3, BF16, [(2, INF)], seed=8)
    expected = quirl.merge_attention_states(outs, lses)
    got = quirl.merge_attention_states(outs, lses, out=outs[0], lse=lses[0])
    assert got[0] is outs[0] and got[1] is lses[0]
    assert torch.equal(outs[0], expected[0]) and torch.equal(lses[0], expected[1])


def test_a_nan_part_makes_the_row_nan(emu):
    """A NaN part stays NaN through the merge, also beside parts that hold no
    key: not skipped like an empty part (zeros beside a NaN lse)."""
    outs, lses = make_parts((2, 4), 64, 3, BF16, [], seed=2)
    lses[0][1, 0] = float("nan")
    for empty in lses[1:]:
        empty[1, 0] = INF
    out, lse = quirl.merge_attention_states(outs, lses)
    assert torch.isnan(lse[1, 0]) and torch.isnan(out[0, 1]).all()
    assert not torch.isnan(lse[0]).any() and not torch.isnan(out[1:]).any() and not torch.isnan(out[0, 0]).any()


@pytest.mark.parametrize("seqlens, cut", [([300, 64, 129], 128), ([1000], 640)])
def test_attention_over_split_keys_merges_into_the_whole(emu, seqlens, cut):
    """Each sequence's keys split at `cut`: the prefix (a shorter key length over the
    same pages) and the rest (pages from `cut` on), merged, are attention over all
    keys. Sequences shorter than the cut have an empty second part (lse +inf)."""
    batch = make_batch(seqlens, 16, 1, 1, False, BF16, seed=6)
    head = torch.tensor([min(n, cut) for n in seqlens], dtype=torch.int32)
    tail = torch.tensor([max(n - cut, 0) for n in seqlens], dtype=torch.int32)
    tail_table = batch.block_table[:, cut // 64:].contiguous()
    parts = []
    for lens, table in ((head, batch.block_table), (tail, tail_table)):
        schedule, num_splits = quirl.get_mla_metadata(lens, 16, 1)
        parts.append(quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, table, lens, schedule, num_splits,
                                               softmax_scale=batch.scale))
    out, lse = quirl.merge_attention_states([p[0] for p in parts], [p[1] for p in parts])
    assert_matches(out, lse, batch)



def backed(t, extra):
    """t's values at the front of a new storage `extra` elements longer."""
    b = torch.zeros(t.numel() + extra, dtype=t.dtype)
    b[:t.numel()] = t.reshape(-1)
    return b[:t.numel()].view(t.shape)


def over(t, like, offset=0):
    """A contiguous tensor of `like`'s shape and dtype over t's storage, `offset` bytes in."""
    return torch.empty(0, dtype=like.dtype).set_(t.untyped_storage(), offset // like.element_size(), like.shape)


# (what, the arguments replaced: name -> given arguments -> value, message)
REFUSALS = [
    ("no parts", dict(outs=lambda g: [], lses=lambda g: []), "takes 1 to 64 parts"),
    ("65 parts", dict(outs=lambda g: g["outs"][:1] * 65, lses=lambda g: g["lses"][:1] * 65), "takes 1 to 64 parts"),
    ("fewer lses than outs", dict(lses=lambda g: g["lses"][:1]), "one lse per out"),
    ("parts of two shapes", dict(outs=lambda g: [g["outs"][0], g["outs"][1][:1]]), r"outs\[1\] must have outs\[0\]'s shape"),
    ("lse in the out row order", dict(lses=lambda g: [x.transpose(1, 2).contiguous() for x in g["lses"]]), r"lses\[0\] must have shape"),
    ("float64 outputs", dict(outs=lambda g: [x.double() for x in g["outs"]]),
     r"must be bfloat16, float16 or float32, but outs\[0\] is Double"),
    ("channels not a multiple of 4", dict(outs=lambda g: [x[..., :6] for x in g["outs"]]), "positive multiple of 4"),
    ("out of float64", dict(out=lambda g: g["out"].double()), "out must have shape"),
    ("lse of float64", dict(lse=lambda g: g["lse"].double()), "lse must be float32"),
    ("float32 part rows on 8 bytes", dict(outs=lambda g: [torch.empty(2, 2, 4, 514)[..., 2:] for _ in g["outs"]]),
     r"rows on boundaries of 4 elements, but outs\[0\] \(Float\)"),
    ("lse laid over out's bytes", dict(lse=lambda g: g["out"].view(-1)[:32].view(torch.float32).view(2, 4, 2)),
     r"^lse overlaps out in memory; out and lse must not share a byte"),
    ("lse one row into lses[1]", dict(lses=lambda g: [g["lses"][0], backed(g["lses"][1], 8)],
                                      lse=lambda g: over(g["lses"][1], g["lse"], 8 * 4)), r"^lse overlaps lses\[1\] in memory"),
    ("out one row into outs[1]", dict(outs=lambda g: [g["outs"][0], backed(g["outs"][1], 512)],
                                      out=lambda g: over(g["outs"][1], g["out"], 512 * 2)), r"^out overlaps outs\[1\] in memory"),
    ("out over lses[0]", dict(lses=lambda g: [backed(g["lses"][0], 4096), g["lses"][1]], out=lambda g: over(g["lses"][0], g["out"])),
     r"^out overlaps lses\[0\] in memory"),
    ("out with a stride of 0", dict(out=lambda g: g["out"][:, :1].expand(g["out"].shape)), r"^out has elements that share memory"),
    ("lse with a stride of 0", dict(lse=lambda g: g["lse"][..., :1].expand(g["lse"].shape)), r"^lse has elements that share memory"),
    ("a part on another device", dict(lses=lambda g: [g["lses"][0], g["lses"][1].to("meta")]),
     r"^lses\[1\] is on meta but outs\[0\] is on cpu; every tensor of the merge must be on outs\[0\]'s device"),
]


@pytest.mark.parametrize("what, change, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_bad_parts_are_refused(emu, refusals_change_nothing, what, change, message):
    outs, lses = make_parts((2, 2, 4), 512, 2, BF16, [], seed=1)
    given = {"outs": outs, "lses": lses, "out": torch.empty_like(outs[0]), "lse": torch.empty_like(lses[0])}
    for key, make in change.items():
        given[key] = make(given)
    with pytest.raises(RuntimeError, match=message):
        quirl.merge_attention_states(given["outs"], given["lses"], out=given["out"], lse=given["lse"])
