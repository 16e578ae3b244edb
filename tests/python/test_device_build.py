"""The sm_90a build on a machine without a GPU: it loads after PyTorch and
registers both operators for CUDA tensors only."""

import importlib
import os

import pytest
import torch

import quirl

# The baseline run builds only the emulation build; everywhere else a missing
# device build is a failure (the test command checks it is present).
if os.environ.get("QUIRL_EXPECT_DEVICE_BUILD") == "0" and not os.path.exists(
    os.path.join(os.path.dirname(quirl.__file__), f"{quirl.DEVICE_MODULE}.build.json")
):
    pytest.skip("this run has no device build (baseline PyTorch: emulation build only)", allow_module_level=True)

SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! seqlens_k, "
    "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, Tensor! num_splits, "
    "int unknown_param) -> Tensor[]",
    # The library's own decoding operators, with a float8 cache's optional scale (a tensor or a number) and a shard's key
    # positions last.
    "mla_decode": "mla_decode(Tensor q, Tensor kcache, Tensor block_table, Tensor seqlens_k, Tensor tile_scheduler_metadata, "
    "Tensor num_splits, float softmax_scale, bool causal, Tensor? kv_scale=None, float? kv_scale_value=None, "
    "Tensor? key_positions=None, int shard_block=0, int num_shards=1) -> (Tensor out, Tensor lse)",
    "mla_decode_out": "mla_decode_out(Tensor q, Tensor kcache, Tensor block_table, Tensor seqlens_k, Tensor tile_scheduler_metadata, "
    "Tensor num_splits, float softmax_scale, bool causal, Tensor(a!) out, Tensor(b!) lse, Tensor(c!)? workspace, "
    "Tensor? kv_scale=None, float? kv_scale_value=None, Tensor? key_positions=None, int shard_block=0, int num_shards=1) -> ()",
    # The schedules into a caller's persistent tensors.
    "mla_schedule_out": "mla_schedule_out(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k, "
    "Tensor(a!) tile_scheduler_metadata, Tensor(b!) num_splits) -> ()",
    "mla_schedule_varlen_out": "mla_schedule_varlen_out(Tensor seqlens_k, Tensor cu_seqlens_q, int num_heads_per_head_k, "
    "int num_heads_k, Tensor(a!) tile_scheduler_metadata, Tensor(b!) num_splits) -> ()",
    "mla_sparse_schedule_out": "mla_sparse_schedule_out(Tensor indices, int num_heads_q, Tensor? topk_length, "
    "Tensor(a!) tile_scheduler_metadata, Tensor(b!) num_splits) -> ()",
    "mla_merge_states": "mla_merge_states(Tensor[] outs, Tensor[] lses, Tensor(a!) out, Tensor(b!) lse) -> ()",
    # Packed queries.
    "mla_schedule_varlen": "mla_schedule_varlen(Tensor seqlens_k, Tensor cu_seqlens_q, int num_heads_per_head_k, int num_heads_k) -> "
    "(Tensor tile_scheduler_metadata, Tensor num_splits)",
    "mla_decode_varlen": "mla_decode_varlen(Tensor q, Tensor kcache, Tensor block_table, Tensor seqlens_k, Tensor cu_seqlens_q, "
    "int max_seqlen_q, Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, Tensor? kv_scale=None, "
    "float? kv_scale_value=None, Tensor? key_positions=None, int shard_block=0, int num_shards=1) -> (Tensor out, Tensor lse)",
    "mla_decode_varlen_out": "mla_decode_varlen_out(Tensor q, Tensor kcache, Tensor block_table, Tensor seqlens_k, "
    "Tensor cu_seqlens_q, int max_seqlen_q, Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, "
    "Tensor(a!) out, Tensor(b!) lse, Tensor(c!)? workspace, Tensor? kv_scale=None, float? kv_scale_value=None, "
    "Tensor? key_positions=None, int shard_block=0, int num_shards=1) -> ()",
    # Sparse decoding over each query token's selected cache slots; the schedule is optional.
    "mla_sparse_schedule": "mla_sparse_schedule(Tensor indices, int num_heads_q, Tensor? topk_length=None) -> "
    "(Tensor tile_scheduler_metadata, Tensor num_splits)",
    "mla_decode_sparse": "mla_decode_sparse(Tensor q, Tensor kcache, Tensor indices, float softmax_scale, "
    "Tensor? tile_scheduler_metadata=None, Tensor? num_splits=None, Tensor? topk_length=None, Tensor? kv_scale=None, "
    "float? kv_scale_value=None) -> (Tensor out, Tensor lse)",
    "mla_decode_sparse_out": "mla_decode_sparse_out(Tensor q, Tensor kcache, Tensor indices, float softmax_scale, "
    "Tensor? tile_scheduler_metadata, Tensor? num_splits, Tensor? topk_length, Tensor(a!) out, Tensor(b!) lse, "
    "Tensor(c!)? workspace, Tensor? kv_scale=None, float? kv_scale_value=None) -> ()",
}


@pytest.fixture(scope="module")
def device_ops():
    importlib.import_module(f"quirl.{quirl.DEVICE_MODULE}")
    return getattr(torch.ops, quirl.DEVICE_MODULE)


def test_module_entry_returns_an_empty_module():
    module = importlib.import_module(f"quirl.{quirl.DEVICE_MODULE}")
    assert module.__name__.endswith(quirl.DEVICE_MODULE)
    assert [n for n in dir(module) if not n.startswith("__")] == []


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_schema_is_registered_as_written(device_ops, name):
    registered = getattr(device_ops, name).default._schema
    expected = torch._C.parse_schema(f"{quirl.DEVICE_MODULE}::{SCHEMAS[name]}")
    assert registered == expected


def test_both_builds_register_the_same_schemas(device_ops):
    import quirl as q

    q.use_emulator()
    emu = getattr(torch.ops, q.EMULATION_MODULE)
    for name in SCHEMAS:
        emulated = torch._C.parse_schema(f"{q.DEVICE_MODULE}::{SCHEMAS[name]}")
        assert str(getattr(emu, name).default._schema).split("::", 1)[1] == str(emulated).split("::", 1)[1]


def test_cpu_tensors_find_no_kernel(device_ops):
    seqlens = torch.tensor([10], dtype=torch.int32)
    with pytest.raises(NotImplementedError, match="CPU"):
        device_ops.get_mla_metadata(seqlens, 64, 1)
    # Even a call every check of ours would refuse stops in the dispatcher first.
    with pytest.raises(NotImplementedError, match="CPU"):
        device_ops.get_mla_metadata(seqlens.to(torch.int64), 64, 0)
    kcache = torch.zeros(2, 64, 1, 576, dtype=torch.bfloat16)
    with pytest.raises(NotImplementedError, match="CPU"):
        device_ops.mha_fwd_kvcache_mla(torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16), kcache, kcache[..., :512], 512, seqlens,
                                       torch.zeros(1, 1, dtype=torch.int32), 0.1, False, torch.zeros(4, 8, dtype=torch.int32),
                                       torch.zeros(2, dtype=torch.int32), 0)
