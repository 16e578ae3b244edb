"""Merging attention states computed over disjoint key sets."""

from __future__ import annotations

from typing import Optional, Sequence, Tuple, Union

import torch

from quirl import _extension

Parts = Union[torch.Tensor, Sequence[torch.Tensor]]


def _parts(parts: Parts) -> list:
    return list(parts.unbind(0)) if isinstance(parts, torch.Tensor) else list(parts)


def merge_attention_states(outs: Parts, lses: Parts, *, out: Optional[torch.Tensor] = None,
                           lse: Optional[torch.Tensor] = None) -> Tuple[torch.Tensor, torch.Tensor]:
    """Merges attention results of the same query rows over disjoint key sets, on the device.

    Each part ``i`` is attention over its own keys (a shard of the cache on one
    GPU, a shared prefix, a sequence's own suffix): ``outs[i]`` its output and
    ``lses[i]`` its natural-log log-sum-exp. The result is attention over the
    union of the keys: with ``m`` the largest ``lses[i]`` and weights ``w_i =
    exp(lses[i] - m)``, ``out = sum_i w_i outs[i] / sum_i w_i`` and ``lse = m +
    log(sum_i w_i)``, computed in float32 and rounded once. Weighing against
    ``m`` keeps equal parts an exact average at any magnitude of the lse.

    Args:
        outs: 1 to 64 parts, a sequence of tensors or one tensor stacked on
            dimension 0 (read as views, not copied), each ``[*rows, head_dim]``
            in bfloat16, float16 or float32 (each part its own) with one to
            three row dimensions: the decode operators' ``[batch, seqlen_q,
            heads_q, 512]``, the packed ``[total_q, heads_q, 512]``, or ``[rows,
            head_dim]``. Every part has the first's shape and (element) strides;
            last dimension contiguous, rows on boundaries of 4 elements,
            ``head_dim`` a multiple of 4.
        lses: as many float32 parts in the decode operators' log-sum-exp layout
            of those rows, heads before positions: ``[batch, heads_q, seqlen_q]``,
            ``[heads_q, total_q]``, ``[rows]``. A part that holds no key of a row
            has lse +inf there (the decode operators' value for an empty sequence)
            or -inf; it contributes nothing and its output row is not read.
        out: optional destination of ``outs[0]``'s shape in bfloat16, float16 or
            float32, whatever the parts' dtypes (any strides with a contiguous
            last dimension), written in place and returned. Without it the
            result has the parts' dtype when they all share one, else float32:
            nothing is rounded to 16 bits unless asked for.
        lse: optional float32 destination of ``lses[0]``'s shape, written in place
            and returned.

    ``out`` may be one of the ``outs`` and ``lse`` one of the ``lses`` (the same
    view: merging into a part, as accumulating into a running result does);
    each row's parts are read before it is written. Any other byte that ``out``
    or ``lse`` shares with each other or with a part is refused, and so is an
    ``out`` or ``lse`` with elements that share memory (a stride of 0).

    Returns:
        ``(out, lse)``. A row that no part holds a key of gets a zero output and
        lse +inf, as the decode operators give an empty sequence. Nothing waits
        for the device, so the call can be captured in a CUDA graph (with ``out``
        and ``lse`` given, it allocates nothing).

    Example:
        >>> # parts gathered from every rank of a sharded cache
        >>> out, lse = quirl.merge_attention_states(gathered_outs, gathered_lses)
    """
    outs, lses = _parts(outs), _parts(lses)
    if not outs:
        raise RuntimeError("merge_attention_states takes 1 to 64 parts, got 0")
    if out is None:
        dtypes = {o.dtype for o in outs}
        out = torch.empty_like(outs[0], dtype=dtypes.pop() if len(dtypes) == 1 else torch.float32)
    if lse is None:
        lse = torch.empty_like(lses[0]) if lses else outs[0].new_empty(0, dtype=torch.float32)
    _extension.ops().mla_merge_states.default(outs, lses, out, lse)
    return out, lse
