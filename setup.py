"""Builds the two extension modules with CMake against the PyTorch of the
installing interpreter, so install without build isolation:

    pip install --no-build-isolation .
"""

import os
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py


class BuildWithCMake(build_py):
    def run(self):
        super().run()
        root = os.path.dirname(os.path.abspath(__file__))
        package_dir = os.path.abspath(os.path.join(self.build_lib, "quirl"))
        build_dir = os.path.join(root, "build", "wheel")
        configure = [
            "cmake", "-S", root, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DQUIRL_BUILD_TESTS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}", f"-DQUIRL_PACKAGE_DIR={package_dir}",
        ]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_CUDA_COMPILER_LAUNCHER=ccache"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "--", f"-j{os.cpu_count() or 2}"])


setup(cmdclass={"build_py": BuildWithCMake})
