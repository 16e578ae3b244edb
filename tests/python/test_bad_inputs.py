"""No input corrupts memory or gives a silent result: every bad input ends in a
clear exception, a device assertion that names the tensor, or the right
result. Each case runs in a process of its own (after a device assertion the
emulated device stays unusable, as a GPU context does), so a fault shows as
a signal, a hang or an unexplained exit instead of taking the suite down.

The fuzz campaign's size is QUIRL_FUZZ_CASES (default below) and its seed
QUIRL_FUZZ_SEED; `python tests/python/bad_inputs.py --cases N` runs a larger
one outside pytest."""

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from bad_inputs import REPRODUCERS, accepted, campaign, run_isolated

# Each case is a process of its own (~0.8 GB): one per core this process may use, 2 to 8.
WORKERS = min(8, max(2, len(os.sched_getaffinity(0))))
DEFAULT_FUZZ_CASES = 24


@pytest.fixture(scope="module")
def reproducer_outcomes(made_in_one_test_process):
    with ThreadPoolExecutor(WORKERS) as pool:
        return dict(zip((r[0] for r in REPRODUCERS), pool.map(lambda r: run_isolated(["repro", r[0]]), REPRODUCERS)))


@pytest.mark.parametrize("name, case, kind, message", REPRODUCERS, ids=[r[0] for r in REPRODUCERS])
def test_reproducer_gives_its_clear_outcome(reproducer_outcomes, name, case, kind, message):
    """Catches a bad input that corrupts memory, crashes, or passes silently
    instead of being refused or stopped by its device assertion."""
    outcome = reproducer_outcomes[name]
    assert outcome.kind == kind and outcome.all_start_with([message]), f"{name}: got {outcome} {outcome.messages}"


def test_fuzzed_bad_inputs_end_in_a_clear_outcome():
    """Catches any generated bad input (schedule, split counts, pages, key
    lengths, scale, shapes, dtypes, strides, devices, multiprocessor counts)
    that ends in a signal, a hang, a crash or a wrong result."""
    cases = int(os.environ.get("QUIRL_FUZZ_CASES", DEFAULT_FUZZ_CASES))
    seed = int(os.environ.get("QUIRL_FUZZ_SEED", 0))
    results = campaign(seed, cases, WORKERS)
    faults = [f"case {i} ({kind}): {outcome}" for i, kind, outcome, allowed in results if not accepted(outcome, allowed)]
    assert not faults, f"{len(faults)} of {cases} cases of seed {seed} faulted:\n" + "\n".join(faults)
    assert {kind for _, kind, _, _ in results} - {"valid"}, "the campaign made no bad input"
