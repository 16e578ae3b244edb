"""get_mla_metadata on the emulated device: its checks in order, the mended
refusals, the part count and the schedule it builds."""

import pytest
import torch

DEFAULT_TEXT = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def test_result_is_a_list_of_two_tensors(emu):
    result = emu.get_mla_metadata(torch.tensor([6400], dtype=torch.int32), 64, 1)
    assert isinstance(result, list) and len(result) == 2
    schedule, num_splits = result
    assert schedule.dtype == num_splits.dtype == torch.int32
    assert schedule.shape == (132, 8) and schedule.is_contiguous()
    # 100 blocks + 5 overhead over 132 parts: payload 6, one block per part.
    assert num_splits.tolist() == [0, 100]


def test_equal_inputs_give_equal_bits(emu):
    """Every word of every row is written (the reserved ones as 0), so a schedule
    does not depend on the memory it lands in: here memory just freed with other bits."""
    seqlens = torch.tensor([300, 70, 5000], dtype=torch.int32)
    first, first_splits = emu.get_mla_metadata(seqlens, 64, 1)
    for fill in (-1, 0x5A5A5A5A):
        torch.full_like(first, fill)  # freed at once, for the next result of its size
        again, splits = emu.get_mla_metadata(seqlens, 64, 1)
        assert torch.equal(again, first) and torch.equal(splits, first_splits)
    assert (first[:, 5:] == 0).all()


@pytest.mark.parametrize(
    "sm_count, heads_k, rows, parts",
    [(132, 1, 128, 66), (132, 1, 64, 132), (132, 1, 1, 132), (132, 1, 65, 66), (132, 2, 128, 33), (7, 1, 64, 7), (132, 3, 200, 11)],
)
def test_part_count_follows_the_multiprocessor_count(emu, sm_count, heads_k, rows, parts):
    import quirl

    quirl.use_emulator(multiprocessor_count=sm_count)
    schedule, num_splits = emu.get_mla_metadata(torch.tensor([5], dtype=torch.int32), rows, heads_k)
    assert schedule.shape == (parts, 8)
    assert num_splits.shape == (2,)


def test_schedule_of_a_mixed_batch(emu):
    import quirl

    quirl.use_emulator(multiprocessor_count=6)  # two query tiles per head: 3 parts
    schedule, num_splits = emu.get_mla_metadata(torch.tensor([6400, 64, 1, 0, 300], dtype=torch.int32), 128, 1)
    assert schedule[:, :5].tolist() == [[0, 0, 0, 2816, 0], [0, 2816, 0, 5632, 1], [0, 5632, 4, 300, 2]]
    assert num_splits.tolist() == [0, 3, 4, 5, 6, 7]


INT32 = torch.int32
CHECKS = [
    # (description, seqlens_k, num_heads_per_head_k, num_heads_k, expected message)
    ("dtype before contiguity", torch.zeros(4, dtype=torch.int64), 64, 1, "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false." + DEFAULT_TEXT),
    ("contiguity", torch.zeros(8, dtype=INT32)[::2], 64, 1, "Expected seqlens_k.is_contiguous() to be true, but got false." + DEFAULT_TEXT),
    ("non-contiguous int64 fails on contiguity", torch.zeros(8, dtype=torch.int64)[::2], 64, 1, "Expected seqlens_k.is_contiguous() to be true, but got false." + DEFAULT_TEXT),
    ("empty batch", torch.zeros(0, dtype=INT32), 64, 1, "seqlens_k must hold at least one sequence, but it is empty"),
    ("batch of 4096", torch.zeros(4096, dtype=INT32), 64, 1, "seqlens_k holds 4096 sequences; the schedule supports at most 4095"),
    ("no key heads", torch.zeros(2, dtype=INT32), 64, 0, "num_heads_k must be a positive number of key/value heads, got 0"),
    ("negative key heads", torch.zeros(2, dtype=INT32), 64, -3, "num_heads_k must be a positive number of key/value heads, got -3"),
    ("no query rows", torch.zeros(2, dtype=INT32), 0, 1, "num_heads_per_head_k must be a positive number of query rows per key/value head, got 0"),
    ("negative query rows", torch.zeros(2, dtype=INT32), -100, 1, "num_heads_per_head_k must be a positive number of query rows per key/value head, got -100"),
    ("more heads than multiprocessors", torch.zeros(2, dtype=INT32), 128, 67, "num_heads_k (67) times the 2 query tiles per key/value head needs more than the device's 132 multiprocessors; expected at most one block per multiprocessor"),
]


@pytest.mark.parametrize("what, seqlens, rows, heads_k, message", CHECKS, ids=[c[0] for c in CHECKS])
def test_checks_and_refusals(emu, refusals_change_nothing, what, seqlens, rows, heads_k, message):
    with pytest.raises(RuntimeError) as info:
        emu.get_mla_metadata(seqlens, rows, heads_k)
    assert str(info.value).split("\nException raised from")[0] == message


def test_batch_of_4095_is_accepted(emu):
    schedule, num_splits = emu.get_mla_metadata(torch.full((4095,), 70, dtype=INT32), 64, 1)
    assert num_splits[-1].item() >= 4095
