"""The block-scaled float8 cache (656-byte rows: 512 e4m3 values, four float32
group scales, 64 bfloat16 rope channels) end to end on the emulated device,
against float64 attention over the dequantised cache, each value rounded once
to bfloat16 as the kernel promises to convert it."""

import math

import pytest
import torch

import quirl
from paged_cache import Batch, make_batch, reference, repaged, tolerances

BF16 = torch.bfloat16
E4M3 = torch.float8_e4m3fn
GROUP = 128
# Value groups of the keys span five orders of magnitude (the query's channels
# the inverse, so every group weighs alike in the scores): a conversion that
# takes another group's scale is off by a factor of 10 or more.
GROUP_MAGNITUDES = torch.tensor([1e-3, 1e2, 1.0, 1e-1], dtype=torch.float64)


def bf16_round_once(x: torch.Tensor) -> torch.Tensor:
    """float64 x rounded once to the nearest bfloat16 (ties to even), as float64; normal range only."""
    mantissa, exponent = torch.frexp(x)
    return torch.ldexp(torch.round(mantissa * 256) / 256, exponent.double())


def dequantise(rows: torch.Tensor) -> torch.Tensor:
    """float64 [..., 576] of uint8 rows [..., 656] as the kernel is to see them: e4m3 x group
    scale rounded once to bfloat16, then the bfloat16 rope channels."""
    values = rows[..., :512].contiguous().view(E4M3).double()
    scales = rows[..., 512:528].contiguous().view(torch.float32).double()
    rope = rows[..., 528:].contiguous().view(BF16).double()
    return torch.cat([bf16_round_once(values * scales.repeat_interleave(GROUP, -1)), rope], -1)


def group_scaled_batch(seqlens, heads_q, seqlen_q, causal, page_size, seed, device) -> Batch:
    batch = make_batch(seqlens, heads_q, 1, seqlen_q, causal, BF16, seed=seed, page_size=page_size)
    per_channel = torch.cat([GROUP_MAGNITUDES.repeat_interleave(GROUP), torch.ones(64, dtype=torch.float64)])
    batch.kcache = (batch.kcache.double() * per_channel).to(BF16).to(device)
    batch.q = (batch.q.double() / per_channel).to(BF16).to(device)
    batch.block_table, batch.seqlens = batch.block_table.to(device), batch.seqlens.to(device)
    return batch


# (name, key lengths, heads_q, seqlen_q, causal, page size, multiprocessors, extras)
CASES = [
    ("64-token pages, tile edges", [1, 63, 64, 65, 129, 0], 16, 1, False, 64, 132, ()),
    ("1-token pages, 3-D cache", [1, 70, 130], 16, 1, False, 1, 132, ("3d",)),
    ("256-token pages, 128 heads", [300, 5], 128, 1, False, 256, 132, ()),
    ("split sequence, two positions, causal", [2000, 65], 16, 2, True, 64, 6, ()),
    ("split over 1-token pages, causal, caller buffers", [700, 3], 16, 2, True, 1, 5, ("out",)),
    ("split over 256-token pages, 128 heads, causal", [1100, 64], 128, 2, True, 256, 6, ()),
]


def check_case(name, seqlens, heads_q, seqlen_q, causal, page_size, extras, device="cpu"):
    """Runs one case of CASES on the active build and compares it with the reference."""
    batch = group_scaled_batch(seqlens, heads_q, seqlen_q, causal, page_size, seed=len(name), device=device)
    stored = quirl.quantize_kv_cache_fp8_blockwise(batch.kcache)
    cache = stored[:, :, 0] if "3d" in extras else stored
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, seqlen_q * heads_q, 1)
    buffers = {}
    if "out" in extras:
        b = len(seqlens)
        buffers = dict(out=torch.full((b, seqlen_q, heads_q, 512), float("nan"), dtype=BF16, device=device),
                       lse=torch.full((b, heads_q, seqlen_q), float("nan"), device=device),
                       workspace=torch.empty(quirl.mla_workspace_size(b, seqlen_q, heads_q, 1, device), dtype=torch.uint8,
                                             device=device))
    out, lse = quirl.mha_fwd_kvcache_mla(batch.q, cache, batch.block_table, batch.seqlens, schedule, num_splits,
                                         softmax_scale=batch.scale, causal=causal, **buffers)
    out, lse = out.cpu(), lse.cpu()
    batch.kcache = dequantise(stored.cpu())
    batch.block_table, batch.seqlens = batch.block_table.cpu(), batch.seqlens.cpu()
    ref_out, ref_lse = reference(batch)
    magnitude = GROUP_MAGNITUDES.repeat_interleave(GROUP)
    atol, rtol = tolerances(BF16)
    torch.testing.assert_close(out.double() / magnitude, ref_out / magnitude, atol=atol, rtol=rtol)
    assert torch.equal(torch.isinf(lse), torch.isinf(ref_lse))
    finite = ~torch.isinf(ref_lse)
    torch.testing.assert_close(lse.double()[finite], ref_lse[finite], atol=1e-5, rtol=1e-6)


