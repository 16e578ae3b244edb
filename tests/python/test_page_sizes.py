"""Caches with pages of 1 to 256 tokens end to end on the emulated device:
against float64 attention over the gathered pages, and bit for bit against the
same keys in 64-token pages. A key tile holds the same keys in the same order
whatever pages they came from, so any difference is a row copied from the
wrong page or slot, or a row past the key length read or not zeroed."""

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch, repaged

BF16, F16 = torch.bfloat16, torch.float16

# (page size, key lengths, heads_q, seqlen_q, causal, q dtype, float8 cache, multiprocessors, extras)
# Few multiprocessors put several sequences in one block's schedule row, whose
# first pages are then looked up during the tile before.
CASES = [
    (1, [0, 1, 63, 64, 65, 130], 16, 1, False, BF16, False, 132, ()),
    (1, [0, 1, 63, 64, 65, 130], 16, 2, True, F16, True, 4, ("padded",)),
    (1, [700, 3], 16, 2, True, BF16, True, 4, ("3d",)),
    (2, [3, 64, 129], 16, 1, False, F16, False, 2, ("padded",)),
    (16, [15, 16, 17, 64, 200, 1000], 32, 2, True, F16, False, 8, ()),
    (32, [31, 33, 100, 2100], 16, 1, False, F16, True, 6, ("out",)),
    (64, [65, 300, 2000], 16, 1, True, BF16, False, 6, ()),  # the one-page-per-tile kernel, against itself in another page order
    (128, [127, 128, 129, 1000], 16, 1, False, BF16, False, 6, ("padded",)),
    (256, [255, 256, 257, 3000], 64, 2, True, BF16, True, 6, ()),
    (256, [40, 0, 300], 16, 1, False, F16, False, 2, ("3d", "out")),
]


def decode(q, kcache, block_table, seqlens, scale, causal, kv_scale, extras):
    """One step through the package; into caller buffers for "out"."""
    schedule, num_splits = quirl.get_mla_metadata(seqlens, q.shape[1] * q.shape[2], 1)
    buffers = {}
    if "out" in extras:
        b, s, h, _ = q.shape
        buffers = dict(out=torch.full((b, s, h, 512), float("nan"), dtype=q.dtype, device=q.device),
                       lse=torch.full((b, h, s), float("nan"), device=q.device),
                       workspace=torch.empty(quirl.mla_workspace_size(b, s, h, 1, q.device), dtype=torch.uint8, device=q.device))
    cache = kcache[:, :, 0] if "3d" in extras else kcache
    return quirl.mha_fwd_kvcache_mla(q, cache, block_table, seqlens, schedule, num_splits, softmax_scale=scale, causal=causal,
                                     kv_scale=kv_scale, **buffers)


CASE_IDS = [f"page {c[0]}: {c[1]}" + (" fp8" if c[6] else "") + "".join(f" {e}" for e in c[8]) for c in CASES]


def check_case(page_size, seqlens, heads_q, seqlen_q, causal, dtype, fp8, extras, seed, device="cpu"):
    """One case on the active build: the reference, and bit for bit the same keys in 64-token pages."""
    batch = make_batch(seqlens, heads_q, 1, seqlen_q, causal, dtype, seed=page_size + len(seqlens), page_size=page_size,
                       device=device)
    if "padded" in extras:  # an entry past every sequence's pages: a lookup beyond a key length would stop on it
        batch.block_table = torch.cat([batch.block_table, torch.full((len(seqlens), 2), -1, dtype=torch.int32, device=device)], 1)
    kcache, kv_scale = quirl.quantize_kv_cache_fp8(batch.kcache) if fp8 else (batch.kcache, None)
    out, lse = decode(batch.q, kcache, batch.block_table, batch.seqlens, batch.scale, causal, kv_scale, extras)
    assert not torch.isnan(out).any() and not torch.isnan(lse).any()

    cache64, table64 = repaged(batch, 64, seed=seed, kcache=kcache)
    out64, lse64 = decode(batch.q, cache64.to(device), table64.to(device), batch.seqlens, batch.scale, causal, kv_scale, ())
    assert torch.equal(out, out64) and torch.equal(lse, lse64)

    if fp8:
        batch.kcache = kcache.double() * float(kv_scale)
    assert_matches(out, lse, batch)


@pytest.mark.parametrize("seed", [1, 7], ids=["seed1", "seed7"])
@pytest.mark.parametrize("page_size, seqlens, heads_q, seqlen_q, causal, dtype, fp8, sm_count, extras", CASES, ids=CASE_IDS)
def test_matches_reference_and_64_token_pages(emu, page_size, seqlens, heads_q, seqlen_q, causal, dtype, fp8, sm_count, extras,
                                              seed):
    """Each case under two scheduler seeds."""
    quirl.use_emulator(seed=seed, multiprocessor_count=sm_count)
    check_case(page_size, seqlens, heads_q, seqlen_q, causal, dtype, fp8, extras, seed)


def call_with(kcache_shape, dtype=BF16):
    """Runs one step with a cache of the given shape; returns the refusal's first line."""
    kcache = torch.zeros(kcache_shape, dtype=dtype)
    q = torch.zeros(1, 1, 16, 576, dtype=BF16)
    seqlens = torch.tensor([1], dtype=torch.int32)
    schedule, num_splits = quirl.get_mla_metadata(seqlens, 16, 1)
    with pytest.raises(RuntimeError) as info:
        quirl.mha_fwd_kvcache_mla(q, kcache, torch.zeros(1, 4, dtype=torch.int32), seqlens, schedule, num_splits, softmax_scale=0.1,
                                  kv_scale=1.0 if dtype == torch.float8_e4m3fn else None)
    return str(info.value).splitlines()[0]


POWER_OF_TWO = "kcache must hold a power of two from 1 to 256 tokens per page (size 1), but holds "


@pytest.mark.parametrize("what, shape, dtype, message", [
    ("48-token pages", (4, 48, 1, 576), BF16, POWER_OF_TWO + "48"),
    ("3-token pages, 3-D", (4, 3, 576), BF16, POWER_OF_TWO + "3"),
    ("512-token pages", (2, 512, 1, 576), BF16, POWER_OF_TWO + "512"),
    ("empty pages", (4, 0, 1, 576), BF16, POWER_OF_TWO + "0"),
    ("96-token pages, float8", (4, 96, 1, 576), torch.float8_e4m3fn, POWER_OF_TWO + "96"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_unsupported_page_sizes_are_refused(emu, refusals_change_nothing, what, shape, dtype, message):
    """Before any launch, with the size the cache has."""
    assert call_with(shape, dtype) == message


def test_original_schema_keeps_64_token_pages(emu, refusals_change_nothing):
    """The original operator's contract is unchanged, and its message says where other sizes go."""
    batch = make_batch([100], 16, 1, 1, False, BF16, page_size=16)
    schedule, num_splits = emu.get_mla_metadata(batch.seqlens, 16, 1)
    with pytest.raises(RuntimeError, match="^kcache must hold 64 tokens per page \\(size 1\\), but holds 16 \\(the library's own "
                                           "mla_decode takes pages of any power of two from 1 to 256 tokens\\)"):
        emu.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.kcache[..., :512], 512, batch.seqlens, batch.block_table, batch.scale,
                                False, schedule, num_splits, 0)
