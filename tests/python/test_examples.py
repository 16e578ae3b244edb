"""The examples run end to end (on the emulator here) and agree with their reference."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("script", ["decode_step.py", "serving_step.py"])
def test_example_agrees_with_its_reference(script):
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", script)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "result: AGREES with the reference" in result.stdout, result.stdout
