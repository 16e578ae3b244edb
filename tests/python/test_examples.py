"""The examples run end to end (on the emulator here) and agree with their reference."""

import os
import re
import subprocess
import sys

import pytest

from paged_cache import Batch, assert_matches

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("script", ["decode_step.py", "serving_step.py", "sparse_decode_step.py"])
def test_example_agrees_with_its_reference(script):
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", script)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "result: AGREES with the reference" in result.stdout, result.stdout


def test_readme_decoding_step_runs_as_written(emu):
    """The README's decoding step, run as it stands: it must be complete (no
    names left undefined) and its result must be attention over its cache."""
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    code = re.search(r"## A decoding step\n\n```python\n(.*?)```", readme, re.S).group(1)
    step = {}
    exec(compile(code, "README.md", "exec"), step)
    batch = Batch(q=step["q"], kcache=step["kcache"].unsqueeze(2), block_table=step["block_table"], seqlens=step["cache_seqlens"],
                  causal=True, scale=(128 + 64) ** -0.5)
    assert_matches(step["out"], step["lse"], batch)
