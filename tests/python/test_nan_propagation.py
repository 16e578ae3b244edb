"""A NaN in a key or query that a row uses reaches that row's output and its
log-sum-exp as NaN, whole or split, for any multiprocessor count; +inf stays
the lse of rows without any key (empty sequences), and rows the NaN does not
reach keep their finite result. Float64 attention over the same inputs says
which rows are NaN."""

import pytest
import torch

import quirl
from paged_cache import make_batch, reference, tolerances

BF16, F16 = torch.bfloat16, torch.float16
NAN = float("nan")
SEQLENS = [300, 0, 70]  # sequence 1 has no key: its rows must stay +inf


def key_slot(batch, sequence, position):
    """(page, slot) of key `position` of `sequence` in the cache."""
    page_size = batch.kcache.shape[1]
    return int(batch.block_table[sequence, position // page_size]), position % page_size


def poison(batch, where):
    """Writes one NaN into the batch where the case says."""
    if where == "rope channel of key 250":  # scores only: every row of sequence 0 sees it
        page, slot = key_slot(batch, 0, 250)
        batch.kcache[page, slot, 0, 540] = NAN
    elif where == "value channel of key 5":  # scores and values
        page, slot = key_slot(batch, 0, 5)
        batch.kcache[page, slot, 0, 100] = NAN
    elif where == "query head 3 of sequence 2":
        batch.q[2, :, 3, 7] = NAN
    elif where == "rope channel of the last key, causal":  # only the last position sees key 299
        page, slot = key_slot(batch, 0, 299)
        batch.kcache[page, slot, 0, 560] = NAN
    elif where == "unused slot past the key length":  # the tile's rows past seqlen are zero-filled, never read
        page, slot = key_slot(batch, 2, 70)
        batch.kcache[page, slot, 0, :] = NAN
    else:
        raise ValueError(where)


# (where the NaN is, causal, query dtype)
CASES = [
    ("rope channel of key 250", False, BF16),
    ("value channel of key 5", False, F16),
    ("query head 3 of sequence 2", False, BF16),
    ("rope channel of the last key, causal", True, F16),
    ("unused slot past the key length", False, BF16),
]


@pytest.mark.parametrize("sm_count", [1, 132], ids=["1 SM whole", "132 SMs split"])
@pytest.mark.parametrize("where, causal, dtype", CASES, ids=[c[0] for c in CASES])
def test_nan_reaches_exactly_the_rows_that_use_it(emu, where, causal, dtype, sm_count):
    """Catches a NaN row reported as empty (lse +inf, or -inf from a split and so
    dropped by the combine), a finite lse beside a NaN output, a result that
    depends on the split, and NaN leaking into rows or sequences it does not reach."""
    quirl.use_emulator(seed=1, multiprocessor_count=sm_count)
    batch = make_batch(SEQLENS, 16, 1, 2, causal, dtype, seed=3)
    poison(batch, where)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 32, 1)
    splits = num_splits[1:] - num_splits[:-1]
    assert (int(splits[0]) > 1) == (sm_count > 1), f"sequence 0 must be split exactly at 132 SMs, has {int(splits[0])} splits"
    out, lse = quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                         softmax_scale=batch.scale, causal=causal)
    ref_out, ref_lse = reference(batch)
    row_nan = torch.isnan(ref_out).any(-1)  # [b, s, h]
    assert torch.equal(torch.isnan(out).any(-1), row_nan) and torch.equal(torch.isnan(out).all(-1), row_nan)
    assert torch.equal(torch.isnan(lse), torch.isnan(ref_lse)) and torch.equal(torch.isnan(lse), row_nan.transpose(1, 2))
    assert torch.equal(torch.isposinf(lse), torch.isposinf(ref_lse)) and bool(torch.isposinf(lse[1]).all())
    if where != "unused slot past the key length":
        assert bool(row_nan.any()) and bool((~row_nan[0]).any() if causal else True), "the case must reach some rows, not all"
    atol, rtol = tolerances(dtype)
    torch.testing.assert_close(out.double()[~row_nan], ref_out[~row_nan], atol=atol, rtol=rtol)
    finite = torch.isfinite(ref_lse)
    torch.testing.assert_close(lse.double()[finite], ref_lse[finite], atol=1e-5, rtol=1e-6)
