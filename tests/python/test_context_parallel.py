"""A cache spread over shards: each shard attends its keys at their positions in
the whole sequence, and the merged shards are attention over the whole cache."""

import os
import subprocess
import sys

import pytest
import torch

import quirl
from paged_cache import PAGE, Batch, assert_matches, make_batch, sequence_keys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BF16, F16 = torch.bfloat16, torch.float16


@pytest.mark.parametrize("world_size", [2, 3])
def test_example_over_torch_distributed_agrees_with_the_whole_cache(world_size):
    """The example spawns `world_size` processes (gloo over loopback on the emulator),
    gathers their shards' results and merges them: 1 and 2 new tokens, causal,
    contiguous and interleaved shards, against one process over the whole cache."""
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "context_parallel_step.py"), "--world-size",
                             str(world_size)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "result: AGREES with the whole-cache attention" in result.stdout, result.stdout
    assert sum(line.endswith(": AGREES") for line in result.stdout.splitlines()) == 4, result.stdout


def shard_cache(batch: Batch, rank: int, world: int, block: int):
    """The keys shard `rank` holds of every sequence, paged anew, and their key lengths."""
    keys = []
    for b, n in enumerate(batch.seqlens.tolist()):
        p = torch.arange(n)
        mine = p[rank * -(-n // world):(rank + 1) * -(-n // world)] if block == 0 else p[(p // block) % world == rank]
        keys.append(sequence_keys(batch.kcache, batch.block_table[b], n)[mine])
    pages = [max(-(-k.shape[0] // PAGE), 1) for k in keys]
    kcache = torch.zeros(sum(pages), PAGE, *batch.kcache.shape[2:], dtype=batch.kcache.dtype)
    block_table = torch.full((len(keys), max(pages)), -1, dtype=torch.int32)
    used = 0
    for b, k in enumerate(keys):
        kcache[used:used + pages[b]].view(-1, *batch.kcache.shape[2:])[: k.shape[0]] = k
        block_table[b, : pages[b]] = torch.arange(used, used + pages[b], dtype=torch.int32)
        used += pages[b]
    return kcache, block_table, torch.tensor([k.shape[0] for k in keys], dtype=torch.int32)


# (name, key lengths, heads_q, new tokens, shards, interleave block, dtype, multiprocessor count)
CASES = [
    ("contiguous halves, 2 tokens", [700, 130, 2], 16, 2, 2, 0, BF16, 132),
    ("contiguous thirds, 5 tokens over shard edges", [200, 9, 64], 16, 5, 3, 0, F16, 132),
    ("interleaved by 16, 5 tokens", [300, 70, 1], 16, 5, 2, 16, BF16, 132),
    ("interleaved by 64 over 4 shards, split sequences", [3000, 500], 16, 3, 4, 64, BF16, 8),
    ("interleaved by 1, 64 heads", [150, 33], 64, 2, 3, 1, F16, 132),
    ("more tokens than a shard's keys", [40, 6], 4, 20, 2, 4, BF16, 132),
]


@pytest.mark.parametrize("name, seqlens, heads_q, new_tokens, world, block, dtype, sm_count", CASES, ids=[c[0] for c in CASES])
def test_merged_shards_match_float64_over_the_whole_cache(emu, name, seqlens, heads_q, new_tokens, world, block, dtype, sm_count):
    quirl.use_emulator(multiprocessor_count=sm_count)
    batch = make_batch(seqlens, heads_q, 1, new_tokens, True, dtype, seed=len(name))
    outs, lses = [], []
    for rank in range(world):
        kcache, block_table, local = shard_cache(batch, rank, world, block)
        expected_local, positions = quirl.shard_keys(batch.seqlens, rank, world, block)
        assert torch.equal(local, expected_local), "shard_keys counts the keys the shard holds"
        schedule, num_splits = quirl.get_mla_metadata(local, new_tokens * heads_q, 1)
        out, lse = quirl.mha_fwd_kvcache_mla(batch.q, kcache, block_table, local, schedule, num_splits, softmax_scale=batch.scale,
                                             causal=True, key_positions=positions, shard_block=block, num_shards=world)
        outs.append(out)
        lses.append(lse)
    merged_out, merged_lse = quirl.merge_attention_states(outs, lses)
    assert_matches(merged_out, merged_lse, batch)


def test_whole_cache_as_its_own_shard_is_unchanged(emu):
    """key_positions (0, n) of one contiguous shard is the call without it, bit for bit."""
    batch = make_batch([300, 65, 0], 16, 1, 3, True, BF16, seed=2)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 48, 1)
    args = (batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits)
    plain = quirl.mha_fwd_kvcache_mla(*args, softmax_scale=batch.scale, causal=True)
    _, positions = quirl.shard_keys(batch.seqlens, 0, 1)
    shard = quirl.mha_fwd_kvcache_mla(*args, softmax_scale=batch.scale, causal=True, key_positions=positions)
    assert torch.equal(plain[0], shard[0]) and torch.equal(plain[1], shard[1])


def test_one_causal_rule_for_the_uniform_and_packed_forms(emu):
    """A shard whose keys lie after the token (first position past the whole
    length) is masked for a one-token sequence, in the uniform call as in a
    packed batch whose other sequence has 3 tokens; a shard before the token is
    seen whole in both. (The uniform form dropped the mask for one token and
    saw every key.)"""
    batch = make_batch([100, 80], 16, 1, 3, True, BF16, seed=7)
    positions = torch.tensor([[200, 100], [0, 80]], dtype=torch.int32)  # sequence 0's keys after its token, sequence 1's before
    one = Batch(batch.q[:, :1].contiguous(), batch.kcache, batch.block_table, batch.seqlens, True, batch.scale)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 16, 1)
    uniform = quirl.mha_fwd_kvcache_mla(one.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                        softmax_scale=batch.scale, causal=True, key_positions=positions)
    q = torch.cat([batch.q[0, :1], batch.q[1]])  # 1 and 3 tokens
    cu = torch.tensor([0, 1, 4], dtype=torch.int32)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 3 * 16, 1, cu_seqlens_q=cu)
    packed = quirl.mha_fwd_kvcache_mla_varlen(q, batch.kcache, batch.block_table, batch.seqlens, cu, 3, schedule, num_splits,
                                              softmax_scale=batch.scale, causal=True, key_positions=positions)
    assert torch.isinf(uniform[1][0]).all() and (uniform[0][0] == 0).all(), "sequence 0's keys lie after its token"
    assert torch.equal(packed[0][0], uniform[0][0, 0]) and torch.equal(packed[1][:, 0], uniform[1][0, :, 0])
    assert_matches(uniform[0][1:], uniform[1][1:], Batch(one.q[1:], batch.kcache, batch.block_table[1:], batch.seqlens[1:], False,
                                                         batch.scale))


REFUSALS = [
    ("no shards", dict(num_shards=lambda n: 0), "num_shards at least 1"),
    ("positions of int64", dict(key_positions=lambda p: p.long()), "key_positions must have dtype int32"),
    ("one position per sequence", dict(key_positions=lambda p: p[:, :1].contiguous()), r"key_positions must have shape \(batch_size, 2\)"),
    ("positions not contiguous", dict(key_positions=lambda p: p.t().contiguous().t()), "key_positions must be contiguous"),
    ("a negative block", dict(shard_block=lambda b: -1), "shard_block must be 0"),
    ("a block without positions", dict(key_positions=lambda p: None), "but key_positions is not given"),
]


@pytest.mark.parametrize("what, change, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_bad_shard_arguments_are_refused(emu, refusals_change_nothing, what, change, message):
    batch = make_batch([100, 30], 16, 1, 2, True, BF16, seed=1)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 32, 1)
    _, positions = quirl.shard_keys(batch.seqlens, 1, 2, 16)
    given = {"key_positions": positions, "shard_block": 16, "num_shards": 2}
    for key, make in change.items():
        given[key] = make(given[key])
    with pytest.raises(RuntimeError, match=message):
        quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                  softmax_scale=batch.scale, causal=True, **given)