@pytest.mark.parametrize("seed", [1, 7], ids=["seed1", "seed7"])
@pytest.mark.parametrize("name, seqlens, heads_q, seqlen_q, causal, page_size, sm_count, extras", CASES, ids=[c[0] for c in CASES])
def test_matches_attention_over_the_dequantised_cache(emu, name, seqlens, heads_q, seqlen_q, causal, page_size, sm_count, extras,
                                                      seed):
    """Catches a value converted with another group's scale (or none), rope
    channels copied to the wrong place or late (after the scores read them),
    rows past the key length not zero, and the per-tensor scale path taken.
    Each output channel is compared relative to its group's magnitude."""
    quirl.use_emulator(seed=seed, multiprocessor_count=sm_count)
    check_case(name, seqlens, heads_q, seqlen_q, causal, page_size, extras)


def tie_scales(codes: torch.Tensor, count: int, seed: int) -> torch.Tensor:
    """float32 scales s, one per e4m3 code, for which float(code) x s rounded to
    float32 lies exactly halfway between two bfloat16 values while the exact
    product does not, on the side that rounding the float32 product again to
    bfloat16 (to even) gets wrong."""
    g = torch.Generator().manual_seed(seed)
    e = codes.view(E4M3).double()
    ties = (1 + (2 * torch.randint(0, 128, (count,), generator=g) + 1) / 256).double()  # 1.xxxxxxx1 in bfloat16 terms
    s = (ties / e).float()
    best, found = s, torch.zeros_like(s, dtype=torch.bool)
    for candidate in (s, torch.nextafter(s, torch.full_like(s, math.inf)), torch.nextafter(s, torch.full_like(s, -math.inf))):
        exact = candidate.double() * e
        tells_apart = bf16_round_once(exact) != exact.float().to(BF16).double()
        best = torch.where(~found & tells_apart, candidate, best)
        found |= tells_apart
    return best


def check_one_key_values(device="cpu"):
    """With one key per sequence (and scores 0) the output is the key's value
    channels as the kernel converted them: e4m3 x scale rounded once to
    bfloat16, bit for bit. A conversion through a float32 product rounded twice
    fails on the tie cases; one with another group's scale, or the scale
    rounded to bfloat16 first, on nearly all."""
    g = torch.Generator().manual_seed(5)
    batch_size = 8
    codes = torch.randint(0x30, 0x60, (batch_size, 512), generator=g, dtype=torch.uint8)  # e4m3 magnitudes 2^-1 .. 2^5
    codes[:, ::2] = torch.tensor([0x3F, 0x3D, 0x3B, 0x3E], dtype=torch.uint8).repeat(64)  # 1.875, 1.625, 1.375, 1.75
    codes |= torch.randint(0, 2, codes.shape, generator=g, dtype=torch.uint8) << 7  # signs
    tie_code = codes[:, 0:512:GROUP]  # 1.875: every eighth channel of a group takes its scale to a tie
    scales = tie_scales(tie_code.reshape(-1) & 0x7F, batch_size * 4, seed=6).reshape(batch_size, 4)
    scales[:, 1] *= 2.0 ** 20  # groups far apart, exactly (powers of two keep the ties)
    scales[:, 3] *= 2.0 ** -20
    rope = torch.randn(batch_size, 64, generator=g).to(BF16)
    rows = torch.cat([codes, scales.contiguous().view(torch.uint8), rope.view(torch.uint8)], -1)  # [batch, 656]
    kcache = torch.zeros(batch_size, 64, 1, 656, dtype=torch.uint8)
    kcache[:, 0, 0] = rows  # sequence b's one key is the first slot of page b
    q = torch.zeros(batch_size, 1, 16, 576, dtype=BF16)  # P = exp(0) = 1 exactly
    seqlens = torch.ones(batch_size, dtype=torch.int32)
    block_table = torch.arange(batch_size, dtype=torch.int32)[:, None]
    kcache, q, seqlens, block_table = (t.to(device) for t in (kcache, q, seqlens, block_table))
    schedule, num_splits = quirl.get_mla_metadata(seqlens, 16, 1)
    out, _ = quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits, softmax_scale=0.1)
    out = out.cpu()

    exact = codes.view(E4M3).double() * scales.double().repeat_interleave(GROUP, -1)
    expected = bf16_round_once(exact)
    twice = exact.float().to(BF16).double()
    assert int((expected != twice).sum()) >= batch_size * 4 * 16 // 2  # the fixture holds the cases that tell the two apart
    assert torch.equal(out.double(), expected[:, None, None, :].expand(out.shape))


