"""A float8 e4m3 cache end to end on the emulated device, against float64
attention over the dequantised cache (stored x scale): the cache's own
quantisation error is not the kernel's, so the tolerances are those of the
bfloat16 / float16 output."""

import math

import pytest
import torch

import quirl
from paged_cache import PAGE, assert_matches, make_batch, reference, tolerances

BF16, F16 = torch.bfloat16, torch.float16
E4M3 = torch.float8_e4m3fn


# kv_scale x 2^s and the query x 2^-s: the same scores, the output x 2^s.
POWER_SHIFTED = {"huge": 100, "tiny": -100}


def quantise(batch, mode):
    """The stored cache and the kv_scale argument for a scale mode."""
    if mode == "amax":  # the quantiser's default, as a tensor
        return quirl.quantize_kv_cache_fp8(batch.kcache)
    if mode == "float":  # a Python float, converted by the package
        stored, _ = quirl.quantize_kv_cache_fp8(batch.kcache, 0.0125)
        return stored, 0.0125
    if mode == "one":  # stored values are the real ones: the scale 1.0, said
        return batch.kcache.float().clamp(-448, 448).to(E4M3), 1.0
    if mode in POWER_SHIFTED:  # the quantiser's scale: the call shifts it and the query
        return quirl.quantize_kv_cache_fp8(batch.kcache)
    if mode == "subnormal":  # every stored magnitude below e4m3's smallest normal 2^-6
        amax = batch.kcache.float().abs().max()
        stored, scale = quirl.quantize_kv_cache_fp8(batch.kcache, amax * 2.0 ** 7)
        bits = stored.view(torch.uint8)
        exponent, mantissa = (bits >> 3) & 0xF, bits & 0x7
        assert bool((exponent == 0).all()) and int(((exponent == 0) & (mantissa != 0)).sum()) > stored.numel() // 4
        return stored, scale
    raise ValueError(mode)


# (name, key lengths, heads_q, heads_kv, seqlen_q, causal, q dtype, multiprocessors, scale mode, extras)
CASES = [
    ("tile edges, whole sequences", [0, 1, 63, 64, 65, 127, 128, 129], 16, 1, 1, False, BF16, 132, "amax", ()),
    ("tile edges f16, float scale", [63, 64, 65, 191, 192, 193], 16, 1, 1, False, F16, 132, "float", ()),
    ("split sequences, two positions, causal", [3000, 65, 1], 64, 1, 2, True, BF16, 6, "amax", ()),
    ("split and whole, f16 causal, scale 1", [2100, 64, 0, 300], 32, 1, 2, True, F16, 8, "one", ()),
    ("subnormal stored values, split", [1500, 129], 16, 1, 1, False, BF16, 4, "subnormal", ()),
    ("subnormal stored values f16, causal", [700, 70], 16, 1, 3, True, F16, 132, "subnormal", ()),
    ("two key heads", [150, 64], 32, 2, 2, False, F16, 132, "amax", ()),
    ("one latent head as a 3-D cache, 128 heads", [400, 70], 128, 1, 1, False, BF16, 132, "amax", ("3d",)),
    ("zero pages", [200, 130], 16, 1, 1, False, BF16, 132, "amax", ("zero_pages",)),
    ("padded block-table rows, caller buffers", [260, 5, 0], 16, 1, 2, True, F16, 3, "amax", ("padded", "out")),
    ("bfloat16 query rows past float16's range and below its subnormals", [300, 70], 16, 1, 2, False, BF16, 132, "amax",
     ("query_range",)),
    ("the same, causal and split", [900, 65], 16, 1, 2, True, BF16, 8, "amax", ("query_range",)),
    ("scale 2^100 x amax / 448, query rows x 2^-100", [300, 64], 16, 1, 2, True, BF16, 8, "huge", ()),
    ("scale 2^-100 x amax / 448, query rows x 2^100", [300, 64], 16, 1, 1, False, BF16, 132, "tiny", ()),
]


