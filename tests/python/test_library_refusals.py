"""The library's own operators, called through the package, refuse what they cannot
run with what was wrong and what was expected, where the shared checks would give
PyTorch's default text or the dispatcher's list of backends."""

import os

import pytest
import torch

import quirl
from paged_cache import make_batch

DEFAULT_TEXT = "(Could this error message be improved?"


def decode_call(**changes):
    """A valid decoding step through the package (two sequences, two new tokens, 16
    query heads over one key head), with some arguments replaced."""
    def make():
        batch = make_batch([100, 64], heads_q=16, seqlen_q=2, seed=3)
        schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 32, 1)
        args = dict(q=batch.q, kcache=batch.kcache, block_table=batch.block_table, cache_seqlens=batch.seqlens,
                    tile_scheduler_metadata=schedule, num_splits=num_splits)
        kwargs = dict(softmax_scale=0.1, causal=True)
        for name, change in changes.items():
            target = args if name in args else kwargs
            target[name] = change(args) if callable(change) else change
        return lambda: quirl.mha_fwd_kvcache_mla(*args.values(), **kwargs)
    return make


def schedule_call(seqlens):
    return lambda: (lambda: quirl.get_mla_metadata(seqlens, 32, 1))


def into_buffers(**changes):
    """The same step into caller-owned out and lse (the library's mla_decode_out)."""
    return decode_call(out=lambda a: a["q"].new_empty(2, 2, 16, 512), lse=torch.empty(2, 16, 2), **changes)


I64 = torch.int64
REFUSALS = [
    # (what, make the call, expected message)
    ("int64 key lengths, schedule", schedule_call(torch.tensor([10, 20], dtype=I64)),
     "seqlens_k must have dtype int32, but it has Long"),
    ("strided key lengths, schedule", schedule_call(torch.zeros(4, dtype=torch.int32)[::2]),
     "seqlens_k must be contiguous, but it has strides [2]"),
    ("strided cu_seqlens_q, schedule", lambda: (lambda: quirl.get_mla_metadata(torch.tensor([10, 20], dtype=torch.int32), 32, 1,
                                                                                 cu_seqlens_q=torch.zeros(6, dtype=torch.int32)[::2])),
     "cu_seqlens_q must be contiguous, but it has strides [2]"),
    ("query heads not a multiple of the key heads", decode_call(kcache=lambda a: a["kcache"].expand(-1, -1, 3, -1)),
     "q's num_heads (16) must be a multiple of kcache's num_heads_k (3), the query heads sharing each key/value head"),
    ("float32 q and cache", decode_call(q=lambda a: a["q"].float(), kcache=lambda a: a["kcache"].float()),
     "q must have dtype bfloat16 or float16, but it has Float"),
    ("float16 cache for a bfloat16 q", decode_call(kcache=lambda a: a["kcache"].half()),
     "kcache must have q's dtype (BFloat16), float8_e4m3fn or uint8 (the block-scaled float8 layout), but it has Half"),
    ("int64 block table", decode_call(block_table=lambda a: a["block_table"].long()),
     "block_table must have dtype int32, but it has Long"),
    ("int64 key lengths", decode_call(cache_seqlens=lambda a: a["cache_seqlens"].long()),
     "seqlens_k must have dtype int32, but it has Long"),
    ("strided key lengths", decode_call(cache_seqlens=lambda a: torch.stack([a["cache_seqlens"]] * 2, 1)[:, 0]),
     "seqlens_k must be contiguous, but it has strides [2]"),
    ("int64 schedule", decode_call(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].long()),
     "tile_scheduler_metadata must have dtype int32, but it has Long"),
    ("schedule of 7 columns", decode_call(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"][:, :7].contiguous()),
     "tile_scheduler_metadata must have shape (num_sm_parts, 8), as get_mla_metadata makes it, but it has shape [132, 7]"),
    ("flat schedule", decode_call(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].flatten()),
     "tile_scheduler_metadata must have shape (num_sm_parts, 8), as get_mla_metadata makes it, but it has shape [1056]"),
    ("int64 split counts", decode_call(num_splits=lambda a: a["num_splits"].long()),
     "num_splits must have dtype int32, but it has Long"),
    ("int64 key lengths, into caller buffers", into_buffers(cache_seqlens=lambda a: a["cache_seqlens"].long()),
     "seqlens_k must have dtype int32, but it has Long"),
    ("float32 q, into caller buffers", into_buffers(q=lambda a: a["q"].float(), kcache=lambda a: a["kcache"].float()),
     "q must have dtype bfloat16 or float16, but it has Float"),
]