def test_one_key_returns_each_value_rounded_once(emu):
    check_one_key_values()


# (name, e4m3 codes of every value channel, the four group scales, rope fill or None)
SCALE_EDGES = [
    ("scale 0 gives 0", (0x30, 0x7E), [0.0, -0.0, 1.0, 0.0], None),
    ("huge scales, products up to bfloat16's largest", (0x7E, 0x30), [2.0 ** 118 * 1.1, -(2.0 ** 120), 2.0 ** 126 * 1.9, 1.0], None),
    ("a product past bfloat16's range is infinite", (0x7E, 0x30), [2.0 ** 126, 1.0, 1.0, 1.0], None),
    ("tiny scales stay in bfloat16's normal range", (0x01, 0x7E), [2.0 ** -100, 2.0 ** -116 * 1.7, 1.0, 2.0 ** -64 * 1.3], None),
    ("scales of 24 significant bits near ties", (0x3F, 0x3D), [1 + 2.0 ** -23, 1.5 - 2.0 ** -23, 1.0 / 3, 1.0 / 7], None),
    ("NaN byte 0x7f in a value channel", (0x7F, 0x30), [1.0, 1.0, 1.0, 1.0], None),
    ("NaN byte 0xff in a value channel", (0xFF, 0x30), [1.0, 1.0, 1.0, 1.0], None),
    ("NaN in a rope channel", (0x30, 0x38), [1.0, 1.0, 1.0, 1.0], float("nan")),
]


def once_rounded(exact: torch.Tensor) -> torch.Tensor:
    """float64 products rounded once to bfloat16, the ones past its largest finite value infinite."""
    largest = 2.0 ** 127 * (2 - 2.0 ** -7)
    halfway = largest + 2.0 ** 119  # ties round to even: up, to infinity
    rounded = torch.where(exact == 0, exact, bf16_round_once(torch.where(exact == 0, torch.ones_like(exact), exact)))
    return torch.where(exact.abs() >= halfway, torch.copysign(torch.full_like(exact, math.inf), exact), rounded)


@pytest.mark.parametrize("name, codes, scales, rope_fill", SCALE_EDGES, ids=[c[0] for c in SCALE_EDGES])
def test_one_key_at_the_scale_edges(emu, name, codes, scales, rope_fill):
    """With one key and scores 0 the output is the key's values as converted:
    e4m3 x scale rounded once to bfloat16 for every float32 scale (0, past
    bfloat16's range, tiny, and scales whose products fall near ties, which a
    product scale cut to 20 bits on the wrong side rounds the other way), and
    NaN everywhere when a byte or a rope channel is NaN, or a product infinite
    (its scores, 0 times the key, are NaN)."""
    row_codes = torch.tensor(codes, dtype=torch.uint8).repeat(256)
    scale = torch.tensor(scales, dtype=torch.float32)
    rope = torch.full((64,), 0.5 if rope_fill is None else rope_fill).to(BF16)
    rope[1:] = 0.5
    row = torch.cat([row_codes, scale.view(torch.uint8), rope.view(torch.uint8)])
    kcache = torch.zeros(1, 64, 1, 656, dtype=torch.uint8)
    kcache[0, 0, 0] = row
    q = torch.zeros(1, 1, 16, 576, dtype=BF16)
    seqlens = torch.ones(1, dtype=torch.int32)
    schedule, num_splits = quirl.get_mla_metadata(seqlens, 16, 1)
    out, lse = quirl.mha_fwd_kvcache_mla(q, kcache, torch.zeros(1, 1, dtype=torch.int32), seqlens, schedule, num_splits,
                                         softmax_scale=0.1)
    values = row_codes.view(E4M3).double()
    expected = once_rounded(values * scale.double().repeat_interleave(GROUP))
    if not bool(torch.isfinite(expected).all()) or rope_fill is not None and math.isnan(rope_fill):
        assert bool(torch.isnan(out).all()) and bool(torch.isnan(lse).all())
        return
    assert torch.equal(out[0, 0].double(), expected.expand(16, 512))
    assert torch.equal(lse, torch.zeros_like(lse))


def call(**changes):
    """A valid block-scaled call through the package, with some arguments replaced."""
    args = dict(q=torch.randn(1, 1, 16, 576).to(BF16), kcache=torch.zeros(4, 64, 1, 656, dtype=torch.uint8),
                block_table=torch.tensor([[0, 1]], dtype=torch.int32), cache_seqlens=torch.tensor([100], dtype=torch.int32),
                kv_scale=None)
    args.update({k: v(args) if callable(v) else v for k, v in changes.items()})
    return args


