import os

import pytest
import torch

import quirl


def _share_the_cores() -> None:
    """Under pytest -n, each test process takes its share of the cores for the
    emulator's host threads and PyTorch's intra-op threads, unless they are set:
    N processes of one thread per core each would run N times as many threads
    as there are cores."""
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    if workers <= 1:
        return
    share = str(max(1, len(os.sched_getaffinity(0)) // workers))
    os.environ.setdefault("CUDA_EMU_WORKERS", share)  # read at every launch, inherited by the tests' subprocesses
    os.environ.setdefault("OMP_NUM_THREADS", share)
    torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))


_share_the_cores()

# Module-scoped fixtures whose work is a test run of its own (the reproducers of
# test_bad_inputs.py run in subprocesses): under pytest -n --dist loadgroup their
# tests go to one process, which makes the fixture once, instead of each process
# that gets one of them making it again.
_SHARED_FIXTURES = ("reproducer_outcomes",)


def pytest_collection_modifyitems(config: pytest.Config, items: list) -> None:
    for item in items:
        for name in _SHARED_FIXTURES:
            if name in getattr(item, "fixturenames", ()):
                item.add_marker(pytest.mark.xdist_group(name))


@pytest.fixture(scope="module")
def made_in_one_test_process(request, tmp_path_factory):
    """Taken by each fixture of _SHARED_FIXTURES: fails when a second test
    process of the run makes it too, as every process did while pytest-xdist
    (3.8 under pytest 9) ignored the groups added above and the reproducers
    ran once per process."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if not worker or not request.config.getvalue("loadgroup"):
        return
    run_dir = tmp_path_factory.getbasetemp().parent  # shared by the run's test processes
    module = request.module.__name__
    (run_dir / f"{module}.made-by.{worker}").touch()
    others = sorted(p.name.rsplit(".", 1)[1] for p in run_dir.glob(f"{module}.made-by.*") if not p.name.endswith("." + worker))
    if others:
        pytest.fail(f"{module}'s shared fixture is made by test processes {worker} and {', '.join(others)}: "
                    "--dist loadgroup did not keep its tests in one process")


@pytest.fixture
def emu():
    """The emulation build's operator namespace, with the default emulated device."""
    quirl.use_emulator(seed=1, multiprocessor_count=132, compute_capability=(9, 0))
    yield getattr(torch.ops, quirl.EMULATION_MODULE)
    quirl.use_emulator(seed=1, multiprocessor_count=132, compute_capability=(9, 0))


@pytest.fixture
def refusals_change_nothing():
    """Every refusal table takes this: each library operator call that raises
    during the test must leave every tensor argument's storage byte for byte
    as it was (storage_guard.py)."""
    from storage_guard import RefusalsChangeNothing

    with RefusalsChangeNothing() as guard:
        yield guard
