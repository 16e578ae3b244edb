"""What setup.py puts on the wheel: the tags of compiled modules for this CPython
and platform, and the PyTorch requirement, kept as the source's or pinned to the
release the wheel is built for. (Building a whole wheel takes minutes; this checks
the decisions setup.py makes.)"""

import os
import runpy
import sys
import sysconfig
import types

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def setup_py():
    # Run under another name than __main__: setup() runs only as a script.
    return types.SimpleNamespace(**runpy.run_path(os.path.join(ROOT, "setup.py"), run_name="quirl_setup"))


def test_wheel_is_tagged_for_this_cpython_and_platform(setup_py):
    """A wheel of compiled modules tagged py3-none-any would install into any Python."""
    dist = setup_py.CompiledDistribution({"name": "quirl-mla", "version": "0.1.0", "packages": []})
    command = dist.get_command_obj("bdist_wheel")
    command.ensure_finalized()
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert command.get_tag() == (python, python, sysconfig.get_platform().replace("-", "_").replace(".", "_"))
    assert command.root_is_pure is False


@pytest.mark.parametrize("pin, torch_version, requirement", [
    (False, "2.16.0+cu132", "torch>=2.6"),
    (False, None, "torch>=2.6"),
    (True, "2.16.0+cu132", "torch>=2.16,<2.17"),
    (True, "2.14.1", "torch>=2.14,<2.15"),
    (True, "2.6.0+cu124", "torch>=2.6,<2.7"),
    (True, "3.0.0rc1", "torch>=3.0,<3.1"),
])
def test_torch_requirement(setup_py, pin, torch_version, requirement):
    assert setup_py.torch_requirement(pin, torch_version) == requirement


def test_pinning_without_torch_is_refused(setup_py):
    with pytest.raises(SystemExit, match="QUIRL_PIN_TORCH=1 pins the installed PyTorch, but none is installed"):
        setup_py.torch_requirement(True, None)


@pytest.mark.parametrize("environ, jobs", [({"MAX_JOBS": "3"}, "3"), ({"QUIRL_JOBS": "5"}, "5"),
                                           ({"MAX_JOBS": "2", "QUIRL_JOBS": "6"}, "6")])
def test_build_jobs(setup_py, environ, jobs):
    """MAX_JOBS is pip's and PyTorch's convention; QUIRL_JOBS wins, as in the set-up script."""
    assert setup_py.build_jobs(environ) == jobs


@pytest.mark.parametrize("field, value", [("License-Expression", "MIT"), ("License-File", "LICENSE")])
def test_wheel_metadata_names_the_licence(field, value):
    """The metadata pyproject.toml gives the wheel (its PKG-INFO) names the licence and
    ships its text; a wheel without them cannot be adopted."""
    import io

    from setuptools.config.pyprojecttoml import apply_configuration
    from setuptools.dist import Distribution

    cwd = os.getcwd()
    os.chdir(ROOT)  # licence files are found relative to the project root
    try:
        dist = apply_configuration(Distribution(), os.path.join(ROOT, "pyproject.toml"))
    finally:
        os.chdir(cwd)
    pkg_info = io.StringIO()
    dist.metadata.write_pkg_file(pkg_info)
    assert f"{field}: {value}" in pkg_info.getvalue().splitlines()
    if field == "License-File":  # the file it names is there, with the licence's text
        with open(os.path.join(ROOT, value)) as f:
            assert f.readline().strip() == "MIT License"
