"""Output shapes of the compiled operators, so that they propagate fake tensors
without running (torch.compile, torch.export, FakeTensorMode)."""

from __future__ import annotations

from typing import Callable, Optional, Tuple

import torch

BLOCK_M = 64
HEAD_DIM_V = 512


def num_sm_parts(multiprocessors: int, num_heads_per_head_k: int, num_heads_k: int) -> int:
    """SM parts of a schedule: one block per multiprocessor for every key/value head and query tile."""
    return multiprocessors // num_heads_k // ((num_heads_per_head_k + BLOCK_M - 1) // BLOCK_M)


def schedule_like(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int,
                  multiprocessors: int) -> Tuple[torch.Tensor, torch.Tensor]:
    parts = num_sm_parts(multiprocessors, num_heads_per_head_k, num_heads_k)
    return seqlens_k.new_empty((parts, 8)), seqlens_k.new_empty((seqlens_k.shape[0] + 1,))


def attention_like(q: torch.Tensor, head_size_v: int, num_heads_k: int) -> Tuple[torch.Tensor, torch.Tensor]:
    """(out, lse) with the operator's own strides: the kernels write the query heads
    of each key/value head as rows (position, head); out is the operator's view of
    those rows, copied only where no view has the caller's order, and lse is
    always contiguous (a copy where the view would be transposed)."""
    b, s, h, _ = q.shape
    if num_heads_k <= 0 or h % num_heads_k != 0:  # refused by the operator
        return q.new_empty((b, s, h, head_size_v)), q.new_empty((b, h, s), dtype=torch.float32)
    groups = h // num_heads_k
    out_rows = q.new_empty((b, s * groups, num_heads_k, head_size_v))
    lse_rows = q.new_empty((b, num_heads_k, s * groups), dtype=torch.float32)
    out = out_rows.view(b, s, groups, num_heads_k, head_size_v).transpose(2, 3).reshape(b, s, h, head_size_v)
    lse = lse_rows.view(b, num_heads_k, s, groups).transpose(2, 3).reshape(b, h, s).contiguous()
    return out, lse


def key_heads(kcache: torch.Tensor) -> int:
    """Key/value heads of a cache of 4 dimensions, or of 3 (one latent head)."""
    return kcache.shape[2] if kcache.dim() == 4 else 1


def check_same_device(q: torch.Tensor, reference: str = "q", **tensors: Optional[torch.Tensor]) -> None:
    """A tensor on the meta device among real ones routes a call to the fake
    implementation: refuse the mix there, as the operator refuses tensors off
    the device of q (of `reference`, the tensor the operator compares with)."""
    what = "call" if reference == "q" else "merge"
    for name, t in tensors.items():
        if t is not None and t.device != q.device:
            raise RuntimeError(f"{name} is on {t.device} but {reference} is on {q.device}; every tensor of the {what} must be on "
                               f"{reference}'s device")


