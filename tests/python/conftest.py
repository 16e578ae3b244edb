import pytest
import torch

import quirl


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
