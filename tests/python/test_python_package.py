"""The user-facing package: wrappers with defaults, and tracing with fake tensors."""

import os

import pytest
import torch

import quirl
from paged_cache import assert_matches, make_batch


def test_wrappers_match_the_reference(emu):
    batch = make_batch([500, 64, 3], heads_q=16, seqlen_q=2, causal=True, dtype=torch.float16, seed=11)
    batch.scale = 192 ** -0.5  # an absorbed model's scale, not the latent rows' 576 ** -0.5
    schedule, num_splits = quirl.get_mla_metadata(batch.seqlens, 2 * 16, 1)
    out, lse = quirl.mha_fwd_kvcache_mla(batch.q, batch.kcache, batch.block_table, batch.seqlens, schedule, num_splits,
                                         softmax_scale=batch.scale, causal=True)
    assert_matches(out, lse, batch)


def three_calls():
    """One small input of each decode form, and each call's own inputs in its order."""
    from sparse_cache import make_sparse_batch

    batch = make_batch([100, 30], heads_q=16, seqlen_q=2, causal=True, seed=4)
    q_packed, cu = batch.q.reshape(4, 16, 576)[:3], torch.tensor([0, 2, 3], dtype=torch.int32)
    sparse = make_sparse_batch(2, 2, 16, 40, 16, seed=2)
    return {
        "dense": (quirl.mha_fwd_kvcache_mla, (batch.q, batch.kcache, batch.block_table, batch.seqlens),
                  lambda: quirl.get_mla_metadata(batch.seqlens, 2 * 16, 1), dict(causal=True)),
        "packed": (quirl.mha_fwd_kvcache_mla_varlen, (q_packed, batch.kcache, batch.block_table, batch.seqlens, cu, 2),
                   lambda: quirl.get_mla_metadata(batch.seqlens, 2 * 16, 1, cu_seqlens_q=cu), dict(causal=True)),
        "sparse": (quirl.mla_decode_sparse, (sparse.q, sparse.kcache, sparse.indices),
                   lambda: quirl.get_mla_sparse_metadata(sparse.indices, 16), {}),
    }


SCALE = 192 ** -0.5


@pytest.mark.parametrize("form", ["dense", "packed", "sparse"])
def test_softmax_scale_has_no_default(emu, form):
    """A silent default scale gives silently wrong attention for the common models."""
    call, inputs, schedule, options = three_calls()[form]
    with pytest.raises(TypeError, match="softmax_scale"):
        call(*inputs, *schedule(), **options)


@pytest.mark.parametrize("form", ["dense", "packed", "sparse"])
def test_one_convention_schedule_optional_both_or_neither(emu, form):
    """Every call takes (its inputs, tile_scheduler_metadata, num_splits, *,
    softmax_scale=): without the schedule pair it makes the same schedule itself
    (bit for bit the same results); half a pair is refused."""
    call, inputs, schedule, options = three_calls()[form]
    given = call(*inputs, *schedule(), softmax_scale=SCALE, **options)
    own = call(*inputs, softmax_scale=SCALE, **options)
    by_keyword = call(*inputs, tile_scheduler_metadata=schedule()[0], num_splits=schedule()[1], softmax_scale=SCALE, **options)
    assert all(torch.equal(a, b) and torch.equal(a, c) for a, b, c in zip(given, own, by_keyword))
    with pytest.raises(RuntimeError, match="give both or neither"):
        call(*inputs, schedule()[0], softmax_scale=SCALE, **options)


