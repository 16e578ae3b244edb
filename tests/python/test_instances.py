"""One end-to-end step per kernel instance (query dtype x cache format x page
mode x causal flag), each with a wide score spread: keys three times the unit
scale and a softmax scale of 192^-0.5 give probabilities down to 2^-45 and
below, which the float16 and bfloat16 roundings of P must take without fault.
Small enough to run under AddressSanitizer + UBSan as well (scripts/test.sh
runs this module in the sanitizer build), so every instance is compiled and
run there. The multiprocessor counts spread the steps over the combine
variants (32 to 160 splits) and mix split and whole sequences."""

import pytest
import torch

import quirl
from paged_cache import make_batch, reference, tolerances
from sparse_cache import assert_sparse_matches, make_sparse_batch
from test_fp8_blockwise_cache import dequantise

BF16, F16 = torch.bfloat16, torch.float16
SPREAD_SCALE = 192 ** -0.5  # the 128 + 64 query-key channels before absorption
KEY_SPREAD = 3.0

# The cache formats: rows in q's dtype, float8 e4m3 with one scale, and (bfloat16 q only) the
# block-scaled float8 layout of 656 bytes.
Q_DTYPE, FP8, BLOCK_SCALED = "16-bit", "fp8", "block-scaled fp8"
# (query dtype, cache format, page size, causal, multiprocessors, key lengths, new positions)
# Page size 64 takes the one-page-per-tile kernels, every other size the row-page ones.
INSTANCES = [
    (BF16, Q_DTYPE, 64, False, 132, [129, 0, 70], 1),
    (BF16, Q_DTYPE, 64, True, 40, [129, 65], 2),
    (BF16, Q_DTYPE, 16, False, 8, [129, 17], 1),
    (BF16, Q_DTYPE, 16, True, 160, [200, 1], 2),
    (BF16, FP8, 64, False, 80, [129, 64], 1),
    (BF16, FP8, 64, True, 1, [129, 0, 3], 2),
    (BF16, FP8, 1, False, 120, [129, 2], 1),
    (BF16, FP8, 256, True, 132, [300, 129], 2),
    (F16, Q_DTYPE, 64, False, 132, [129], 1),
    (F16, Q_DTYPE, 64, True, 120, [129, 70], 2),
    (F16, Q_DTYPE, 32, False, 40, [129, 33, 0], 1),
    (F16, Q_DTYPE, 128, True, 1, [129, 5], 2),
    (F16, FP8, 64, False, 160, [129, 64], 1),
    (F16, FP8, 64, True, 8, [129, 1], 2),
    (F16, FP8, 16, False, 132, [129, 16], 1),
    (F16, FP8, 2, True, 80, [129, 3], 2),
    (BF16, BLOCK_SCALED, 64, False, 132, [129, 0, 70], 1),
    (BF16, BLOCK_SCALED, 64, True, 8, [129, 65], 2),
    (BF16, BLOCK_SCALED, 16, False, 160, [129, 17], 1),
    (BF16, BLOCK_SCALED, 4, True, 40, [200, 3], 2),
]
INSTANCE_IDS = [f"{'bf16' if c[0] == BF16 else 'f16'} {c[1]} cache, page {c[2]}"
                f"{', causal' if c[3] else ''}, {c[4]} SMs" for c in INSTANCES]


@pytest.mark.parametrize("dtype, cache, page_size, causal, sm_count, seqlens, seqlen_q", INSTANCES, ids=INSTANCE_IDS)
def test_instance_matches_reference_with_a_wide_score_spread(emu, dtype, cache, page_size, causal, sm_count, seqlens, seqlen_q):
    """Catches an instance that faults (under the sanitizers: any undefined
    behaviour or bad access of its emulation), loses the tiny probabilities or
    rounds them wrong, or gives a result unlike float64 attention."""
    quirl.use_emulator(seed=1, multiprocessor_count=sm_count)
    batch = make_batch(seqlens, 16, 1, seqlen_q, causal, dtype, seed=len(seqlens) + page_size, page_size=page_size)
    batch.kcache = batch.kcache * KEY_SPREAD
    batch.scale = SPREAD_SCALE
    kcache, kv_scale = batch.kcache, None
    if cache == FP8:
        kcache, kv_scale = quirl.quantize_kv_cache_fp8(batch.kcache)
    elif cache == BLOCK_SCALED:
        kcache = quirl.quantize_kv_cache_fp8_blockwise(batch.kcache)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 16 * seqlen_q, 1)
    out, lse = quirl.mha_fwd_kvcache_mla(batch.q, kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                         softmax_scale=batch.scale, causal=causal, kv_scale=kv_scale)
    if cache == FP8:
        batch.kcache = kcache.double() * float(kv_scale)
    elif cache == BLOCK_SCALED:
        batch.kcache = dequantise(kcache)
    ref_out, ref_lse = reference(batch)
    # The roundings of P and the output are relative to values three times the unit's.
    atol, rtol = tolerances(dtype)
    torch.testing.assert_close(out.double(), ref_out, atol=atol * KEY_SPREAD, rtol=rtol)
    assert torch.equal(torch.isposinf(lse), torch.isposinf(ref_lse)) and not torch.isnan(lse).any()
    finite = torch.isfinite(ref_lse)
    torch.testing.assert_close(lse.double()[finite], ref_lse[finite], atol=1e-5, rtol=1e-6)


# The sparse instances: (query dtype, cache format, page size, multiprocessors, topk), two query
# tokens per sequence, a tenth of the slots -1.
SPARSE_INSTANCES = [
    (BF16, Q_DTYPE, 16, 132, 130),
    (F16, Q_DTYPE, 1, 8, 200),
    (BF16, FP8, 64, 40, 129),
    (F16, FP8, 4, 160, 65),
    (BF16, BLOCK_SCALED, 16, 8, 150),
]


@pytest.mark.parametrize("dtype, cache, page_size, sm_count, topk", SPARSE_INSTANCES,
                         ids=[f"{'bf16' if c[0] == BF16 else 'f16'} {c[1]} cache, page {c[2]}, {c[3]} SMs" for c in SPARSE_INSTANCES])
def test_sparse_instance_matches_reference_with_a_wide_score_spread(emu, dtype, cache, page_size, sm_count, topk):
    """The same for each sparse instance, whose refills also write the rows of -1 slots as zeros."""
    quirl.use_emulator(seed=1, multiprocessor_count=sm_count)
    b = make_sparse_batch(2, 2, 16, topk, page_size, dtype=dtype, seed=topk, holes=0.1)
    b.kcache = (b.kcache.double() * KEY_SPREAD).to(dtype)
    b.scale = SPREAD_SCALE
    kcache, kv_scale, seen = b.kcache, None, None
    if cache == FP8:
        kcache, kv_scale = quirl.quantize_kv_cache_fp8(b.kcache)
        seen = kcache.double() * float(kv_scale)
    elif cache == BLOCK_SCALED:
        kcache = quirl.quantize_kv_cache_fp8_blockwise(b.kcache)
        seen = dequantise(kcache)
    out, lse = quirl.mla_decode_sparse(b.q, kcache, b.indices, softmax_scale=b.scale, kv_scale=kv_scale)
    assert not torch.isnan(lse).any()
    assert_sparse_matches(out, lse, b, seen, magnitude=torch.full((512,), KEY_SPREAD, dtype=torch.float64))
