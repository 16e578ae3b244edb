"""Builds the two extension modules with CMake against the PyTorch of the
installing interpreter, so install without build isolation:

    pip install --no-build-isolation .

MAX_JOBS sets the number of parallel compile jobs (default: the CPU count).
"""

import importlib.util
import os
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

NEEDS = "quirl builds against the PyTorch it will run with; install it with `pip install --no-build-isolation .`"


def check_build_environment() -> None:
    missing = [name for name in ("torch", "cutlass_library") if importlib.util.find_spec(name) is None]
    if "torch" in missing:
        raise SystemExit(f"PyTorch is not installed in this build environment. {NEEDS} into an environment that has torch>=2.6.")
    if missing:
        raise SystemExit("CUTLASS's headers are missing: `pip install nvidia-cutlass==4.2.0.0 cmake ninja`, then " + NEEDS.split("; ")[1])


class BuildWithCMake(build_py):
    def run(self):
        super().run()
        check_build_environment()
        root = os.path.dirname(os.path.abspath(__file__))
        package_dir = os.path.abspath(os.path.join(self.build_lib, "quirl"))
        build_dir = os.path.join(root, "build", "wheel")
        configure = [
            "cmake", "-S", root, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DQUIRL_BUILD_TESTS=OFF",
            "-DQUIRL_RELOCATABLE=ON", f"-DPython3_EXECUTABLE={sys.executable}", f"-DQUIRL_PACKAGE_DIR={package_dir}",
        ]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_CUDA_COMPILER_LAUNCHER=ccache"]
        jobs = os.environ.get("MAX_JOBS") or str(os.cpu_count() or 2)
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "--", f"-j{jobs}"])


setup(cmdclass={"build_py": BuildWithCMake})
