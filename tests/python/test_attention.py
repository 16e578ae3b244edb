"""mha_fwd_kvcache_mla end to end on the emulated device, against plain float64
attention over the gathered pages."""

import re

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch

BF16, F16 = torch.bfloat16, torch.float16

# (name, key lengths, heads_q, heads_kv, seqlen_q, causal, dtype, multiprocessor count)
CASES = [
    ("short keys, whole sequences", [0, 1, 63, 64, 65, 100, 128], 16, 1, 1, False, BF16, 132),
    ("few thousand keys", [3000], 16, 1, 1, False, F16, 132),
    ("128 heads on one key head, one position", [700, 129], 128, 1, 1, False, BF16, 132),
    ("128 heads on one key head, two positions, causal", [1000, 130], 128, 1, 2, True, BF16, 132),
    # On 132 multiprocessors each part of the case above is one key tile; on 16
    # a part spans several, so the groups hand P and the row statistics over
    # between turns and refill the stages.
    ("128 heads, two positions, causal, several tiles per part", [1000, 130], 128, 1, 2, True, BF16, 16),
    ("two positions causal, f16", [200, 65, 1], 16, 1, 2, True, F16, 132),
    ("folded rows not a multiple of 64", [300, 77], 16, 1, 5, True, BF16, 132),
    ("two key heads", [150, 64], 32, 2, 2, False, F16, 132),
    ("one block walks several entries", [5, 70, 0, 130, 64, 1, 33], 16, 1, 1, False, BF16, 2),
    ("6400 keys over 4 parts", [6400], 16, 1, 1, False, BF16, 4),
    ("mixed split and whole sequences", [6400, 64, 1, 0, 300], 64, 1, 2, True, F16, 6),
    ("32-split combine", [3000, 10, 2000], 16, 1, 1, False, BF16, 32),
    ("33 splits on the 64-split combine", [33 * 64], 16, 1, 1, False, F16, 64),
    ("160-split combine", [9000, 500], 16, 1, 1, False, BF16, 160),
    ("more new positions than one tile, causal", [200, 130], 1, 1, 100, True, BF16, 8),
    ("more new positions than keys, causal", [40, 3], 2, 1, 50, True, F16, 8),
]


@pytest.mark.parametrize("seed", [1, 7], ids=["seed1", "seed7"])
@pytest.mark.parametrize("name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count", CASES, ids=[c[0] for c in CASES])
def test_matches_reference(emu, name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count, seed):
    """Each case under two scheduler seeds, which resume the emulated threads in different orders."""
    quirl.use_emulator(seed=seed, multiprocessor_count=sm_count)
    batch = make_batch(seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, seed=len(name))
    rows = seqlen_q * heads_q // heads_kv
    schedule, num_splits = emu.get_mla_metadata(batch.seqlens, rows, heads_kv)
    result = emu.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.kcache[..., :512], 512, batch.seqlens, batch.block_table,
                                     batch.scale, causal, schedule, num_splits, 0)
    assert isinstance(result, list) and len(result) == 2
    out, lse = result
    assert isinstance(out, torch.Tensor) and isinstance(lse, torch.Tensor)
    assert out.is_contiguous() and lse.is_contiguous(), (out.stride(), lse.stride())
    assert_matches(out, lse, batch)


@pytest.mark.parametrize("seed", [2, 3, 17])
def test_interleavings_do_not_change_results(emu, seed):
    """The same split batch under several scheduler seeds: equal bit for bit and right."""
    batch = make_batch([2100, 65, 0], 32, 1, 2, True, BF16, seed=5)
    results = []
    for s in (1, seed):
        quirl.use_emulator(seed=s, multiprocessor_count=16)
        schedule, num_splits = emu.get_mla_metadata(batch.seqlens, 64, 1)
        results.append(emu.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.kcache[..., :512], 512, batch.seqlens,
                                               batch.block_table, batch.scale, True, schedule, num_splits, 0))
    assert torch.equal(results[0][0], results[1][0]) and torch.equal(results[0][1], results[1][1])
    assert_matches(*results[1], batch)


BAD_PAGE_SCRIPT = """
import torch, quirl
from paged_cache import make_batch
quirl.use_emulator()
batch = make_batch([200], 16, 1, 1, False, torch.bfloat16, seed=4)
batch.block_table[0, 1] = batch.kcache.shape[0] + 5  # a page past the end of the cache
schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 16, 1)
try:
    quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits, softmax_scale=batch.scale)
    print("not reached")
except RuntimeError as e:
    print("RAISED", e, flush=True)
# The trapped kernel's error is sticky, as in a CUDA context after a device assertion: the next call raises too.
try:
    quirl.get_mla_metadata(batch.seqlens, 16, 1)
    print("not reached")
except RuntimeError as e:
    print("AGAIN", e, flush=True)
"""


def test_page_index_outside_the_cache_faults_as_on_the_device():
    """The kernel checks every page index it reads against the cache before any
    copy from it (the emulator, which treats the call's tensors as the live
    device memory, would fault on the copy itself): a device assertion that
    names block_table fails the launch, which the call raises as a RuntimeError
    with the CUDA error, and every later call too (in a process of its own: the
    emulated device stays unusable, as a GPU context does)."""
    import os
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-c", BAD_PAGE_SCRIPT], capture_output=True, text=True, timeout=300,
                            cwd=os.path.dirname(os.path.abspath(__file__)))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "block_table: an entry inside a sequence's key range is not a page of kcache" in result.stdout
    assert "outside every live allocation" not in result.stderr, "the check comes before the copy"
    assert re.search(r"^RAISED CUDA error \(.*\): unspecified launch failure", result.stdout, re.M), result.stdout
    assert re.search(r"^AGAIN CUDA error \(.*\): unspecified launch failure", result.stdout, re.M), result.stdout
    assert "not reached" not in result.stdout


def test_two_threads_sharing_the_cache(emu):
    """Concurrent calls on one cache: every call registers the shared tensors as
    live device memory, and the first call to finish must not drop them while
    the other still copies from them (an uncounted registry failed that launch)."""
    import threading

    batch = make_batch([300, 64], 16, 1, 1, False, BF16, seed=3)
    schedule, num_splits = emu.get_mla_metadata(batch.seqlens, 16, 1)

    def call():
        return emu.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.kcache[..., :512], 512, batch.seqlens,
                                       batch.block_table, batch.scale, False, schedule, num_splits, 0)

    expected = call()
    results, errors = [[], []], []

    def worker(i):
        try:
            for _ in range(10):
                results[i].append(call())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert [len(r) for r in results] == [10, 10]
    for out, lse in results[0] + results[1]:
        assert torch.equal(out, expected[0]) and torch.equal(lse, expected[1])
