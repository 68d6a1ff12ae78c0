"""Shared helpers of the brindle tests: Stream comparison and a generated realistic file."""

import sys
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parents[2] / "bench"


def make_stream_module():
    sys.path.insert(0, str(BENCH_DIR))
    try:
        import make_stream
    finally:
        sys.path.remove(str(BENCH_DIR))
    return make_stream


def assert_same_columns(got, expected):
    assert list(got) == list(expected)
    for name, b in expected.items():
        a = got[name]
        assert a.dtype == b.dtype and a.shape == b.shape, name
        if a.dtype.kind == "f":
            same = (a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))
            assert same.all(), (name, np.argwhere(~same)[:5].tolist())
        else:
            assert np.array_equal(a, b), name


def assert_same_stream(got, expected):
    assert_same_columns(got.columns, expected.columns)
    assert got.filenames == expected.filenames
    assert got.events == expected.events
    assert got.report == expected.report
    assert got.header == expected.header
    assert got.panels == expected.panels
    assert got.path == expected.path
    assert (got.first_crystal, got.first_image) == (expected.first_crystal, expected.first_image)
