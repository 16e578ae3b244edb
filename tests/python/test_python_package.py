"""The user-facing package: wrappers with defaults, and tracing with fake tensors."""

import torch

import quirl
from paged_cache import assert_matches, make_batch


def test_wrappers_with_default_scale_match_the_reference(emu):
    batch = make_batch([500, 64, 3], heads_q=16, seqlen_q=2, causal=True, dtype=torch.float16, seed=11)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 2 * 16, 1)
    out, lse = quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits, causal=True)
    assert_matches(out, lse, batch)  # make_batch's scale is 576 ** -0.5, the documented default


def test_torch_compile_traces_both_operators(emu):
    batch = make_batch([300, 100], heads_q=16, seed=12)

    def step(q, kcache, block_table, seqlens):
        schedule, num_splits = quirl.get_mla_metadata(seqlens, 16, 1)
        return quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits)

    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")
    out, lse = compiled(batch.q, batch.kcache, batch.block_table, batch.seqlens)
    assert_matches(out, lse, batch)


def test_fake_shapes_follow_the_emulated_device(emu):
    from torch._subclasses.fake_tensor import FakeTensorMode

    quirl.use_emulator(multiprocessor_count=66)
    with FakeTensorMode():
        seqlens = torch.empty(3, dtype=torch.int32)
        schedule, num_splits = emu.get_mla_metadata(seqlens, 128, 1)
        q = torch.empty(3, 2, 64, 576, dtype=torch.bfloat16)
        kcache = torch.empty(10, 64, 1, 576, dtype=torch.bfloat16)
        out, lse = emu.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], 512, seqlens, torch.empty(3, 4, dtype=torch.int32), 0.1,
                                           True, schedule, num_splits, 0)
    assert tuple(schedule.shape) == (33, 8) and tuple(num_splits.shape) == (4,)
    assert tuple(out.shape) == (3, 2, 64, 512) and out.dtype == torch.bfloat16
    assert tuple(lse.shape) == (3, 64, 2) and lse.dtype == torch.float32
