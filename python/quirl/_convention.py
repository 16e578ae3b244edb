"""The decode calls' one calling convention, and the older spellings it still takes.

Every decode call reads ``(q, kcache, <its own inputs>, tile_scheduler_metadata,
num_splits, *, softmax_scale, ...)``: the schedule pair positional and optional
(both or neither; without them the call makes its own), the scale keyword-only
and required.
"""

from __future__ import annotations

import warnings
from typing import Callable, Optional, Tuple

import torch

# The default of a keyword that must be given: a missing one is a TypeError, as
# Python raises for a required keyword, while an older positional form can still
# be told apart.
class _Required:
    def __repr__(self) -> str:
        return "<required>"


REQUIRED = _Required()


def require_scale(function: str, softmax_scale: float) -> float:
    if softmax_scale is REQUIRED:
        raise TypeError(f"{function}() missing required keyword-only argument: 'softmax_scale'")
    return softmax_scale


def schedule_or_own(tile_scheduler_metadata: Optional[torch.Tensor], num_splits: Optional[torch.Tensor], source: str,
                    make: Callable[[], Tuple[torch.Tensor, torch.Tensor]]) -> Tuple[torch.Tensor, torch.Tensor]:
    """The caller's schedule, or one made for this call when neither tensor is given."""
    if (tile_scheduler_metadata is None) != (num_splits is None):
        raise RuntimeError(f"tile_scheduler_metadata and num_splits come together from {source}: give both or neither")
    if tile_scheduler_metadata is None:
        return make()
    return tile_scheduler_metadata, num_splits


def sparse_legacy_forms(tile_scheduler_metadata, softmax_scale, schedule):
    """``mla_decode_sparse(q, kcache, indices, softmax_scale, schedule=...)``, the
    form before the convention, read as the current one with a DeprecationWarning."""
    if tile_scheduler_metadata is not None and not isinstance(tile_scheduler_metadata, torch.Tensor):
        warnings.warn("mla_decode_sparse(q, kcache, indices, softmax_scale) is deprecated: pass softmax_scale= by keyword, "
                      "as every decode call takes it", DeprecationWarning, stacklevel=3)
        if softmax_scale is not REQUIRED:
            raise TypeError("mla_decode_sparse() got softmax_scale both by position and by keyword")
        tile_scheduler_metadata, softmax_scale = None, float(tile_scheduler_metadata)
    if schedule is not None:
        warnings.warn("mla_decode_sparse(schedule=...) is deprecated: pass the schedule as tile_scheduler_metadata",
                      DeprecationWarning, stacklevel=3)
        if tile_scheduler_metadata is not None:
            raise TypeError("mla_decode_sparse() got both schedule and tile_scheduler_metadata")
        tile_scheduler_metadata = schedule
    return tile_scheduler_metadata, softmax_scale