def register(namespace: str, multiprocessor_count: Callable[[torch.device], int]) -> None:
    def schedule(seqlens_k, num_heads_per_head_k, num_heads_k):
        return schedule_like(seqlens_k, num_heads_per_head_k, num_heads_k, multiprocessor_count(seqlens_k.device))

    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _(seqlens_k, num_heads_per_head_k, num_heads_k):
        return list(schedule(seqlens_k, num_heads_per_head_k, num_heads_k))

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")
    def _(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
          unknown_param):
        check_same_device(q, kcache=kcache, vcache=vcache_, seqlens_k=seqlens_k, block_table=block_table,
                          tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
        return list(attention_like(q, head_size_v, key_heads(kcache)))

    torch.library.register_fake(f"{namespace}::mla_schedule")(schedule)

    @torch.library.register_fake(f"{namespace}::mla_schedule_out")
    def _(seqlens_k, num_heads_per_head_k, num_heads_k, tile_scheduler_metadata, num_splits):
        check_same_device(seqlens_k, tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
        return None

    # The output is in q's dtype whatever the cache's (q's own or float8_e4m3fn).
    @torch.library.register_fake(f"{namespace}::mla_decode")
    def _(q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits, softmax_scale, causal, kv_scale=None,
          kv_scale_value=None, key_positions=None, shard_block=0, num_shards=1):
        check_same_device(q, kcache=kcache, block_table=block_table, seqlens_k=seqlens_k,
                          tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, kv_scale=kv_scale,
                          key_positions=key_positions)
        return attention_like(q, HEAD_DIM_V, key_heads(kcache))

    @torch.library.register_fake(f"{namespace}::mla_decode_out")
    def _(q, kcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits, softmax_scale, causal, out, lse, workspace,
          kv_scale=None, kv_scale_value=None, key_positions=None, shard_block=0, num_shards=1):
        check_same_device(q, kcache=kcache, block_table=block_table, seqlens_k=seqlens_k,
                          tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, out=out, lse=lse,
                          workspace=workspace, kv_scale=kv_scale, key_positions=key_positions)
        return None

    @torch.library.register_fake(f"{namespace}::mla_merge_states")
    def _(outs, lses, out, lse):
        if outs:
            named = {f"outs[{i}]": o for i, o in enumerate(outs)} | {f"lses[{i}]": l for i, l in enumerate(lses)}
            check_same_device(outs[0], "outs[0]", **named, out=out, lse=lse)
        return None

    torch.library.register_fake(f"{namespace}::mla_schedule_varlen")(
        lambda seqlens_k, cu_seqlens_q, num_heads_per_head_k, num_heads_k: schedule(seqlens_k, num_heads_per_head_k, num_heads_k))

    @torch.library.register_fake(f"{namespace}::mla_schedule_varlen_out")
    def _(seqlens_k, cu_seqlens_q, num_heads_per_head_k, num_heads_k, tile_scheduler_metadata, num_splits):
        check_same_device(seqlens_k, cu_seqlens_q=cu_seqlens_q, tile_scheduler_metadata=tile_scheduler_metadata,
                          num_splits=num_splits)
        return None

    @torch.library.register_fake(f"{namespace}::mla_decode_varlen")
    def _(q, kcache, block_table, seqlens_k, cu_seqlens_q, max_seqlen_q, tile_scheduler_metadata, num_splits, softmax_scale, causal,
          kv_scale=None, kv_scale_value=None, key_positions=None, shard_block=0, num_shards=1):
        check_same_device(q, kcache=kcache, block_table=block_table, seqlens_k=seqlens_k, cu_seqlens_q=cu_seqlens_q,
                          tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, kv_scale=kv_scale,
                          key_positions=key_positions)
        total_q, heads_q, _ = q.shape
        return q.new_empty((total_q, heads_q, HEAD_DIM_V)), q.new_empty((heads_q, total_q), dtype=torch.float32)

    @torch.library.register_fake(f"{namespace}::mla_decode_varlen_out")
    def _(q, kcache, block_table, seqlens_k, cu_seqlens_q, max_seqlen_q, tile_scheduler_metadata, num_splits, softmax_scale, causal,
          out, lse, workspace, kv_scale=None, kv_scale_value=None, key_positions=None, shard_block=0, num_shards=1):
        check_same_device(q, kcache=kcache, block_table=block_table, seqlens_k=seqlens_k, cu_seqlens_q=cu_seqlens_q,
                          tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, out=out, lse=lse,
                          workspace=workspace, kv_scale=kv_scale, key_positions=key_positions)
        return None

    # Sparse decoding: one schedule entry per query token, outputs as mla_decode's.
    def sparse_schedule(indices, num_heads_q, topk_length=None):
        b, s, _ = indices.shape
        parts = num_sm_parts(multiprocessor_count(indices.device), num_heads_q, 1)
        return indices.new_empty((parts, 8)), indices.new_empty((b * s + 1,))

    torch.library.register_fake(f"{namespace}::mla_sparse_schedule")(sparse_schedule)

    @torch.library.register_fake(f"{namespace}::mla_sparse_schedule_out")
    def _(indices, num_heads_q, topk_length, tile_scheduler_metadata, num_splits):
        check_same_device(indices, topk_length=topk_length, tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
        return None

    @torch.library.register_fake(f"{namespace}::mla_decode_sparse")
    def _(q, kcache, indices, softmax_scale, tile_scheduler_metadata=None, num_splits=None, topk_length=None, kv_scale=None,
          kv_scale_value=None):
        check_same_device(q, kcache=kcache, indices=indices, tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits,
                          topk_length=topk_length, kv_scale=kv_scale)
        # Each token is its own entry of one key head, so both results are contiguous.
        b, s, h, _ = q.shape
        return q.new_empty((b, s, h, HEAD_DIM_V)), q.new_empty((b, h, s), dtype=torch.float32)

    @torch.library.register_fake(f"{namespace}::mla_decode_sparse_out")
    def _(q, kcache, indices, softmax_scale, tile_scheduler_metadata, num_splits, topk_length, out, lse, workspace, kv_scale=None,
          kv_scale_value=None):
        check_same_device(q, kcache=kcache, indices=indices, tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits,
                          topk_length=topk_length, out=out, lse=lse, workspace=workspace, kv_scale=kv_scale)
        return None
