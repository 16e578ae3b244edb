import pytest
import torch

import quirl


@pytest.fixture
def emu():
    """The emulation build's operator namespace, with the default emulated device."""
    quirl.use_emulator(seed=1, multiprocessor_count=132, compute_capability=(9, 0))
    yield getattr(torch.ops, quirl.EMULATION_MODULE)
    quirl.use_emulator(seed=1, multiprocessor_count=132, compute_capability=(9, 0))
