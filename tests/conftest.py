"""Shared fixtures: the real stream files beside the repository, and small file writers."""

import os
from pathlib import Path

import numpy as np
import pytest

CORPUS_DIR = Path(__file__).resolve().parents[2] / "shared" / "corpus"

# chunks, crystals, reflection lines of each real file, as counted when the files were collected
CORPUS_COUNTS = {
    "cspad64_xgandalf-cell_crystfel-0.9.1.stream": (70, 32, 7966),
    "palxfel-single-panel_xgandalf_crystfel-0.9.1.stream": (251, 22, 3127),
    "cspad64_peaks-only_crystfel-0.7.0.stream": (64, 0, 0),
    "cspad64_mosflm-nocell_crystfel-0.7.0.stream": (64, 46, 37512),
    "cspad64_mosflm-partial-cell_crystfel-0.7.0.stream": (64, 14, 6088),
}


def corpus_params():
    """One pytest param per real file, marked ``corpus`` (see pytest_runtest_setup)."""
    return [pytest.param(CORPUS_DIR / name, id=name.split("_")[0] + "-" + name.split("_")[1],
                         marks=pytest.mark.corpus)
            for name in CORPUS_COUNTS]


def in_ci():
    """True when the CI variable says so (true, 1 or yes, in any case), as CI services set it."""
    return os.environ.get("CI", "").strip().lower() in ("true", "1", "yes")


def pytest_configure(config):
    config.addinivalue_line("markers", "corpus: needs the real stream files in ../shared/corpus")


def pytest_runtest_setup(item):
    """Where the corpus folder is absent, its tests skip in a user's clone and fail under CI,
    so that a CI run cannot pass without the real files."""
    if item.get_closest_marker("corpus") is not None and not CORPUS_DIR.is_dir():
        reason = f"corpus folder not present: {CORPUS_DIR}"
        if in_ci():
            pytest.fail(f"{reason} (required when CI={os.environ['CI']})", pytrace=False)
        pytest.skip(reason)


@pytest.fixture
def write_file(tmp_path):
    """Writes bytes (or text, encoded as UTF-8) to a new file and returns its path as str."""
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = tmp_path / (name or f"f{next(counter)}.stream")
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write


def assert_same_columns(got, expected):
    """Same names in the same order, dtypes, shapes and values; floats bit for bit, NaN as NaN."""
    assert list(got) == list(expected)
    for name in expected:
        a, b = got[name], expected[name]
        assert a.dtype == b.dtype and a.shape == b.shape, name
        if a.dtype.kind == "f":
            # the same bits, or NaN in both
            same = (a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))
            assert same.all(), (name, np.argwhere(~same)[:5].tolist())
        else:
            assert np.array_equal(a, b), name
