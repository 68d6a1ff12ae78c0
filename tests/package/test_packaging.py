"""What the installed distribution carries: its licence, metadata that installers and indexes
show, stubs that type-checkers find, and a clear refusal of interpreters it cannot run in."""

import importlib.metadata
import subprocess
import sys
from pathlib import Path

import pytest

import brindle
import brindle_native


@pytest.fixture(scope="module")
def dist():
    """The installed distribution that the imported package comes from; the tests skip where the
    package is imported from the source tree (the sanitizer run)."""
    try:
        found = importlib.metadata.distribution("brindle")
    except importlib.metadata.PackageNotFoundError:
        found = None
    package = Path(brindle.__file__).resolve()
    if found is None or not any(Path(found.locate_file(f)).resolve() == package for f in found.files or ()):
        pytest.skip("brindle is imported from the source tree, not from an installed distribution")
    return found


def _files(dist):
    return {str(path).replace("\\", "/") for path in dist.files or ()}


def test_distribution_carries_its_licence_and_metadata(dist):
    meta = dist.metadata
    assert meta["License-Expression"] == "BSD-3-Clause"
    licence = next(path for path in dist.files if path.name == "LICENSE")
    assert "Redistribution and use in source and binary forms" in licence.read_text()
    classifiers = set(meta.get_all("Classifier"))
    assert {"Typing :: Typed", "Operating System :: POSIX :: Linux",
            "Programming Language :: Python :: 3.11"} <= classifiers
    assert meta.get_all("Project-URL")


def test_native_stubs_are_a_stub_package_beside_the_module(dist):
    # A lone .pyi at the top of site-packages is not found by type-checkers; a -stubs package is.
    assert "brindle_native-stubs/__init__.pyi" in _files(dist)
    assert not any(name.endswith("brindle_native.pyi") for name in _files(dist))
    stubs = next(path for path in dist.files if str(path).endswith("brindle_native-stubs/__init__.pyi"))
    text = stubs.read_text()
    for name in brindle_native.__all__:
        assert f"{name}" in text


def test_free_threaded_interpreter_is_refused_with_a_message():
    # A free-threaded build reports Py_GIL_DISABLED; the check runs before the module is loaded.
    code = ("import sysconfig\n"
            "real = sysconfig.get_config_var\n"
            "sysconfig.get_config_var = lambda name: 1 if name == 'Py_GIL_DISABLED' else real(name)\n"
            "import brindle\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 1
    assert ("ImportError: brindle needs a CPython with the GIL; free-threaded builds are not "
            "supported yet") in result.stderr

