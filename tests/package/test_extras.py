"""The package needs NumPy alone to import; optional libraries name the extra that installs them."""

import os
import subprocess
import sys

import pytest

from brindle._extras import require


def test_import_loads_no_optional_library():
    code = ("import sys, brindle; "
            "print(','.join(m for m in ('pandas', 'pyarrow', 'gemmi', 'tqdm') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))).stdout
    assert out.strip() == ""


def test_require_gives_the_module():
    assert require("json", "all") is sys.modules["json"]


@pytest.mark.parametrize("what, message", [
    ("to_parquet", "to_parquet needs no_such_module_xyz: pip install 'brindle\\[arrow\\]'"),
    (None, "no_such_module_xyz is not installed: pip install 'brindle\\[arrow\\]'"),
])
def test_require_names_the_extra(what, message):
    with pytest.raises(ImportError, match=message) as caught:
        require("no_such_module_xyz.sub", "arrow", what) if what is None else require("no_such_module_xyz", "arrow", what)
    assert caught.value.name == "no_such_module_xyz"
