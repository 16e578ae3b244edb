"""Builds the two extension modules with CMake against the PyTorch of the
installing interpreter, so install without build isolation:

    pip install --no-build-isolation .

QUIRL_JOBS or MAX_JOBS sets the number of parallel compile jobs (default: the
CPU count). The build trees (CMake's and setuptools') are in a temporary folder
outside the source tree, removed afterwards; QUIRL_BUILD_DIR names a lasting one.

The wheel holds modules for one CPython, platform and PyTorch release, and is
tagged so. Its metadata asks for torch>=2.6, as the source does; with
QUIRL_PIN_TORCH=1 it asks for the release it was built against
(torch>=2.16,<2.17 when built with 2.16), for a wheel installed elsewhere.
"""

import atexit
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
from typing import Optional

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

NEEDS = "quirl builds against the PyTorch it will run with; install it with `pip install --no-build-isolation .`"
SOURCE_TORCH_REQUIREMENT = "torch>=2.6"


def torch_requirement(pin: bool, torch_version: Optional[str]) -> str:
    """The wheel's PyTorch requirement: the source's, or the release (major.minor) of ``torch_version``."""
    if not pin:
        return SOURCE_TORCH_REQUIREMENT
    if torch_version is None:
        raise SystemExit(f"QUIRL_PIN_TORCH=1 pins the installed PyTorch, but none is installed. {NEEDS}.")
    major, minor = (int(p) for p in re.findall(r"\d+", torch_version.split("+")[0])[:2])
    return f"torch>={major}.{minor},<{major}.{minor + 1}"


def installed_torch_version() -> Optional[str]:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("torch")
    except PackageNotFoundError:
        return None


def build_jobs(environ) -> str:
    """Parallel compile jobs, chosen as scripts/setup.sh chooses them."""
    return environ.get("QUIRL_JOBS") or environ.get("MAX_JOBS") or str(os.cpu_count() or 2)


class CompiledDistribution(Distribution):
    """The package ships compiled modules (built by CMake, not by setuptools), so
    its wheel is tagged with the CPython ABI and platform and installs to platlib."""

    def has_ext_modules(self) -> bool:
        return True


def check_build_environment() -> None:
    missing = [name for name in ("torch", "cutlass_library") if importlib.util.find_spec(name) is None]
    if "torch" in missing:
        raise SystemExit(f"PyTorch is not installed in this build environment. {NEEDS} into an environment that has torch>=2.6.")
    if missing:
        raise SystemExit("CUTLASS's headers are missing: `pip install nvidia-cutlass==4.2.0.0 cmake ninja`, then " + NEEDS.split("; ")[1])


def build_root(environ) -> str:
    """The folder of every build tree: QUIRL_BUILD_DIR, else a temporary one removed at exit."""
    lasting = environ.get("QUIRL_BUILD_DIR")
    if lasting:
        return os.path.abspath(lasting)
    root = tempfile.mkdtemp(prefix="quirl-build-")
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    return root


class BuildWithCMake(build_py):
    def run(self):
        super().run()
        check_build_environment()
        root = os.path.dirname(os.path.abspath(__file__))
        package_dir = os.path.abspath(os.path.join(self.build_lib, "quirl"))
        build_dir = os.path.join(os.path.abspath(self.distribution.get_command_obj("build").build_base), "cmake")
        configure = [
            "cmake", "-S", root, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DQUIRL_BUILD_TESTS=OFF",
            "-DQUIRL_RELOCATABLE=ON", f"-DPython3_EXECUTABLE={sys.executable}", f"-DQUIRL_PACKAGE_DIR={package_dir}",
        ]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_CUDA_COMPILER_LAUNCHER=ccache"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "--", f"-j{build_jobs(os.environ)}"])


if __name__ == "__main__":
    builds = build_root(os.environ)
    setup(
        distclass=CompiledDistribution,
        # setuptools' build folders (CMake's tree among them) and metadata.
        options={"build": {"build_base": os.path.join(builds, "build")}, "egg_info": {"egg_base": builds}},
        cmdclass={"build_py": BuildWithCMake},
        install_requires=[torch_requirement(os.environ.get("QUIRL_PIN_TORCH") == "1", installed_torch_version())],
    )
