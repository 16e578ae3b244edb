"""merge_attention_states on the emulated device against the merge written in
float64, and attention over split key sets merged back into the whole."""

import math

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch

BF16, F16 = torch.bfloat16, torch.float16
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
    """`count` parts of random rows; `empties` lists (part, lse value) pairs that
    make every other row of that part empty, with NaN in its output there."""
    g = torch.Generator().manual_seed(seed)
    lse_shape = (rows[0], rows[2], rows[1]) if len(rows) == 3 else rows[::-1]
    outs = [torch.randn(*rows, head_dim, generator=g).to(dtype) for _ in range(count)]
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
]


@pytest.mark.parametrize("name, rows, head_dim, count, dtype, empties", CASES, ids=[c[0] for c in CASES])
def test_merge_matches_float64(emu, name, rows, head_dim, count, dtype, empties):
    outs, lses = make_parts(rows, head_dim, count, dtype, empties, seed=len(name))
    out, lse = quirl.merge_attention_states(outs, lses)
    ref_out, ref_lse = reference_merge(outs, lses, ROWS_OF_LSE[len(rows)])
    assert out.dtype == dtype and out.shape == outs[0].shape and lse.shape == lses[0].shape
    assert not torch.isnan(out).any() and not torch.isnan(lse).any()
    torch.testing.assert_close(out.double(), ref_out, atol=1e-2 if dtype == BF16 else 2e-3, rtol=1e-2)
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



REFUSALS = [
    ("no parts", dict(outs=lambda o: [], lses=lambda l: []), "takes 1 to 64 parts"),
    ("65 parts", dict(outs=lambda o: o[:1] * 65, lses=lambda l: l[:1] * 65), "takes 1 to 64 parts"),
    ("fewer lses than outs", dict(lses=lambda l: l[:1]), "one lse per out"),
    ("parts of two shapes", dict(outs=lambda o: [o[0], o[1][:1]]), r"outs\[1\] must have outs\[0\]'s shape"),
    ("lse in the out row order", dict(lses=lambda l: [x.transpose(1, 2).contiguous() for x in l]), r"lses\[0\] must have shape"),
    ("float32 outputs", dict(outs=lambda o: [x.float() for x in o]), "must be bfloat16 or float16"),
    ("channels not a multiple of 4", dict(outs=lambda o: [x[..., :6] for x in o]), "positive multiple of 4"),
    ("out of another dtype", dict(out=lambda o: o.half()), "out must have shape"),
    ("lse of float64", dict(lse=lambda l: l.double()), "lse must be float32"),
]


@pytest.mark.parametrize("what, change, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_bad_parts_are_refused(emu, what, change, message):
    outs, lses = make_parts((2, 2, 4), 512, 2, BF16, [], seed=1)
    given = {"outs": outs, "lses": lses, "out": torch.empty_like(outs[0]), "lse": torch.empty_like(lses[0])}
    for key, make in change.items():
        given[key] = make(given[key])
    with pytest.raises(RuntimeError, match=message):
        quirl.merge_attention_states(given["outs"], given["lses"], out=given["out"], lse=given["lse"])
