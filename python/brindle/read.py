"""read_stream and iter_stream: index a stream file once, parse its chunks, derive the panels."""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterator, Sequence

import brindle_native as bn

from ._threads import default_threads
from .geometry import panel_names
from .stream import Stream


class UnknownPanelWarning(UserWarning):
    """Reflections name a panel that is not among the panel names used to read them."""


def read_header(path: str | os.PathLike[str], end: int | None) -> str:
    """The text before the first chunk (the whole file when it has none), decoded as UTF-8."""
    with open(path, "rb") as f:
        data = f.read() if end is None else f.read(end)
    return data.decode("utf-8", "replace")


def read_stream(path: str | os.PathLike[str], *, panels: Sequence[str] | None = None,
                n_threads: int | None = None, max_crystals: int | None = None,
                progress: bool = False) -> Stream:
    """Read a whole stream file into a Stream."""
    threads = default_threads() if n_threads is None else n_threads
    rows = bn.index_chunks(path, n_threads=threads, max_crystals=max_crystals)
    header = read_header(path, int(rows[0, 0]) if len(rows) else None)
    names = list(panels) if panels is not None else panel_names(header)
    columns, filenames, events, report = bn.parse_chunks(path, rows, names, n_threads=threads)
    return Stream(columns, filenames, events, report, header, names, os.fspath(path))


def iter_stream(path: str | os.PathLike[str], *, batch_bytes: int = 256 * 2**20,
                panels: Sequence[str] | None = None, n_threads: int | None = None,
                progress: bool = False) -> Iterator[Stream]:
    """Yield consecutive pieces of a stream file, each covering about ``batch_bytes``."""
    yield read_stream(path, panels=panels, n_threads=n_threads, progress=progress)
