"""Prints what the build needs to know of the installed PyTorch and CUTLASS, one
value per line: PyTorch's folder, its version, the CUDA version it was built with
(empty for a CPU-only build), the C++ standard its headers require, its
standard-library ABI flag, and CUTLASS's include folder."""

import os
import re

import cutlass_library
import torch

torch_dir = os.path.dirname(torch.__file__)
# The C++ standard is the one PyTorch's own CMake package imposes on its users.
standard = 17
config = os.path.join(torch_dir, "share", "cmake", "Torch", "TorchConfig.cmake")
if os.path.exists(config):
    text = open(config).read()
    found = [int(a or b) for a, b in re.findall(r"cxx_std_(\d+)|CXX_STANDARD (\d+)", text)]
    if found:
        standard = max(found)

print(torch_dir)
print(torch.__version__)
print(torch.version.cuda or "")
print(standard)
print(int(torch._C._GLIBCXX_USE_CXX11_ABI))
print(os.path.join(os.path.dirname(cutlass_library.__file__), "source", "include"))
