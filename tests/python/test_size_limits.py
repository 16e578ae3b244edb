"""Sizes that do not fit the kernels' 32-bit integers, or whose products would
not, are refused by name and limit before any is narrowed or multiplied, by
the dense, packed and sparse operators. The
tensors are zero-stride expansions of one token, so nothing large is allocated."""

import pytest
import torch

import quirl

BF16 = torch.bfloat16
BOTH, RAW = ("mha_fwd_kvcache_mla", "mla_decode"), ("mha_fwd_kvcache_mla",)
PACKED, SPARSE = ("mla_decode_varlen",), ("mla_decode_sparse",)


def one_token(*shape):
    return torch.zeros(1, 1, 1, 576, dtype=BF16).expand(*shape)


def call(emu, op, q, kcache, head_size_v=512):
    block_table, seqlens = torch.zeros(1, 2, dtype=torch.int32), torch.zeros(1, dtype=torch.int32)
    schedule, num_splits = torch.zeros(4, 8, dtype=torch.int32), torch.zeros(2, dtype=torch.int32)
    if op == "mha_fwd_kvcache_mla":
        return emu.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], head_size_v, seqlens, block_table, 0.1, False, schedule,
                                       num_splits, 0)
    if op == "mla_decode_varlen":  # every token of q one sequence's
        packed = q.flatten(0, 1)
        cu = torch.tensor([0, min(packed.shape[0], 2**31 - 1)], dtype=torch.int32)
        return quirl.mha_fwd_kvcache_mla_varlen(packed, kcache, block_table, seqlens, cu, 1, schedule, num_splits, softmax_scale=0.1)
    if op == "mla_decode_sparse":
        return quirl.mla_decode_sparse(q, kcache, torch.zeros(*q.shape[:2], 1, dtype=torch.int32), 0.1)
    return quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits, softmax_scale=0.1)


INT_LIMIT = "; the kernels count in 32-bit integers, so every size must be at most 2147483647 (2^31 - 1)"

# (what, q shape, kcache shape, head_size_v, operators, message)
CALLS = [
    # Products of sizes that fit: the folded query rows, and the heads of the attention grid.
    ("seqlen_q x heads of 2^31 rows", (1, 2**16, 2**15, 576), (6, 64, 1, 576), 512, BOTH,
     "q's seqlen_q x num_heads / num_heads_k, the query rows the kernels see per key/value head, is 65536 x 32768 = 2147483648, "
     "but must be at most 2147483584 (their 64-row tiles are counted in 32-bit integers)"),
    ("70000 key/value heads", (2, 1, 70000, 576), (6, 64, 70000, 576), 512, BOTH,
     "kcache's num_heads_k (size 2) is 70000, but must be at most 65535 (the attention grid has one row of blocks per key/value head)"),
    # Sizes that do not fit an int at all.
    ("cache of 2^31 + 8 pages", (2, 1, 16, 576), (2**31 + 8, 64, 1, 576), 512, BOTH,
     "kcache has size 2147483656 in dimension 0 of (num_blocks, page_block_size, num_heads_k, head_size)" + INT_LIMIT),
    ("cache of 2^32 + 64-token pages", (2, 1, 16, 576), (6, 2**32 + 64, 1, 576), 512, BOTH + PACKED,
     "kcache has size 4294967360 in dimension 1 of (num_blocks, page_block_size, num_heads_k, head_size)" + INT_LIMIT),
    ("sparse: cache of 2^32 + 64-token pages", (2, 1, 16, 576), (6, 2**32 + 64, 1, 576), 512, SPARSE,
     "kcache has size 4294967360 in dimension 1 of (num_pages, page_size, 1, row)" + INT_LIMIT),
    ("sparse: cache of 2^31 + 8 pages", (2, 1, 16, 576), (2**31 + 8, 64, 1, 576), 512, SPARSE,
     "kcache has size 2147483656 in dimension 0 of (num_pages, page_size, 1, row)" + INT_LIMIT),
    ("batch of 2^32 + 2", (2**32 + 2, 1, 16, 576), (6, 64, 1, 576), 512, BOTH,
     "q has size 4294967298 in dimension 0 of (batch_size, seqlen_q, num_heads, head_size)" + INT_LIMIT),
    ("seqlen_q of 2^32 + 1", (2, 2**32 + 1, 16, 576), (6, 64, 1, 576), 512, BOTH,
     "q has size 4294967297 in dimension 1 of (batch_size, seqlen_q, num_heads, head_size)" + INT_LIMIT),
    ("2^32 + 16 query heads", (2, 1, 2**32 + 16, 576), (6, 64, 1, 576), 512, BOTH,
     "q has size 4294967312 in dimension 2 of (batch_size, seqlen_q, num_heads, head_size)" + INT_LIMIT),
    ("head_size_v of 2^32 + 512", (2, 1, 16, 576), (6, 64, 1, 576), 2**32 + 512, RAW,
     "head_size_v is 4294967808, but must be at most 2147483647 (the kernels count in 32-bit integers)"),
]


@pytest.mark.parametrize("what, q_shape, kcache_shape, head_size_v, ops, message", CALLS, ids=[c[0] for c in CALLS])
def test_sizes_that_do_not_fit_are_refused_by_name(emu, refusals_change_nothing, what, q_shape, kcache_shape, head_size_v, ops, message):
    for op in ops:
        with pytest.raises(RuntimeError) as info:
            call(emu, op, one_token(*q_shape), one_token(*kcache_shape), head_size_v)
        assert str(info.value).split("\nException raised from")[0] == message, op


# (what, mla_workspace_size arguments, message)
WORKSPACES = [
    ("batch of 2^62", (2**62, 1, 128, 1), "batch_size is 4611686018427387904, but must be at most 2147483647"),
    ("2^40 query heads", (4095, 1, 2**40, 1), "num_heads_q is 1099511627776, but must be at most 2147483647"),
    ("seqlen_q x heads of 2^32 rows", (1, 2**20, 2**12, 1),
     "seqlen_q x num_heads_q / num_heads_k, the query rows per key/value head, is 4294967296, but must be at most 2147483584"),
    ("70000 key/value heads", (1, 1, 70000, 70000), "num_heads_k is 70000, but must be at most 65535"),
    ("scratch whose element count overflows 64 bits", (2**31 - 1, 2**31 - 64, 65535, 65535),
     "the split scratch of 2147483648 x 65535 x 2147483584 x 512 floats reaches 2^31 elements"),
]


@pytest.mark.parametrize("what, args, message", WORKSPACES, ids=[c[0] for c in WORKSPACES])
def test_workspace_size_raises_instead_of_wrapping(emu, refusals_change_nothing, what, args, message):
    with pytest.raises(RuntimeError, match="^" + message.replace("^", r"\^")):
        quirl.mla_workspace_size(*args)