def test_the_calls_share_their_arguments_names_and_order():
    """An engine wraps all three: the arguments they share are spelled and ordered alike."""
    import inspect

    shared = ["q", "kcache", "tile_scheduler_metadata", "num_splits", "softmax_scale", "causal", "out", "lse", "workspace",
              "kv_scale"]
    for call in (quirl.mha_fwd_kvcache_mla, quirl.mha_fwd_kvcache_mla_varlen, quirl.mla_decode_sparse):
        params = inspect.signature(call).parameters
        names = [n for n in params if n in shared]
        assert names == [n for n in shared if n in params], f"{call.__name__}: {names}"
        assert params["softmax_scale"].kind is inspect.Parameter.KEYWORD_ONLY, call.__name__
        assert params["num_splits"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, call.__name__


# (older spelling of a sparse call, how it is written, the warning; all give the current call's results)
SPARSE_LEGACY_FORMS = [
    ("scale by position and schedule=", lambda s, n: dict(args=(SCALE,), schedule=s, num_splits=n), "pass softmax_scale= by keyword"),
    ("scale by position, no schedule", lambda s, n: dict(args=(SCALE,)), "pass softmax_scale= by keyword"),
    ("schedule= with softmax_scale=", lambda s, n: dict(schedule=s, num_splits=n, softmax_scale=SCALE), "tile_scheduler_metadata"),
]


@pytest.mark.parametrize("what, form, warning", SPARSE_LEGACY_FORMS, ids=[f[0] for f in SPARSE_LEGACY_FORMS])
def test_older_sparse_spellings_still_work_with_a_warning(emu, what, form, warning):
    call, inputs, schedule, _ = three_calls()["sparse"]
    expected = call(*inputs, *schedule(), softmax_scale=SCALE)
    kwargs = form(*schedule())
    with pytest.warns(DeprecationWarning) as warned:
        got = call(*inputs, *kwargs.pop("args", ()), **kwargs)
    assert any(warning in str(w.message) for w in warned), [str(w.message) for w in warned]
    assert torch.equal(got[0], expected[0]) and torch.equal(got[1], expected[1])


# (a sparse call that names one thing twice, the refusal)
SPARSE_TWICE = [
    ("scale by position and by keyword", lambda s, n: dict(args=(SCALE,), softmax_scale=SCALE), "softmax_scale both by position"),
    ("schedule= and tile_scheduler_metadata", lambda s, n: dict(args=(s, n), schedule=s, softmax_scale=SCALE),
     "both schedule and tile_scheduler_metadata"),
]


@pytest.mark.parametrize("what, form, message", SPARSE_TWICE, ids=[f[0] for f in SPARSE_TWICE])
def test_sparse_call_naming_one_argument_twice_is_refused(emu, what, form, message):
    call, inputs, schedule, _ = three_calls()["sparse"]
    kwargs = form(*schedule())
    with pytest.warns(DeprecationWarning), pytest.raises(TypeError, match=message):
        call(*inputs, *kwargs.pop("args", ()), **kwargs)


@pytest.mark.parametrize("fp8", [False, True], ids=["q dtype cache", "float8 cache with a scale tensor"])
def test_torch_compile_traces_both_operators(emu, fp8):
    """Catches a fake implementation whose signature or output misses an argument of the operator."""
    batch = make_batch([300, 100], heads_q=16, seed=12)
    kcache, kv_scale = quirl.quantize_kv_cache_fp8(batch.kcache) if fp8 else (batch.kcache, None)

    def step(q, kcache, block_table, seqlens, kv_scale):
        schedule, num_splits = quirl.get_mla_metadata(seqlens, 16, 1)
        return quirl.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, schedule, num_splits, softmax_scale=batch.scale,
                                         kv_scale=kv_scale)

    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")
    out, lse = compiled(batch.q, kcache, batch.block_table, batch.seqlens, kv_scale)
    if fp8:
        batch.kcache = kcache.double() * float(kv_scale)
    assert_matches(out, lse, batch)


def test_fake_shapes_follow_the_emulated_device(emu):
    from torch._subclasses.fake_tensor import FakeTensorMode

    quirl.use_emulator(multiprocessor_count=66)
    with FakeTensorMode():
        seqlens = torch.empty(3, dtype=torch.int32)
        schedule, num_splits = emu.get_mla_metadata(seqlens, 128, 1)
        q = torch.empty(3, 2, 64, 576, dtype=torch.bfloat16)
        kcache = torch.empty(10, 64, 1, 576, dtype=torch.bfloat16)
        out, lse = emu.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], 512, seqlens, torch.empty(3, 4, dtype=torch.int32), 0.1,
                                           True, schedule, num_splits, 0)
    assert tuple(schedule.shape) == (33, 8) and tuple(num_splits.shape) == (4,)
    assert tuple(out.shape) == (3, 2, 64, 512) and out.dtype == torch.bfloat16
    assert tuple(lse.shape) == (3, 64, 2) and lse.dtype == torch.float32


STALE_CASES = [
    # (built torch, built cuda, installed torch, installed cuda, loads)
    ("2.16.0+cu132", "13.2", "2.16.0+cu132", "13.2", True),
    ("2.16.0+cu132", "13.2", "2.16.1+cu130", "13.0", True),  # same release, same CUDA major
    ("2.15.0+cu130", "13.0", "2.16.0+cu132", "13.2", False),  # other minor
    ("2.6.0+cu124", "12.4", "3.6.0+cu124", "12.4", False),  # other major
    ("2.16.0+cu126", "12.6", "2.16.0+cu132", "13.2", False),  # other CUDA major
    ("2.16.0+cu132", "13.2", "2.16.0+cpu", None, False),  # CPU-only PyTorch
]


@pytest.mark.parametrize("built, built_cuda, installed, installed_cuda, loads", STALE_CASES)
def test_stale_build_is_recognised_and_explained(built, built_cuda, installed, installed_cuda, loads):
    """A module built for another PyTorch release or CUDA major would fail with an
    undefined symbol; the package names both versions and the rebuild command instead."""
    from quirl._extension import stale_build_message

    message = stale_build_message("_m", {"torch": built, "cuda": built_cuda}, installed, installed_cuda)
    if loads:
        assert message is None
    else:
        assert built in message and installed in message
        # The rebuild must leave the installed PyTorch alone: with dependencies,
        # pip would replace it by the newest release and the module would be stale again.
        command = message.split("`")[1].split()
        assert command[:2] == ["pip", "install"] and command[-1] == "."
        assert {"--no-build-isolation", "--no-deps", "--force-reinstall"} == set(command[2:-1])


def test_stale_module_is_refused_at_import(tmp_path):
    """`import quirl` with a device module recorded for another PyTorch stops with
    the explanation, before the module is loaded."""
    import shutil
    import subprocess
    import sys

    package = tmp_path / "quirl"
    shutil.copytree(os.path.dirname(quirl.__file__), package, ignore=shutil.ignore_patterns("*.so", "*.build.json", "__pycache__"))
    (package / f"{quirl.DEVICE_MODULE}.build.json").write_text('{"torch": "1.13.0", "cuda": "11.7"}')
    result = subprocess.run([sys.executable, "-c", "import quirl"], capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert result.returncode != 0
    assert "StaleBuildError" in result.stderr and "PyTorch 1.13.0" in result.stderr and torch.__version__ in result.stderr