REFUSALS = [
    ("float16 q", call(q=lambda a: a["q"].half()),
     "a uint8 kcache (the block-scaled float8 layout, whose rope channels are bfloat16) needs q in bfloat16, but q is Half"),
    ("kv_scale given", call(kv_scale=0.5),
     "kv_scale applies to a float8_e4m3fn kcache only; a uint8 (block-scaled float8) cache carries a scale for each group "
     "of 128 channels in every row"),
    ("576 bytes per token", call(kcache=torch.zeros(4, 64, 1, 576, dtype=torch.uint8)),
     "a uint8 kcache is the block-scaled float8 layout of 656 bytes per token (512 e4m3 values, 4 float32 scales, 64 bfloat16 "
     "rope channels), but it has shape [4, 64, 1, 576]"),
    ("657 bytes per token, 3-D", call(kcache=torch.zeros(4, 64, 657, dtype=torch.uint8)),
     "a uint8 kcache is the block-scaled float8 layout of 656 bytes per token (512 e4m3 values, 4 float32 scales, 64 bfloat16 "
     "rope channels), but it has shape [4, 64, 657]"),
    ("656 int8 elements", call(kcache=torch.zeros(4, 64, 1, 656, dtype=torch.int8)),
     "a kcache of 656 elements per token is the block-scaled float8 layout and must have dtype uint8, but it has Char"),
    ("656 float8 elements", call(kcache=torch.zeros(4, 64, 1, 656, dtype=E4M3)),
     "a kcache of 656 elements per token is the block-scaled float8 layout and must have dtype uint8, but it has Float8_e4m3fn"),
    ("rows off a 16-byte boundary", call(kcache=torch.zeros(4, 64, 1, 672, dtype=torch.uint8)[..., 8:664]),
     "a float8 kcache must start on a 16-byte boundary and have strides of whole 16-byte units, but it has strides "
     "[43008, 672, 672, 1]"),
]


@pytest.mark.parametrize("what, args, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(emu, refusals_change_nothing, what, args, message):
    """Each refusal with its message, before any launch."""
    schedule, num_splits = quirl.get_mla_metadata(args["cache_seqlens"], 16, 1)
    with pytest.raises(RuntimeError) as info:
        quirl.mha_fwd_kvcache_mla(args["q"], args["kcache"], args["block_table"], args["cache_seqlens"], schedule, num_splits,
                                  softmax_scale=0.1, kv_scale=args["kv_scale"])
    assert str(info.value).split("\nException raised from")[0] == message


def test_quantiser_round_trip():
    """Catches scales that are not each group's amax / 448 (or a group of zeros
    not scale 1), values placed in another group or rounded coarser than e4m3's
    half unit, rope channels changed, and bytes out of their documented places."""
    g = torch.Generator().manual_seed(3)
    cache = (torch.randn(3, 64, 1, 576, generator=g) * torch.logspace(-4, 2, 576)).to(BF16)
    cache[0, 0, 0, 128:256] = 0
    stored = quirl.quantize_kv_cache_fp8_blockwise(cache)
    assert stored.dtype == torch.uint8 and stored.shape == (3, 64, 1, 656)
    values = cache[..., :512].double().reshape(3, 64, 1, 4, GROUP)
    amax = values.abs().amax(-1)
    scales = stored[..., 512:528].contiguous().view(torch.float32)
    expected_scales = torch.where(amax > 0, (amax.float() / 448), torch.ones_like(amax.float()))
    assert torch.equal(scales, expected_scales)
    e4m3 = stored[..., :512].contiguous().view(E4M3).double().reshape(3, 64, 1, 4, GROUP)
    assert torch.equal(e4m3.abs().amax(-1), torch.where(amax > 0, 448.0, 0.0).double())
    x = values / scales.double()[..., None]
    err = (e4m3 - x).abs()
    normal = x.abs() >= 2.0 ** -6
    assert bool((err[normal] <= 2.0 ** -4 * x.abs()[normal] * (1 + 1e-6)).all()) and bool((err[~normal] <= 2.0 ** -10).all())
    assert torch.equal(stored[..., 528:], cache[..., 512:].contiguous().view(torch.uint8))

    flat = quirl.quantize_kv_cache_fp8_blockwise(cache[:, :, 0])
    assert flat.shape == (3, 64, 656) and torch.equal(flat, stored[:, :, 0])
    with pytest.raises(ValueError, match="^cache must be floating with 576 channels per token"):
        quirl.quantize_kv_cache_fp8_blockwise(cache[..., :512])
