"""Shared helpers of the brindle tests: Stream comparison and a generated realistic file."""

import sys
from pathlib import Path

from conftest import assert_same_columns  # noqa: F401  (offered here beside the Stream checks)

BENCH_DIR = Path(__file__).resolve().parents[2] / "bench"


def make_stream_module():
    sys.path.insert(0, str(BENCH_DIR))
    try:
        import make_stream
    finally:
        sys.path.remove(str(BENCH_DIR))
    return make_stream


def assert_same_stream(got, expected):
    assert_same_columns(got.columns, expected.columns)
    assert got.filenames == expected.filenames
    assert got.events == expected.events
    assert got.report == expected.report
    assert got.header == expected.header
    assert got.panels == expected.panels
    assert got.path == expected.path
    assert (got.first_crystal, got.first_image) == (expected.first_crystal, expected.first_image)


def unlinked(stream):
    """A Stream with the content of ``stream`` in writable copies and no link to its file, as a
    Stream built from arrays is: it is written from its columns."""
    import brindle

    return brindle.Stream({name: array.copy() for name, array in stream.columns.items()}, list(stream.filenames),
                          list(stream.events), dict(stream.report), stream.header, list(stream.panels), stream.path,
                          stream.first_crystal, stream.first_image)
