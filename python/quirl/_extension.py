"""Finds and loads the compiled extension: the device build by default, the
emulation build after :func:`use_emulator`.

Each module is built against one PyTorch and records which in a file beside it
(``<module>.build.json``); a module is loaded only into the PyTorch release it was
built for, because any other fails with an undefined symbol."""

from __future__ import annotations

import importlib
import json
import os
import re
from typing import Any, Optional, Tuple

import torch

from quirl import _fake

DEVICE_MODULE = "_quirl_mla_m2kq9vz4tr7bx"
EMULATION_MODULE = "_quirl_mla_emu_m2kq9vz4tr7bx"
# The combine kernel's largest variant merges this many splits, one per SM part.
MAX_MULTIPROCESSORS = 160

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
REBUILD_HINT = (
    "rebuild it against the installed PyTorch: `pip install --no-build-isolation --no-deps --force-reinstall .` "
    "from the quirl source folder, or `./scripts/setup.sh` in a development clone"
)
INSTALL_HINT = (
    "install quirl with `pip install --no-build-isolation .` from its source folder on a machine with the CUDA toolkit's "
    "nvcc on PATH (README: Installing), or run `./scripts/setup.sh` in a development clone (README: Quick start); "
    "quirl.use_emulator() runs the same kernels on the CPU emulator instead"
)

_active: Optional[str] = None
_device_error: Optional[BaseException] = None
_emulated_multiprocessors = 132
_loaded = set()


class StaleBuildError(ImportError):
    """A compiled module was built against another PyTorch than the one installed."""


def _release(version: str) -> Tuple[int, ...]:
    """(major, minor) of a version string such as ``2.16.0+cu132``."""
    return tuple(int(p) for p in re.findall(r"\d+", version.split("+")[0])[:2])


def _cuda_major(version: Optional[str]) -> Optional[int]:
    return int(version.split(".")[0]) if version else None


def stale_build_message(module: str, built: dict, torch_version: str, torch_cuda: Optional[str]) -> Optional[str]:
    """Why ``module``, built as ``built`` records, cannot load into this PyTorch; None when it can.

    PyTorch keeps its C++ ABI within a release (major.minor), and a module's CUDA
    runtime must match PyTorch's CUDA major version."""
    built_torch, built_cuda = built.get("torch", "?"), built.get("cuda") or None
    same_release = _release(built_torch) == _release(torch_version)
    same_cuda = _cuda_major(built_cuda) == _cuda_major(torch_cuda)
    if same_release and same_cuda:
        return None

    def describe(version: str, cuda: Optional[str]) -> str:
        return f"PyTorch {version} ({f'CUDA {cuda}' if cuda else 'no CUDA'})"

    return (
        f"quirl.{module} was built against {describe(built_torch, built_cuda)}, but {describe(torch_version, torch_cuda)} "
        f"is installed; {REBUILD_HINT}"
    )


def _check_build(module: str) -> bool:
    """True when the module is present; raises StaleBuildError when it was built for another PyTorch."""
    path = os.path.join(_PACKAGE_DIR, f"{module}.build.json")
    if not os.path.exists(path):
        return False
    with open(path) as f:
        built = json.load(f)
    message = stale_build_message(module, built, torch.__version__, torch.version.cuda)
    if message is not None:
        raise StaleBuildError(message)
    return True


def multiprocessor_count(device: torch.device) -> int:
    """Multiprocessors of the device the active build computes on."""
    if _active == EMULATION_MODULE:
        return _emulated_multiprocessors
    return torch.cuda.get_device_properties(device).multi_processor_count


def _load(module: str) -> Any:
    if module not in _loaded:
        if not _check_build(module):
            raise ImportError(f"quirl.{module} is not built")
        importlib.import_module(f"quirl.{module}")
        _fake.register(module, multiprocessor_count)
        _loaded.add(module)
    return getattr(torch.ops, module)


def load_device_build() -> None:
    """Imports the sm_90a extension, which registers its operators for CUDA tensors.

    A module built for another PyTorch raises StaleBuildError at once; any other
    failure (no build, no CUDA driver) is kept for the first call, which reports it."""
    global _active, _device_error
    try:
        _load(DEVICE_MODULE)
        _active = DEVICE_MODULE
    except StaleBuildError:
        raise
    except ImportError as e:
        _device_error = e


def use_emulator(
    seed: Optional[int] = None, multiprocessor_count: Optional[int] = None, compute_capability: Optional[Tuple[int, int]] = None
) -> None:
    """Routes every later call to the emulation build.

    The emulation build runs the same kernels on the CPU, with CPU tensors as
    device memory. ``seed`` varies the order in which emulated threads resume at
    synchronisation points; ``multiprocessor_count`` sets the emulated device's
    SM count (132 by default, 1 to 160), which decides how many SM parts a
    schedule has; ``compute_capability`` its (major, minor) version, (9, 0) by default.
    """
    global _active, _emulated_multiprocessors
    if multiprocessor_count is not None and not 1 <= int(multiprocessor_count) <= MAX_MULTIPROCESSORS:
        raise ValueError(
            f"multiprocessor_count must be 1 to {MAX_MULTIPROCESSORS} (the largest split count the combine kernel merges), "
            f"got {multiprocessor_count}"
        )
    try:
        namespace = _load(EMULATION_MODULE)
    except StaleBuildError:
        raise
    except ImportError as e:
        raise ImportError(f"the emulation build quirl.{EMULATION_MODULE} could not be loaded ({e}); {INSTALL_HINT}") from e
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
        raise ImportError(f"the device build quirl.{DEVICE_MODULE} could not be loaded ({_device_error}); {INSTALL_HINT}")
    return getattr(torch.ops, _active)


load_device_build()
