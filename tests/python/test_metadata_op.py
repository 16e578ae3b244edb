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


def _schedule_forms():
    """(name, schedule function of out=) for the three schedules: paged, packed and sparse."""
    import quirl

    seqlens = torch.tensor([300, 70, 5000, 0], dtype=INT32)
    cu = torch.tensor([0, 2, 2, 5, 6], dtype=INT32)
    indices = torch.zeros(3, 2, 130, dtype=INT32)
    lengths = torch.tensor([130, 7, 0], dtype=INT32)
    return [
        ("paged", lambda out=None: quirl.get_mla_metadata(seqlens, 2 * 64, 1, out=out)),
        ("packed", lambda out=None: quirl.get_mla_metadata(seqlens, 3 * 64, 1, cu_seqlens_q=cu, out=out)),
        ("sparse", lambda out=None: quirl.get_mla_sparse_metadata(indices, 16, lengths, out=out)),
    ]


@pytest.mark.parametrize("form", range(3), ids=["paged", "packed", "sparse"])
def test_schedule_into_the_callers_tensors(emu, form):
    """out= writes the schedule into the caller's persistent tensors (prefilled with
    other bits) and returns them: equal, word for word, to the schedule the call allocates."""
    _, make = _schedule_forms()[form]
    expected = make()
    out = (torch.full_like(expected[0], -7), torch.full_like(expected[1], 0x5A5A5A5A))
    got = make(out=out)
    assert got[0] is out[0] and got[1] is out[1]
    assert torch.equal(out[0], expected[0]) and torch.equal(out[1], expected[1])


@pytest.mark.parametrize("form", range(2), ids=["paged", "packed"])
def test_schedule_into_the_callers_tensors_allocates_nothing(emu, form):
    """What a captured step needs of its schedule: no allocation with out= given."""
    from torch.profiler import ProfilerActivity, profile

    _, make = _schedule_forms()[form]
    out = tuple(torch.empty_like(t) for t in make())
    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        make(out=out)
    assert [e.name for e in prof.events() if e.name.startswith("aten::empty") or (e.name == "[memory]" and e.cpu_memory_usage > 0)] == []


# (what is wrong, change of the right out=, message); every form refuses each.
OUT_REFUSALS = [
    ("not a pair", lambda s, n: s, r"out must be the pair of tensors \(tile_scheduler_metadata, num_splits\)"),
    ("schedule of another shape", lambda s, n: (s[:-1], n), r"^tile_scheduler_metadata \(out=\) must be a contiguous int32 tensor of shape"),
    ("schedule of int64", lambda s, n: (s.long(), n), r"^tile_scheduler_metadata \(out=\) must be a contiguous int32 tensor"),
    ("schedule not contiguous", lambda s, n: (s.t().contiguous().t(), n), r"^tile_scheduler_metadata \(out=\) must be a contiguous"),
    ("num_splits one short", lambda s, n: (s, n[1:]), r"^num_splits \(out=\) must be a contiguous int32 tensor of shape \[\d+\]"),
    ("num_splits on another device", lambda s, n: (s, n.to("meta")), r"num_splits is on meta"),
    ("num_splits inside the schedule", lambda s, n: (s, s.view(-1)[: n.numel()]), r"overlaps"),
]


@pytest.mark.parametrize("form", range(3), ids=["paged", "packed", "sparse"])
@pytest.mark.parametrize("what, change, message", OUT_REFUSALS, ids=[r[0] for r in OUT_REFUSALS])
def test_bad_schedule_out_is_refused(emu, form, what, change, message):
    """Refused with a message naming the tensor and the shape expected, before anything is written."""
    _, make = _schedule_forms()[form]
    schedule, num_splits = make()
    given = change(schedule.clone(), num_splits.clone())
    before = [t.clone() for t in given] if isinstance(given, tuple) and all(t.device.type == "cpu" for t in given) else None
    with pytest.raises(RuntimeError, match=message):
        make(out=given)
    if before is not None:
        assert all(torch.equal(a, b) for a, b in zip(given, before)), "a refused call wrote its out="
