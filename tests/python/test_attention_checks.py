"""mha_fwd_kvcache_mla's input checks, in their order, with their texts, and the
refusals of inputs the launch layer or the kernels cannot handle."""

import pytest
import torch

import quirl

DEFAULT = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
BF16 = torch.bfloat16


def valid_call():
    """Arguments of a call that passes every check: 2 sequences, 16 query heads, 1 key head."""
    kcache = torch.randn(6, 64, 1, 576).to(BF16)
    return dict(
        q=torch.randn(2, 1, 16, 576).to(BF16),
        kcache=kcache,
        vcache=kcache[..., :512],
        head_size_v=512,
        seqlens_k=torch.tensor([100, 64], dtype=torch.int32),
        block_table=torch.tensor([[0, 1], [2, -1]], dtype=torch.int32),
        softmax_scale=0.0417,
        is_causal=False,
        tile_scheduler_metadata=torch.zeros(4, 8, dtype=torch.int32),
        num_splits=torch.zeros(3, dtype=torch.int32),
        unknown_param=0,
    )


def call(emu, args):
    return emu.mha_fwd_kvcache_mla(*args.values())


def with_(**changes):
    def make():
        args = valid_call()
        for k, v in changes.items():
            args[k] = v(args) if callable(v) else v
        return args
    return make


def kv(shape, dtype=BF16, v_channels=512, channel_step=1):
    """A key cache of another geometry, with its value view."""
    def make():
        args = valid_call()
        args["kcache"] = torch.zeros(shape, dtype=dtype)[..., ::channel_step]
        args["vcache"] = args["kcache"][..., :v_channels]
        return args
    return make


def q_and_kv(q_shape, kv_shape, dtype=BF16, v_channels=512, head_size_v=512):
    def make():
        args = kv(kv_shape, dtype, v_channels)()
        args["q"] = torch.zeros(q_shape, dtype=dtype)
        args["head_size_v"] = head_size_v
        return args
    return make


