"""A refused call changes nothing: every tensor argument of a library operator
has the whole of its storage hashed before the call, and again when the call
raises; a storage whose bytes differ is a refusal that wrote before it refused.

Used as the ``refusals_change_nothing`` fixture (conftest.py) by every refusal
table, and by bad_inputs.py around each case it runs in a process of its own."""

from __future__ import annotations

import ctypes
import hashlib
from typing import Dict, Iterable, List, Tuple

import torch
from torch.utils._pytree import tree_leaves
from torch.utils._python_dispatch import TorchDispatchMode

import quirl


class InputChanged(AssertionError):
    """A refused call left an argument's storage different from what it was."""


def _digests(args: Iterable) -> Dict[Tuple[int, int], Tuple[str, bytes]]:
    """(storage address, bytes) -> (the argument's name, hash of every byte of its storage)."""
    found: Dict[Tuple[int, int], Tuple[str, bytes]] = {}
    for name, t in args:
        if not isinstance(t, torch.Tensor) or t.device.type == "meta" or torch._subclasses.fake_tensor.is_fake(t):
            continue
        storage = t.untyped_storage()
        key = (storage.data_ptr(), storage.nbytes())
        if key in found or key[1] == 0:
            continue
        if t.device.type == "cpu":
            data = (ctypes.c_char * key[1]).from_address(key[0])  # read in place: no tensor is allocated
        else:
            data = torch.empty(0, dtype=torch.uint8, device=t.device).set_(storage).cpu().numpy()
        found[key] = (name, hashlib.blake2b(data, digest_size=16).digest())
    return found


def _named_arguments(func, args, kwargs) -> List[Tuple[str, object]]:
    names = [a.name for a in func._schema.arguments]
    named = list(zip(names, args)) + list(kwargs.items())
    flat = []
    for name, value in named:
        leaves = tree_leaves(value)
        flat += [(name if len(leaves) == 1 else f"{name}[{i}]", leaf) for i, leaf in enumerate(leaves)]
    return flat


class RefusalsChangeNothing(TorchDispatchMode):
    """While active, every call of a quirl operator that raises is checked to
    have left each tensor argument's storage as it found it (InputChanged if
    not); ``refused`` counts the refused calls so checked."""

    def __init__(self):
        super().__init__()
        self.refused = 0

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func.namespace not in (quirl.EMULATION_MODULE, quirl.DEVICE_MODULE):
            return func(*args, **kwargs)
        named = _named_arguments(func, args, kwargs)
        before = _digests(named)
        try:
            return func(*args, **kwargs)
        except Exception as e:
            if isinstance(e, RuntimeError) and str(e).startswith("CUDA error ("):
                raise  # a failed launch, not a refusal: its kernel ran and may have written its outputs
            after = _digests(named)
            changed = sorted({name for key, (name, digest) in before.items() if after.get(key, (name, digest))[1] != digest})
            self.refused += 1
            if changed:
                raise InputChanged(f"{func.name()} refused the call but had already written to {', '.join(changed)}") from None
            raise