@pytest.mark.parametrize("what, make_call, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusal_says_what_was_expected(emu, refusals_change_nothing, what, make_call, message):
    call = make_call()
    with pytest.raises(RuntimeError) as info:
        call()
    text = str(info.value).split("\nException raised from")[0]
    assert text == message and DEFAULT_TEXT not in text


def test_another_compute_capability_is_named(emu, refusals_change_nothing):
    call = decode_call()()
    quirl.use_emulator(compute_capability=(8, 9))
    with pytest.raises(RuntimeError, match=r"^the kernels are built for compute capability 9\.0 \(sm_90a\), but the device has 8\.9"):
        call()


DEVICE_BUILD = os.path.exists(os.path.join(os.path.dirname(quirl.__file__), f"{quirl.DEVICE_MODULE}.build.json"))
TO_THE_EMULATOR = "the device build's operators take CUDA tensors: move them to the GPU, or call quirl.use_emulator() to run on the CPU"


CPU_CALLS = [
    ("schedule", schedule_call(torch.tensor([100, 64], dtype=torch.int32)), "seqlens_k"),
    ("decoding step", decode_call(), "q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits"),
    ("into caller buffers", into_buffers(), "q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits, out, lse"),
]


@pytest.mark.skipif(not DEVICE_BUILD, reason="this run has no device build (baseline PyTorch: emulation build only)")
@pytest.mark.parametrize("what, make_call, given", CPU_CALLS, ids=[c[0] for c in CPU_CALLS])
def test_cpu_tensors_without_the_emulator_point_at_it(emu, refusals_change_nothing, monkeypatch, what, make_call, given):
    """On the device build (the default without quirl.use_emulator()), CPU tensors
    are refused with the way to run them, not the dispatcher's list of backends."""
    call = make_call()  # the schedule is made on the emulator
    monkeypatch.setattr(quirl._extension, "_active", quirl.DEVICE_MODULE)
    operator = "mla_schedule" if what == "schedule" else "mla_decode_out" if "buffers" in what else "mla_decode"
    with pytest.raises(NotImplementedError) as info:
        call()
    assert str(info.value).split("\nException raised from")[0] == f"{operator} was given CPU tensors ({given}), but {TO_THE_EMULATOR}"


SCALE_BY_VALUE = [
    ("a tensor and a number", dict(kv_scale=torch.ones(1), kv_scale_value=0.5),
     "kv_scale and kv_scale_value are two forms of one scale; give one of them"),
    ("negative number", dict(kv_scale_value=-2.0),
     "kv_scale must be a normal float32 greater than 0 (finite, at least 1.17549e-38 = 2^-126), got -2"),
    ("0 as a float32", dict(kv_scale_value=1e-50),
     "kv_scale must be a normal float32 greater than 0 (finite, at least 1.17549e-38 = 2^-126), got 1e-50"),
    ("subnormal as a float32", dict(kv_scale_value=1e-40),
     "kv_scale must be a normal float32 greater than 0 (finite, at least 1.17549e-38 = 2^-126), got 1e-40"),
    ("no scale", dict(), "a float8_e4m3fn kcache needs its kv_scale (real value = stored x kv_scale); pass kv_scale=1.0 for values "
     "stored unscaled"),
]


@pytest.mark.parametrize("what, scale, message", SCALE_BY_VALUE, ids=[c[0] for c in SCALE_BY_VALUE])
def test_operator_refuses_a_bad_scale_by_value(emu, refusals_change_nothing, what, scale, message):
    """The package checks a float scale itself; the operator does too, for direct callers."""
    batch = make_batch([100], heads_q=16, seed=4)
    kcache, _ = quirl.quantize_kv_cache_fp8(batch.kcache)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 16, 1)
    with pytest.raises(RuntimeError) as info:
        emu.mla_decode(batch.q, kcache, batch.block_table, batch.seqlens, schedule, num_splits, 0.1, False, **scale)
    assert str(info.value).split("\nException raised from")[0] == message
