"""The end-to-end cases on a Hopper GPU with the device build, against the same
float64 reference. Skipped, with the reason, where no such GPU is present."""

import importlib

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch
from test_attention import CASES

HOPPER = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
pytestmark = pytest.mark.skipif(not HOPPER, reason="needs a Hopper GPU (compute capability 9.0); none is present")


@pytest.fixture
def device_ops():
    importlib.import_module(f"quirl.{quirl.DEVICE_MODULE}")
    return getattr(torch.ops, quirl.DEVICE_MODULE)


# The emulated SM count of a case does not apply: the GPU's own count sizes the schedule.
@pytest.mark.parametrize("name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count", CASES, ids=[c[0] for c in CASES])
def test_matches_reference_on_gpu(device_ops, name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count):
    batch = make_batch(seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, seed=len(name), device="cuda")
    rows = seqlen_q * heads_q // heads_kv
    schedule, num_splits = device_ops.get_mla_metadata(batch.seqlens, rows, heads_kv)
    out, lse = device_ops.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.kcache[..., :512], 512, batch.seqlens, batch.block_table,
                                              batch.scale, causal, schedule, num_splits, 0)
    torch.cuda.synchronize()
    assert_matches(out, lse, batch)


def test_device_guard_keeps_the_current_device(device_ops):
    current = torch.cuda.current_device()
    seqlens = torch.tensor([10], dtype=torch.int32, device="cuda")
    device_ops.get_mla_metadata(seqlens, 64, 1)
    with pytest.raises(RuntimeError):
        device_ops.get_mla_metadata(seqlens.long(), 64, 1)
    assert torch.cuda.current_device() == current


def test_calls_capture_in_a_cuda_graph(device_ops):
    batch = make_batch([1000, 70], 128, 1, 1, False, torch.bfloat16, device="cuda")
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 128, 1)
    quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                             softmax_scale=batch.scale)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out, lse = quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                             softmax_scale=batch.scale)
    graph.replay()
    torch.cuda.synchronize()
    assert_matches(out, lse, batch)


def test_graph_with_caller_buffers_replays_with_new_lengths(device_ops):
    """The engines' pattern: schedule and attention captured once into persistent
    tensors, replayed after the key lengths and block table change in place."""
    batch = make_batch([1000, 70, 0], 128, 1, 2, True, torch.bfloat16, device="cuda")
    out = torch.empty(3, 2, 128, 512, dtype=torch.bfloat16, device="cuda")
    lse = torch.empty(3, 128, 2, dtype=torch.float32, device="cuda")
    workspace = torch.empty(quirl.mla_workspace_size(3, 2, 128, 1, "cuda"), dtype=torch.uint8, device="cuda")

    def step():
        schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 256, 1)
        quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache.squeeze(2), batch.block_table, batch.seqlens, schedule, num_splits,
                                  softmax_scale=batch.scale, causal=True, out=out, lse=lse, workspace=workspace)

    step()
    torch.cuda.synchronize()
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        step()
    for lengths in ([1000, 70, 0], [65, 1, 0]):  # within each row's pages
        batch.seqlens.copy_(torch.tensor(lengths, dtype=torch.int32))
        graph.replay()
        torch.cuda.synchronize()
        assert_matches(out, lse, batch)


from test_fp8_cache import CASES as FP8_CASES, quantise  # noqa: E402


@pytest.mark.parametrize("name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count, mode, extras", FP8_CASES,
                         ids=[c[0] for c in FP8_CASES])
def test_fp8_cache_matches_reference_on_gpu(device_ops, name, seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, sm_count, mode,
                                            extras):
    """The float8 cases of the emulator on the device build, against attention over the dequantised cache."""
    import math

    batch = make_batch(seqlens, heads_q, heads_kv, seqlen_q, causal, dtype, seed=len(name), device="cuda")
    if "zero_pages" in extras:
        batch.kcache[batch.block_table[0, : math.ceil(seqlens[0] / 64)].long()] = 0
    if "padded" in extras:
        batch.block_table = torch.cat([batch.block_table, torch.full((len(seqlens), 3), -1, dtype=torch.int32, device="cuda")], 1)
    stored, kv_scale = quantise(batch, mode)
    cache = stored[:, :, 0] if "3d" in extras else stored
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, seqlen_q * heads_q // heads_kv, heads_kv)
    out, lse = quirl.mha_fwd_kvcache_mla(batch.q, cache, batch.block_table, batch.seqlens, schedule, num_splits,
                                         softmax_scale=batch.scale, causal=causal, kv_scale=kv_scale)
    torch.cuda.synchronize()
    batch.kcache = stored.double() * (1.0 if kv_scale is None else float(kv_scale))
    assert_matches(out, lse, batch)


from test_fp8_blockwise_cache import CASES as BLOCKWISE_CASES, check_case, check_one_key_values  # noqa: E402


@pytest.mark.parametrize("name, seqlens, heads_q, seqlen_q, causal, page_size, sm_count, extras", BLOCKWISE_CASES,
                         ids=[c[0] for c in BLOCKWISE_CASES])
def test_fp8_blockwise_cache_matches_reference_on_gpu(device_ops, name, seqlens, heads_q, seqlen_q, causal, page_size, sm_count,
                                                      extras):
    """The block-scaled float8 cases of the emulator on the device build."""
    check_case(name, seqlens, heads_q, seqlen_q, causal, page_size, extras, device="cuda")


def test_fp8_blockwise_values_are_rounded_once_on_gpu(device_ops):
    """The device's mul.rz / fma rounding to odd, bit for bit as on the emulator."""
    check_one_key_values(device="cuda")


def test_graph_picks_up_a_new_fp8_scale(device_ops):
    """The scale is a device tensor the kernel reads when it runs: a captured step
    replayed after the scale changes in place uses the new one."""
    batch = make_batch([1000, 70], 128, 1, 1, False, torch.bfloat16, device="cuda")
    stored, kv_scale = quirl.quantize_kv_cache_fp8(batch.kcache)
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 128, 1)

    def step():
        return quirl.mha_fwd_kvcache_mla(batch.q, stored, batch.block_table, batch.seqlens, schedule, num_splits,
                                         softmax_scale=batch.scale, kv_scale=kv_scale)

    step()
    torch.cuda.synchronize()
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out, lse = step()
    for new_scale in (float(kv_scale), float(kv_scale) / 4):
        kv_scale.fill_(new_scale)
        graph.replay()
        torch.cuda.synchronize()
        batch.kcache = stored.double() * new_scale
        assert_matches(out, lse, batch)


from test_page_sizes import CASE_IDS as PAGE_CASE_IDS, CASES as PAGE_CASES, check_case  # noqa: E402


@pytest.mark.parametrize("page_size, seqlens, heads_q, seqlen_q, causal, dtype, fp8, sm_count, extras", PAGE_CASES, ids=PAGE_CASE_IDS)
def test_page_sizes_on_gpu(device_ops, page_size, seqlens, heads_q, seqlen_q, causal, dtype, fp8, sm_count, extras):
    """The page-size cases of the emulator on the device build: the reference, and bit for bit 64-token pages."""
    check_case(page_size, seqlens, heads_q, seqlen_q, causal, dtype, fp8, extras, seed=1, device="cuda")
