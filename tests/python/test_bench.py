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
    # Every path is timed against its reference: dense, packed and sparse rows.
    assert "path" in header and {row.split()[5] for row in rows} == {"dense", "packed", "sparse"}


def test_peak_bandwidth_is_the_devices_own(monkeypatch):
    """Two transfers per memory clock (reported in kHz) over the bus width; no
    figure where PyTorch does not report the memory clock."""
    monkeypatch.syspath_prepend(os.path.join(ROOT, "bench"))
    import types

    import bench_decode
    import torch

    monkeypatch.setattr(torch.cuda, "current_device", lambda: 0)
    for props, peak in [(dict(memory_clock_rate=2_619_000, memory_bus_width=5120), 3352.32),
                        (dict(memory_clock_rate=1_593_000, memory_bus_width=5120), 2039.04),
                        (dict(memory_clock_rate=0, memory_bus_width=5120), None), ({}, None)]:
        monkeypatch.setattr(torch.cuda, "get_device_properties", lambda *args, props=props: types.SimpleNamespace(**props))
        found = bench_decode.device_bandwidth()
        assert found == peak if peak is None else abs(found - peak) < 1e-6, props
