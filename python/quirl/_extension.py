"""Finds and loads the compiled extension: the device build by default, the
emulation build after :func:`use_emulator`."""

from __future__ import annotations

import importlib
from typing import Any, Optional, Tuple

import torch

from quirl import _fake

DEVICE_MODULE = "_quirl_mla_m2kq9vz4tr7bx"
EMULATION_MODULE = "_quirl_mla_emu_m2kq9vz4tr7bx"

_active: Optional[str] = None
_device_error: Optional[BaseException] = None
_emulated_multiprocessors = 132
_loaded = set()


def multiprocessor_count(device: torch.device) -> int:
    """Multiprocessors of the device the active build computes on."""
    if _active == EMULATION_MODULE:
        return _emulated_multiprocessors
    return torch.cuda.get_device_properties(device).multi_processor_count


def _load(module: str) -> Any:
    if module not in _loaded:
        importlib.import_module(f"quirl.{module}")
        _fake.register(module, multiprocessor_count)
        _loaded.add(module)
    return getattr(torch.ops, module)


def load_device_build() -> None:
    """Imports the sm_90a extension, which registers its operators for CUDA tensors."""
    global _active, _device_error
    try:
        _load(DEVICE_MODULE)
        _active = DEVICE_MODULE
    except ImportError as e:  # kept for the first call, which reports it
        _device_error = e


def use_emulator(
    seed: Optional[int] = None, multiprocessor_count: Optional[int] = None, compute_capability: Optional[Tuple[int, int]] = None
) -> None:
    """Routes every later call to the emulation build.

    The emulation build runs the same kernels on the CPU, with CPU tensors as
    device memory. ``seed`` varies the order in which emulated threads resume at
    synchronisation points; ``multiprocessor_count`` sets the emulated device's
    SM count (132 by default), which decides how many SM parts a schedule has;
    ``compute_capability`` its (major, minor) version, (9, 0) by default.
    """
    global _active, _emulated_multiprocessors
    namespace = _load(EMULATION_MODULE)
    _active = EMULATION_MODULE
    if multiprocessor_count is not None:
        _emulated_multiprocessors = int(multiprocessor_count)
    major, minor = compute_capability if compute_capability is not None else (-1, -1)
    namespace.emulator_configure(
        -1 if seed is None else int(seed), -1 if multiprocessor_count is None else int(multiprocessor_count), int(major), int(minor)
    )


def using_emulator() -> bool:
    """True when calls go to the emulation build."""
    return _active == EMULATION_MODULE


def ops() -> Any:
    """The operator namespace of the active build."""
    if _active is None:
        raise ImportError(
            f"the device build quirl.{DEVICE_MODULE} could not be loaded ({_device_error}); "
            "build it with scripts/setup.sh, or call quirl.use_emulator() to run on the CPU emulator"
        )
    return getattr(torch.ops, _active)


load_device_build()