CHECKS = [
    ("capability", "sm_89", valid_call, "Expected is_sm90 to be true, but got false." + DEFAULT),
    ("key dtype", None, with_(kcache=lambda a: a["kcache"].half()), "query and key must have the same dtype"),
    ("key dtype wins over an empty batch", None, with_(kcache=lambda a: a["kcache"].half(), q=torch.zeros(0, 1, 16, 576, dtype=BF16)),
     "query and key must have the same dtype"),
    ("q with three dimensions", None, with_(q=torch.zeros(2, 16, 576, dtype=BF16)),
     "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), but it has 3"),
    ("q last dimension", None, with_(q=torch.zeros(2, 1, 16, 1152, dtype=BF16)[..., ::2]), "Input tensor must have contiguous last dimension"),
    ("kcache last dimension", None, kv((6, 64, 1, 1152), channel_step=2), "Input tensor must have contiguous last dimension"),
    ("block_table dtype", None, with_(block_table=lambda a: a["block_table"].long()), "block_table must have dtype torch.int32"),
    ("block_table last dimension", None, with_(block_table=torch.zeros(2, 4, dtype=torch.int32)[:, ::2]), "block_table must have contiguous last dimension"),
    ("head_size multiple of 8", None, q_and_kv((2, 1, 16, 572), (6, 64, 1, 572)), "head_size should be a multiple of 8"),
    ("head_size_v multiple of 32", None, with_(head_size_v=500), "head_size_v should be a multiple of 32"),
    ("empty batch", None, with_(q=torch.zeros(0, 1, 16, 576, dtype=BF16)), "batch size must be postive"),
    ("no key heads", None, kv((6, 64, 0, 576)), "kcache must have at least one key/value head, but size 2 of kcache is 0"),
    ("heads divide", None, kv((6, 64, 3, 576)), "Number of heads in key/value must divide number of heads in query"),
    ("kcache shape", None, q_and_kv((2, 1, 16, 576), (6, 64, 1, 512)), "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("vcache shape", None, with_(vcache=lambda a: a["kcache"]), "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("block_table shape", None, with_(block_table=torch.zeros(3, 2, dtype=torch.int32)), "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("seqlens_k dtype", None, with_(seqlens_k=torch.zeros(2, dtype=torch.int64)), "seqlens_k must have dtype int32"),
    ("seqlens_k contiguous", None, with_(seqlens_k=torch.zeros(4, dtype=torch.int32)[::2]), "seqlens_k must be contiguous"),
    ("seqlens_k shape", None, with_(seqlens_k=torch.zeros(3, dtype=torch.int32)), "seqlens_k must have shape (batch_size)"),
    ("schedule dtype", None, with_(tile_scheduler_metadata=torch.zeros(4, 8, dtype=torch.int64)), "tile_scheduler_metadata must have dtype int32"),
    ("schedule columns", None, with_(tile_scheduler_metadata=torch.zeros(4, 7, dtype=torch.int32)),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + DEFAULT),
    ("schedule contiguous", None, with_(tile_scheduler_metadata=torch.zeros(8, 8, dtype=torch.int32)[::2]), "tile_scheduler_metadata must be contiguous"),
    ("schedule without rows", None, with_(tile_scheduler_metadata=torch.zeros(0, 8, dtype=torch.int32)),
     "tile_scheduler_metadata must have 1 to 160 rows (one per SM part, as get_mla_metadata makes it), but it has 0"),
    ("schedule of 161 rows", None, with_(tile_scheduler_metadata=torch.zeros(161, 8, dtype=torch.int32)),
     "tile_scheduler_metadata must have 1 to 160 rows (one per SM part, as get_mla_metadata makes it), but it has 161"),
    ("num_splits dtype", None, with_(num_splits=torch.zeros(3, dtype=torch.int64)), "num_splits must have dtype int32"),
    ("num_splits contiguous", None, with_(num_splits=torch.zeros(6, dtype=torch.int32)[::2]), "num_splits must be contiguous"),
    ("num_splits length", None, with_(num_splits=torch.zeros(2, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1) = (3), as get_mla_metadata makes it, but it has shape [2]"),
    ("split scratch of 2^31 floats", None,
     with_(q=torch.zeros(1, 1, 1, 576, dtype=BF16).expand(1, 32768, 1, 576), seqlens_k=torch.zeros(1, dtype=torch.int32),
           block_table=torch.zeros(1, 1, dtype=torch.int32), tile_scheduler_metadata=torch.zeros(132, 8, dtype=torch.int32),
           num_splits=torch.zeros(2, dtype=torch.int32)),
     "the split scratch of 133 x 1 x 32768 x 512 floats reaches 2^31 elements; use a smaller batch or fewer query rows"),
    ("head_size 576", None, q_and_kv((2, 1, 16, 512), (6, 64, 1, 512)), "Expected head_size == 576 to be true, but got false." + DEFAULT),
    ("head_size_v 512", None, q_and_kv((2, 1, 16, 576), (6, 64, 1, 576), v_channels=256, head_size_v=256), "head_size_v must be 512, got 256"),
    ("page size 64", None, kv((12, 32, 1, 576)), "kcache must hold 64 tokens per page (size 1), but holds 32 (the library's own "
     "mla_decode takes pages of any power of two from 1 to 256 tokens)"),
    ("values are the keys", None, with_(vcache=lambda a: a["kcache"].clone()[..., :512]),
     "vcache must start at kcache's address: the values are the first head_size_v channels of the keys"),
    ("element type", None, q_and_kv((2, 1, 16, 576), (6, 64, 1, 576), dtype=torch.float32), "Unsupported tensor dtype for query"),
]


@pytest.mark.parametrize("what, device, make_args, message", CHECKS, ids=[c[0] for c in CHECKS])
def test_checks_in_order(emu, refusals_change_nothing, what, device, make_args, message):
    if device == "sm_89":
        quirl.use_emulator(compute_capability=(8, 9))
    with pytest.raises(RuntimeError) as info:
        call(emu, make_args())
    assert str(info.value).split("\nException raised from")[0] == message


def test_valid_call_passes_and_unknown_param_has_no_effect(emu):
    args = valid_call()
    args["tile_scheduler_metadata"], args["num_splits"] = emu.get_mla_metadata(args["seqlens_k"], 16, 1)
    out, lse = call(emu, args)
    args["unknown_param"] = 12345
    out2, lse2 = call(emu, args)
    assert torch.equal(out, out2) and torch.equal(lse, lse2)
    assert out.shape == (2, 1, 16, 512) and lse.shape == (2, 16, 1)


def test_no_new_tokens_gives_empty_results(emu):
    args = valid_call()
    args["q"] = torch.zeros(2, 0, 16, 576, dtype=BF16)
    args["tile_scheduler_metadata"], args["num_splits"] = emu.get_mla_metadata(args["seqlens_k"], 16, 1)
    out, lse = call(emu, args)
    assert out.shape == (2, 0, 16, 512) and lse.shape == (2, 16, 0)


def test_single_position_is_never_causal(emu):
    args = valid_call()
    args["tile_scheduler_metadata"], args["num_splits"] = emu.get_mla_metadata(args["seqlens_k"], 16, 1)
    causal = call(emu, {**args, "is_causal": True})
    plain = call(emu, args)
    assert torch.equal(causal[0], plain[0]) and torch.equal(causal[1], plain[1])


def test_non_contiguous_query_is_folded_by_copy(emu):
    """A q whose head dimension is strided forces the folding reshape to copy."""
    from paged_cache import assert_matches, make_batch

    batch = make_batch([300, 65], heads_q=16, seqlen_q=2, causal=True, seed=3)
    wide = torch.zeros(2, 2, 32, 576, dtype=BF16)
    wide[:, :, ::2] = batch.q
    q = wide[:, :, ::2]
    assert not q.is_contiguous()
    schedule, num_splits = emu.get_mla_metadata(batch.seqlens, 32, 1)
    out, lse = emu.mha_fwd_kvcache_mla(q, batch.kcache, batch.kcache[..., :512], 512, batch.seqlens, batch.block_table,
                                       batch.scale, True, schedule, num_splits, 0)
    assert torch.equal(q, batch.q), "the caller's query is not written"
    assert_matches(out, lse, batch)
