"""The benchmark script runs (on the emulator here) and prints its table."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_benchmark_prints_its_table(tmp_path):
    result = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "bench_decode.py"), "--iters", "1", "--plot", str(tmp_path / "p.png")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert any("EMULATED" in line or "device:" in line for line in lines)
    header = next(line for line in lines if "TFLOPS" in line)
    rows = [line for line in lines if line.strip() and line.split()[0].isdigit()]
    assert "GB/s" in header and "torch us" in header and len(rows) >= 2
    # The last column is the largest difference to PyTorch's attention: bf16 rounding at most.
    assert all(float(row.split()[-1]) < 2e-2 for row in rows)


def test_peak_bandwidth_is_the_devices_own(monkeypatch):
    """A device name that contains another entry's name ("GH200" holds "H200")
    gets its own peak, not the first entry that matches."""
    monkeypatch.syspath_prepend(os.path.join(ROOT, "bench"))
    import bench_decode
    import torch

    for name, peak in [("NVIDIA GH200 480GB", 4000.0), ("NVIDIA H200", 4800.0), ("NVIDIA H100 80GB HBM3", 3352.0),
                       ("NVIDIA H100 PCIe", 2039.0), ("NVIDIA A100-SXM4-80GB", None)]:
        monkeypatch.setattr(torch.cuda, "get_device_name", lambda *args, name=name: name)
        assert bench_decode.device_bandwidth() == peak, name
