"""Resource report of the device build, from the compiled sm_90a code itself.

For every kernel of the extension: registers per thread, stack and local memory
(spills live there), static shared memory and, for the attention kernels, the
dynamic shared memory the launch asks for, plus the instruction mix that shows
the code is what the design needs (warp-group MMA, asynchronous copies, no
spill loads or stores). Exits non-zero when an attention kernel breaks its
budget: more than 255 registers, any spill or local memory, dynamic shared
memory other than 230400 bytes, no HGMMA or no LDGSTS instructions.
"""

from __future__ import annotations

import argparse
import ctypes
import glob
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Dict, List

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = "_quirl_mla_m2kq9vz4tr7bx"
ATTENTION_SMEM = 230400


@dataclass
class Kernel:
    mangled: str
    name: str = ""
    reg: int = 0
    stack: int = 0
    shared: int = 0
    local: int = 0
    counts: Dict[str, int] = field(default_factory=dict)
    dynamic_smem: int = 0


def cuobjdump() -> str:
    import nvidia

    for base in nvidia.__path__:
        for path in glob.glob(os.path.join(base, "*", "bin", "cuobjdump")):
            return path
    raise SystemExit("cuobjdump not found: install nvidia-cuda-cuobjdump (scripts/setup.sh does)")


def demangle(names: List[str]) -> Dict[str, str]:
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


def short_name(demangled: str) -> str:
    s = demangled.replace("cutlass::", "").replace("Quirl_fwd_kernel_traits_mla<576, 64, 64, 8, ", "traits<")
    s = re.sub(r", quirl::SharedStorageMLA<.*?> >", "", s)
    s = re.sub(r"\(Quirl_fwd_mla_params\)|\(Mla_metadata_params\)", "", s)
    return s.replace("quirl::", "")


def parse(binary: str) -> List[Kernel]:
    tool = cuobjdump()
    res = subprocess.run([tool, "-res-usage", binary], capture_output=True, text=True, check=True).stdout
    kernels: Dict[str, Kernel] = {}
    current = None
    for line in res.splitlines():
        m = re.search(r"Function (\S+):", line)
        if m:
            current = kernels.setdefault(m.group(1), Kernel(m.group(1)))
            continue
        m = re.search(r"REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)", line)
        if m and current is not None:
            current.reg, current.stack, current.shared, current.local = map(int, m.groups())
    env = dict(os.environ, PATH=os.path.dirname(tool) + os.pathsep + os.environ.get("PATH", ""))  # cuobjdump runs nvdisasm
    sass = subprocess.run([tool, "-sass", binary], capture_output=True, text=True, check=True, env=env).stdout
    current = None
    for line in sass.splitlines():
        m = re.search(r"Function : (\S+)", line)
        if m:
            current = kernels.setdefault(m.group(1), Kernel(m.group(1)))
            continue
        m = re.search(r"\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_]*)", line)
        if m and current is not None:
            op = m.group(1)
            for tag in ("HGMMA", "LDGSTS", "STL", "LDL", "STSM", "BAR", "MUFU"):
                if op.startswith(tag):
                    current.counts[tag] = current.counts.get(tag, 0) + 1
    names = demangle(list(kernels))
    for k in kernels.values():
        k.name = short_name(names[k.mangled])
    return sorted(kernels.values(), key=lambda k: k.name)


def dynamic_smem(binary: str) -> Dict[str, int]:
    import torch  # noqa: F401  (the extension links PyTorch's libraries)

    lib = ctypes.CDLL(binary)
    return {"bfloat16_t": lib.quirl_attention_dynamic_smem_bytes_bf16(), "half_t": lib.quirl_attention_dynamic_smem_bytes_fp16()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=None, help="the device build's extension module")
    args = parser.parse_args()
    binary = args.binary or next(iter(glob.glob(os.path.join(ROOT, "python", "quirl", MODULE + "*.so"))), None)
    if binary is None:
        print("no device build found (nvcc missing?): nothing to report", file=sys.stderr)
        return 1
    kernels = parse(binary)
    smem = dynamic_smem(binary)
    failures = []
    print(f"{'kernel':<78} {'regs':>5} {'stack':>6} {'local':>6} {'static smem':>12} {'dyn smem':>9} "
          f"{'HGMMA':>6} {'LDGSTS':>7} {'STSM':>5} {'STL+LDL':>8}")
    for k in kernels:
        attention = "splitkv_mla_kernel" in k.name
        if attention:
            k.dynamic_smem = next(v for t, v in smem.items() if t in k.name)
        spill = k.counts.get("STL", 0) + k.counts.get("LDL", 0)
        print(f"{k.name:<78} {k.reg:>5} {k.stack:>6} {k.local:>6} {k.shared:>12} {k.dynamic_smem if attention else '-':>9} "
              f"{k.counts.get('HGMMA', 0):>6} {k.counts.get('LDGSTS', 0):>7} {k.counts.get('STSM', 0):>5} {spill:>8}")
        if attention:
            if k.reg > 255:
                failures.append(f"{k.name}: {k.reg} registers")
            if k.stack or k.local or spill:
                failures.append(f"{k.name}: local memory (stack {k.stack}, local {k.local}, {spill} spill instructions)")
            if k.dynamic_smem != ATTENTION_SMEM:
                failures.append(f"{k.name}: {k.dynamic_smem} bytes of dynamic shared memory, expected {ATTENTION_SMEM}")
            for op in ("HGMMA", "LDGSTS"):
                if not k.counts.get(op):
                    failures.append(f"{k.name}: no {op} instruction")
    attention_count = sum("splitkv_mla_kernel" in k.name for k in kernels)
    if attention_count != 4:
        failures.append(f"expected 4 attention kernels, found {attention_count}")
    for f in failures:
        print("BUDGET EXCEEDED: " + f, file=sys.stderr)
    print(f"resource report: {len(kernels)} kernels, {attention_count} attention kernels, "
          + ("all within budget" if not failures else f"{len(failures)} budget failures"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