@pytest.mark.parametrize("seed", [1, 7], ids=["seed1", "seed7"])
@pytest.mark.parametrize("name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count, mode, extras", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_attention_over_the_dequantised_cache(emu, name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count,
                                                      mode, extras, seed):
    """Catches a wrong conversion or fragment layout of the tile read into the
    products' registers, a tile read before its bytes landed, the scale missing
    from (or applied twice to) the scores, the log-sum-exp or the output of
    whole or split entries, and rows beyond the key length not zero."""
    quirl.use_emulator(seed=seed, multiprocessor_count=sm_count)
    batch = make_batch(seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, seed=len(name))
    if "zero_pages" in extras:  # every page of the first sequence holds zeros
        batch.kcache[batch.block_table[0, : math.ceil(seqlens[0] / PAGE)].long()] = 0
    if "query_range" in extras:  # heads 0..7 near 2^-28 (under float16's subnormals), 8..15 near 2^17 (past its largest)
        batch.q[:, :, :8] *= 2.0 ** -28
        batch.q[:, :, 8:] *= 2.0 ** 17
    if "padded" in extras:  # rows longer than any sequence needs, padded with -1
        batch.block_table = torch.cat([batch.block_table, torch.full((len(seqlens), 3), -1, dtype=torch.int32)], 1)
    stored, kv_scale = quantise(batch, mode)
    scale = 1.0 if kv_scale is None else float(kv_scale)
    cache = stored[:, :, 0] if "3d" in extras else stored
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, seqlen_q * heads_q // heads_kv, heads_kv)
    buffers = {}
    if "out" in extras:
        b = len(seqlens)
        buffers = dict(out=torch.full((b, seqlen_q, heads_q, 512), float("nan"), dtype=dtype),
                       lse=torch.full((b, heads_q, seqlen_q), float("nan")),
                       workspace=torch.empty(quirl.mla_workspace_size(b, seqlen_q, heads_q, heads_kv, "cpu"), dtype=torch.uint8))
    shift = 2.0 ** POWER_SHIFTED.get(mode, 0)
    out, lse = quirl.mha_fwd_kvcache_mla(batch.q / shift, cache, batch.block_table, batch.seqlens, schedule, num_splits,
                                         softmax_scale=batch.scale, causal=causal, kv_scale=kv_scale if shift == 1 else kv_scale * shift,
                                         **buffers)
    assert not torch.isnan(out).any() and not torch.isnan(lse).any()
    out = out / shift  # exact: a power of two
    batch.kcache = stored.double() * scale
    assert_matches(out, lse, batch)


# (name, sequence, key position, channel, NaN byte, causal, q dtype): one stored NaN byte of sequence 0
NAN_BYTES = [
    ("0x7f in a rope channel", 250, 540, 0x7F, False, BF16),
    ("0xff in a value channel", 5, 100, 0xFF, False, F16),
    ("0xff in a value channel, bfloat16 query", 64, 300, 0xFF, False, BF16),
    ("0x7f in the last key's rope channel, causal", 299, 560, 0x7F, True, F16),
]


@pytest.mark.parametrize("sm_count", [1, 132], ids=["1 SM whole", "132 SMs split"])
@pytest.mark.parametrize("name, position, channel, byte, causal, dtype", NAN_BYTES, ids=[c[0] for c in NAN_BYTES])
def test_nan_bytes_reach_exactly_the_rows_that_use_them(emu, name, position, channel, byte, causal, dtype, sm_count):
    """Catches a NaN byte of the cache converted to a number (0x7f as 480), lost in
    the maximum or the sums of a split or whole row, and NaN leaking into rows or
    sequences it does not reach."""
    quirl.use_emulator(seed=1, multiprocessor_count=sm_count)
    batch = make_batch([300, 0, 70], 16, 1, 2, causal, dtype, seed=3)
    stored, kv_scale = quirl.quantize_kv_cache_fp8(batch.kcache)
    page, slot = int(batch.block_table[0, position // PAGE]), position % PAGE
    stored.view(torch.uint8)[page, slot, 0, channel] = byte
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 32, 1)
    out, lse = quirl.mha_fwd_kvcache_mla(batch.q, stored, batch.block_table, batch.seqlens, schedule, num_splits,
                                         softmax_scale=batch.scale, causal=causal, kv_scale=kv_scale)
    batch.kcache = stored.double() * float(kv_scale)
    ref_out, ref_lse = reference(batch)
    row_nan = torch.isnan(ref_out).any(-1)  # [b, s, h]
    assert bool(row_nan.any()) and bool((~row_nan[0]).any() if causal else True), "the case must reach some rows, not all"
    assert torch.equal(torch.isnan(out).any(-1), row_nan) and torch.equal(torch.isnan(out).all(-1), row_nan)
    assert torch.equal(torch.isnan(lse), row_nan.transpose(1, 2)) and bool(torch.isposinf(lse[1]).all())
    atol, rtol = tolerances(dtype)
    torch.testing.assert_close(out.double()[~row_nan], ref_out[~row_nan], atol=atol, rtol=rtol)
    finite = torch.isfinite(ref_lse)
    torch.testing.assert_close(lse.double()[finite], ref_lse[finite], atol=1e-5, rtol=1e-6)


def fp8_call(**changes):
    """A valid float8 call through the package, with some arguments replaced."""
    kcache = torch.randn(4, 64, 1, 576).to(E4M3)
    seqlens = torch.tensor([100], dtype=torch.int32)
    args = dict(q=torch.randn(1, 1, 16, 576).to(BF16), kcache=kcache, block_table=torch.tensor([[0, 1]], dtype=torch.int32),
                cache_seqlens=seqlens, kv_scale=0.5)
    args.update({k: v(args) if callable(v) else v for k, v in changes.items()})
    return args


NORMAL = "kv_scale must be a normal float32 greater than 0 (finite, at least 1.17549e-38 = 2^-126), got "
NO_SCALE = ("a float8_e4m3fn kcache needs its kv_scale (real value = stored x kv_scale); pass kv_scale=1.0 for values stored "
            "unscaled")
REFUSALS = [
    ("float8 e5m2 cache", fp8_call(kcache=lambda a: a["kcache"].float().to(torch.float8_e5m2)),
     "kcache dtype Float8_e5m2 is not supported: a float8 cache must be torch.float8_e4m3fn"),
    ("float8 e4m3fnuz cache", fp8_call(kcache=lambda a: a["kcache"].float().to(torch.float8_e4m3fnuz)),
     "kcache dtype Float8_e4m3fnuz is not supported: a float8 cache must be torch.float8_e4m3fn"),
    ("float32 q with a float8 cache", fp8_call(q=lambda a: a["q"].float()),
     "a float8_e4m3fn kcache needs q in bfloat16 or float16, but q is Float"),
    ("float8 q", fp8_call(q=lambda a: a["q"].to(E4M3)), "a float8_e4m3fn kcache needs q in bfloat16 or float16, but q is Float8_e4m3fn"),
    ("scale of two elements", fp8_call(kv_scale=torch.ones(2)), "kv_scale must hold one element (a per-tensor scale), but it has 2"),
    ("empty scale", fp8_call(kv_scale=torch.ones(0)), "kv_scale must hold one element (a per-tensor scale), but it has 0"),
    ("float64 scale", fp8_call(kv_scale=torch.ones(1, dtype=torch.float64)), "kv_scale must have dtype float32, but it has Double"),
    ("scale 0", fp8_call(kv_scale=0.0), NORMAL + "0.0"),
    ("negative scale", fp8_call(kv_scale=-0.5), NORMAL + "-0.5"),
    ("NaN scale", fp8_call(kv_scale=math.nan), NORMAL + "nan"),
    ("infinite scale", fp8_call(kv_scale=math.inf), NORMAL + "inf"),
    ("scale 0 as a float32", fp8_call(kv_scale=1e-50), NORMAL + "1e-50"),
    ("subnormal scale", fp8_call(kv_scale=1e-45), NORMAL + "1e-45"),
    ("largest subnormal scale", fp8_call(kv_scale=2.0 ** -126 * (1 - 2.0 ** -23)), NORMAL + "1.1754942106924411e-38"),
    ("no scale", fp8_call(kv_scale=None), NO_SCALE),
    ("scale inf as a float32", fp8_call(kv_scale=1e300), NORMAL + "1e+300"),
    ("scale on another device", fp8_call(kv_scale=torch.ones(1, device="meta")),
     "kv_scale is on meta but q is on cpu; every tensor of the call must be on q's device"),
    ("scale with a bfloat16 cache", fp8_call(kcache=lambda a: a["kcache"].to(BF16)),
     "kv_scale applies to a float8_e4m3fn kcache only; a BFloat16 cache holds its values unscaled"),
    ("cache off a 16-byte boundary", fp8_call(kcache=torch.zeros(4, 64, 1, 592, dtype=E4M3)[..., 8:584]),
     "a float8 kcache must start on a 16-byte boundary and have strides of whole 16-byte units, but it has strides [37888, 592, 592, 1]"),
]


@pytest.mark.parametrize("what, args, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(emu, refusals_change_nothing, what, args, message):
    """Each refusal with its message, before any launch."""
    schedule, num_splits = quirl.get_mla_metadata(args["cache_seqlens"], 16, 1)
    with pytest.raises(RuntimeError) as info:
        quirl.mha_fwd_kvcache_mla(args["q"], args["kcache"], args["block_table"], args["cache_seqlens"], schedule, num_splits,
                                  softmax_scale=0.1, kv_scale=args["kv_scale"])
    assert str(info.value).split("\nException raised from")[0] == message


def float8_step(path: str, kv_scale):
    """A float8 call of one front-end: dense over 64-token pages or 16-token pages, packed, sparse."""
    if path == "sparse":
        from sparse_cache import make_sparse_batch

        b = make_sparse_batch(2, 1, 16, 65, 64, seed=2)
        return lambda: quirl.mla_decode_sparse(b.q, b.kcache.to(E4M3), b.indices, softmax_scale=b.scale, kv_scale=kv_scale)
    batch = make_batch([100, 30], 16, 1, 1, False, BF16, seed=2, page_size=16 if path == "dense, 16-token pages" else 64)
    stored = batch.kcache.to(E4M3)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 16, 1)
    if path == "packed":
        cu = torch.tensor([0, 1, 2], dtype=torch.int32)
        return lambda: quirl.mha_fwd_kvcache_mla_varlen(batch.q[:, 0], stored, batch.block_table, batch.seqlens, cu, 1, schedule,
                                                        num_splits, softmax_scale=batch.scale, kv_scale=kv_scale)
    return lambda: quirl.mha_fwd_kvcache_mla(batch.q, stored, batch.block_table, batch.seqlens, schedule, num_splits,
                                             softmax_scale=batch.scale, kv_scale=kv_scale)


FLOAT8_PATHS = ["dense, 64-token pages", "dense, 16-token pages", "packed", "sparse"]


@pytest.mark.parametrize("path", FLOAT8_PATHS)
@pytest.mark.parametrize("kv_scale, message", [(1e-45, NORMAL + "1e-45"), (None, NO_SCALE)], ids=["subnormal scale", "no scale"])
def test_every_float8_path_refuses_a_scale_it_cannot_use(emu, refusals_change_nothing, path, kv_scale, message):
    """A subnormal scale passed "finite and above 0" and gave all-NaN output from
    a sequence's second tile on; a forgotten one silently meant 1."""
    call = float8_step(path, kv_scale)
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value).split("\nException raised from")[0] == message


def test_original_schema_keeps_the_query_dtype(emu, refusals_change_nothing):
    """The original operator's checks are unchanged: a float8 cache is another dtype there."""
    args = fp8_call()
    schedule, num_splits = emu.get_mla_metadata(args["cache_seqlens"], 16, 1)
    kcache = args["kcache"]
    with pytest.raises(RuntimeError, match="^query and key must have the same dtype"):
        emu.mha_fwd_kvcache_mla(args["q"], kcache, kcache[..., :512], 512, args["cache_seqlens"], args["block_table"], 0.1, False,
                                schedule, num_splits, 0)


def test_quantiser_round_trip():
    """Catches a scale that is not amax / 448, values beyond +-448 turned NaN
    instead of clamped, an all-zero cache turned NaN, and rounding coarser than
    e4m3's (half a unit: 2^-4 relative for normals, 2^-10 absolute below 2^-6)."""
    g = torch.Generator().manual_seed(3)
    cache = (torch.randn(3, 64, 1, 576, generator=g) * torch.logspace(-4, 1, 576)).to(BF16)
    stored, scale = quirl.quantize_kv_cache_fp8(cache)
    assert stored.dtype == E4M3 and stored.shape == cache.shape and scale.dtype == torch.float32 and scale.shape == (1,)
    assert float(scale) == pytest.approx(float(cache.float().abs().max()) / 448, rel=1e-6)
    assert float(stored.float().abs().max()) == 448
    x = cache.double() / float(scale)
    err = (stored.double() - x).abs()
    normal = x.abs() >= 2.0 ** -6
    assert bool((err[normal] <= 2.0 ** -4 * x.abs()[normal]).all()) and bool((err[~normal] <= 2.0 ** -10).all())

    clamped, given = quirl.quantize_kv_cache_fp8(cache, float(scale) / 4)
    assert float(given) == pytest.approx(float(scale) / 4) and not torch.isnan(clamped.float()).any()
    assert float(clamped.float().max()) == 448 and float(clamped.float().min()) == -448

    zeros, one = quirl.quantize_kv_cache_fp8(torch.zeros(2, 64, 576, dtype=BF16))
    assert float(one) == 1.0 and not zeros.float().any()


@pytest.mark.parametrize("scale", [0.0, -0.5, math.nan, math.inf, torch.tensor([0.0])], ids=["0", "-0.5", "nan", "inf", "tensor 0"])
def test_quantiser_refuses_a_scale_it_cannot_divide_by(scale):
    """A scale of 0, below 0 or not finite gives NaN or sign-flipped values, not a cache."""
    with pytest.raises(ValueError, match="^scale must be finite and greater than 0"):
        quirl.quantize_kv_cache_fp8(torch.ones(2, 64, 576, dtype=BF16), scale)
