"""read_stream and iter_stream: index a stream file once, derive its panels, parse its chunks."""

from __future__ import annotations

import importlib
import os
import sys
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

import brindle_native as bn
import numpy as np
import numpy.typing as npt

from ._stamp import FileStamp
from ._threads import resolve_threads
from .columns import as_columns
from .details import Details
from .geometry import header_panel_names
from .origin import StreamIndex, image_spans, link, no_cuts, read_only
from .stream import Stream, concat

Rows = npt.NDArray[np.int64]

# Passed as the first panel name: no whitespace-free token equals it, so panel_id 0 from the
# parser means "not among the names", and every other id is one more than the name's position.
SENTINEL = " "
# read_stream(progress=True) parses in about this many steps to move the bar.
PROGRESS_STEPS = 50


class UnknownPanelWarning(UserWarning):
    """Reflections name a panel that is not among the panel names used to read them.

    Their rows are kept with ``panel_id`` -1 and counted in ``report["unknown_panel"]``.
    """


class ReplacedTextWarning(UnicodeWarning):
    """Text of a stream file (its header, a file name or an event) is not valid UTF-8; the
    invalid bytes read as U+FFFD. Writing the Stream back copies the file's own bytes."""


class _Bar(Protocol):
    def update(self, n: int) -> Any: ...
    def close(self) -> None: ...


@dataclass
class _File:
    """What all pieces of one read share: the index, header and panel names."""

    index: StreamIndex
    header: str
    panels: list[str]
    learn: bool  # no names given or found in the header: learn them from the reflection lines
    threads: int
    warned: set[str] = field(default_factory=set)
    header_fault: tuple[int, int] | None = None  # (1, offset of the first byte not UTF-8)
    peaks: bool = False
    keys: bool = False

    @property
    def path(self) -> str:
        return self.index.path

    @property
    def rows(self) -> Rows:
        return self.index.rows


def read_header(path: str | os.PathLike[str], end: int | None) -> str:
    """The text before the first chunk (the whole file when it has none), decoded as UTF-8 with
    replacement characters for invalid bytes, as the parser decodes lines."""
    with open(path, "rb") as f:
        data = f.read() if end is None else f.read(end)
    return data.decode("utf-8", "replace")


def index_stream(path: str | os.PathLike[str], *, n_threads: int | None = None,
                 max_crystals: int | None = None) -> StreamIndex:
    """Index a stream file without parsing it: its chunk rows (start and end byte, the number
    of crystal blocks, a bound on the reflection lines), its header's bytes and a stamp of the
    file, so that ``StreamWriter.append_chunks`` can copy chosen chunks verbatim and notice a
    file that changed since."""
    threads = resolve_threads(n_threads)
    try:
        stamp: FileStamp | None = FileStamp.of(path)
    except OSError:
        stamp = None  # the index below refuses the path in the module's words
    rows = bn.index_chunks(path, n_threads=threads, max_crystals=max_crystals)
    if stamp is None:
        stamp = FileStamp.of(path)
    end = int(rows[0, 0]) if len(rows) else None
    with open(path, "rb") as f:
        header = f.read() if end is None else f.read(end)
    stamp.check(path, "while it was being indexed")
    return StreamIndex(os.fspath(path), stamp, header, read_only(rows))


def _open(path: str | os.PathLike[str], panels: Sequence[str] | None, n_threads: int | None,
          max_crystals: int | None, peaks: bool = False, keys: bool = False) -> _File:
    if isinstance(panels, str):
        raise TypeError("panels must be a sequence of panel names, not one str")
    threads = resolve_threads(n_threads)
    index = index_stream(path, n_threads=threads, max_crystals=max_crystals)
    header = index.header.decode("utf-8", "replace")
    fault = None
    try:
        index.header.decode("utf-8")
    except UnicodeDecodeError as err:
        fault = (1, index.header.rfind(b"\n", 0, err.start) + 1)
    names = list(panels) if panels is not None else header_panel_names(header)
    return _File(index, header, names, panels is None and not names, threads, header_fault=fault, peaks=peaks,
                 keys=keys)


@dataclass(frozen=True)
class LearntNames:
    """What a survey of a file found: its panel names (given, from its header, or learnt from
    its reflection lines in first-seen order) and the names of the key lines of its image
    headers and crystal blocks."""

    panels: list[str]
    image_keys: list[str]
    crystal_keys: list[str]


def learn_names(path: str | os.PathLike[str], *, panels: Sequence[str] | None = None, keys: bool = False,
                batch_bytes: int = 64 * 2**20) -> LearntNames:
    """The panel names of a file, learnt as ``read_stream`` learns them when neither ``panels``
    nor its header gives them, and with ``keys=True`` the key names of its image headers and
    crystal blocks in order of first appearance. Either takes a parse of the file, a piece of
    ``batch_bytes`` at a time; with neither to learn, nothing is parsed."""
    file = _open(path, panels, 1, None, keys=keys)
    image_keys: dict[str, None] = {}
    crystal_keys: dict[str, None] = {}
    if file.learn or keys:
        for part in piece_slices(file.rows, batch_bytes):
            more = _parse(file, file.rows[part])[4]
            if keys:
                image_keys.update(dict.fromkeys(_present_keys(more["image_keys"])))
                crystal_keys.update(dict.fromkeys(_present_keys(more["crystal_keys"])))
    return LearntNames(list(file.panels), list(image_keys), list(crystal_keys))


def _present_keys(lines: dict[str, Any]) -> list[str]:
    """The names of read_chunks' key lines that some kept line has (a left-out crystal's lines
    leave their names behind), in the parser's order."""
    names: list[str] = lines["names"]
    return [names[k] for k in np.unique(lines["key"]).tolist()]


def piece_slices(rows: Rows, batch_bytes: int) -> list[slice]:
    """Consecutive ranges of chunk rows (``index_chunks``), each closed as soon as it covers at least ``batch_bytes``."""
    ends = rows[:, 1] - rows[0, 0] if len(rows) else rows[:, 1]
    out: list[slice] = []
    i = 0
    while i < len(rows):
        done = int(rows[i, 0] - rows[0, 0])
        j = int(np.searchsorted(ends, done + batch_bytes, side="left"))
        j = min(max(j + 1, i + 1), len(rows))
        out.append(slice(i, j))
        i = j
    return out


Parsed = tuple[dict[str, Any], list[str], list[str], dict[str, tuple[int, int]], dict[str, Any]]


def _parse(file: _File, rows: Rows) -> Parsed:
    """Parse the rows with the sentinel first, learning the panel names that the file's lines
    give when it has no geometry (a name keeps its id from piece to piece). Gives the columns,
    texts, report and what else the rows hold (layout, details)."""
    columns, filenames, events, report, more = bn.read_chunks(
        file.path, rows, [SENTINEL, *file.panels], n_threads=file.threads, layout=True, peaks=file.peaks,
        keys=file.keys, learn_panels=file.learn)
    if file.learn:
        file.panels += more["learned_panels"]
    return columns, filenames, events, report, more


def _read_rows(file: _File, rows: Rows, first_crystal: int, first_image: int, stacklevel: int) -> Stream:
    # Rows of a file that changed since it was indexed name bytes that are gone or different,
    # and would parse into less (or other) data without a word.
    file.index.stamp.check(file.path)
    columns, filenames, events, report, layout = _parse(file, rows)
    panel_id = columns["panel_id"]
    unknown = panel_id == 0
    n_unknown = int(np.count_nonzero(unknown))
    np.subtract(panel_id, 1, out=panel_id)
    if "peaks" in layout:
        peak_panel = layout["peaks"]["panel_id"]
        np.subtract(peak_panel, 1, out=peak_panel)
    if n_unknown:
        # the parser names each unknown panel with its count and first line
        name, (_, offset) = min(layout["unknown_panels"].items(), key=lambda item: item[1][1])
        report["unknown_panel"] = (n_unknown, offset)
        # Once per file: at the first piece that has any (the pieces before it had none).
        if "unknown_panel" not in file.warned:
            file.warned.add("unknown_panel")
            end = int(rows[-1, 1])
            later = ("" if end == int(file.rows[-1, 1]) else
                     f" (up to byte {end}; later pieces count theirs in their report without a further warning)")
            warnings.warn(f"{file.path}: {n_unknown} reflections name a panel not among the {len(file.panels)} panel "
                          f"names, the first {name!r} on the line at byte {offset}{later}; they are kept with "
                          "panel_id -1", UnknownPanelWarning, stacklevel=stacklevel + 1)
    if first_image == 0 and file.header_fault is not None:
        report["text_not_utf8"] = _earlier(report.get("text_not_utf8"), file.header_fault)
    if "text_not_utf8" in report and "text_not_utf8" not in file.warned:
        file.warned.add("text_not_utf8")
        count, offset = report["text_not_utf8"]
        warnings.warn(f"{file.path}: {count} line(s) of the header, file names or events are not UTF-8, "
                      f"the first at byte {offset}; their invalid bytes read as U+FFFD (a copy of the "
                      "file keeps them)", ReplacedTextWarning, stacklevel=stacklevel + 1)
    file.index.stamp.check(file.path)
    stream = Stream(as_columns(columns), filenames, events, report, file.header, list(file.panels), file.path,
                    first_crystal, first_image, details=Details.from_native(layout))
    start, end = (int(rows[0, 0]), int(rows[-1, 1])) if len(rows) else (len(file.index.header),) * 2
    n_images = len(filenames)
    segments = np.array([[0, start, end]], dtype=np.int64)
    stream.origin = link(stream, (file.index,), np.zeros(n_images, dtype=np.int32), layout["image_start"],
                         image_spans(layout["image_start"], start, end), layout["crystal_block"], no_cuts(),
                         segments)
    return stream


def _earlier(entry: tuple[int, int] | None, more: tuple[int, int]) -> tuple[int, int]:
    if entry is None:
        return more
    return entry[0] + more[0], min(entry[1], more[1])


def _progress_bar(total: int) -> _Bar:
    try:
        tqdm = importlib.import_module("tqdm")
    except ImportError as err:
        raise ImportError("progress=True needs tqdm: pip install tqdm", name="tqdm") from err
    bar: _Bar = tqdm.tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr)
    return bar


def _pieces(file: _File, batch_bytes: int, progress: bool, stacklevel: int) -> Iterator[Stream]:
    rows = file.rows
    bar = _progress_bar(int(rows[-1, 1] - rows[0, 0]) if len(rows) else 0) if progress else None
    try:
        if not len(rows):
            yield _read_rows(file, rows, 0, 0, stacklevel)
            return
        first_crystal = first_image = 0
        for part in piece_slices(rows, batch_bytes):
            piece = _read_rows(file, rows[part], first_crystal, first_image, stacklevel)
            first_crystal += piece.n_crystals
            first_image += piece.n_images
            if bar is not None:
                bar.update(int(rows[part.stop - 1, 1] - rows[part.start, 0]))
            yield piece
            del piece  # a consumer that let go of the piece gets its memory back before the next
    finally:
        if bar is not None:
            bar.close()


def read_stream(path: str | os.PathLike[str], *, panels: Sequence[str] | None = None,
                n_threads: int | None = None, max_crystals: int | None = None,
                progress: bool = False, peaks: bool = False, keys: bool = False) -> Stream:
    """Read a stream file into a Stream: index its chunks, read its header, parse every chunk.

    ``panels`` are the detector panel names that ``panel_id`` counts; by default they are those
    of the geometry in the header, and when the header has none, those that the reflection lines
    name, in order of first appearance. A reflection whose panel is not among them keeps its row
    with ``panel_id`` -1, is counted in ``report["unknown_panel"]`` as (count, byte offset of the
    first such line) and raises an ``UnknownPanelWarning`` naming the panel.

    ``n_threads`` defaults to the cores this process may use; more than 4 per core are cut to
    that (the result never depends on it), fewer than 1 raise ValueError. ``max_crystals`` reads
    only the first chunks, up to the one that brings the crystal total to at least that many (at
    least 1, else ValueError).
    ``progress=True`` shows a progress bar in bytes on standard error; it needs ``tqdm`` (an
    ImportError says so when it is missing) and parses in steps, which costs one extra copy of the
    columns. A file that changes (size or modification time) or is replaced while it is read
    raises ``StreamChangedError``.

    Besides the columns, the Stream's ``details`` hold each image's serial number, hit flag and
    indexer and each crystal's lattice type, centering, unique axis and detector shift;
    ``peaks=True`` adds the peak lists and ``keys=True`` the text of every key line of the image
    headers and crystal blocks (both read in the same pass; without them the read costs what it
    did).
    """
    if max_crystals is not None and max_crystals < 1:
        raise ValueError(f"max_crystals must be at least 1, got {max_crystals}")
    file = _open(path, panels, n_threads, max_crystals, peaks, keys)
    if not progress:
        return _read_rows(file, file.rows, 0, 0, stacklevel=2)
    span = int(file.rows[-1, 1] - file.rows[0, 0]) if len(file.rows) else 1
    return concat(list(_pieces(file, max(span // PROGRESS_STEPS, 1), True, stacklevel=3)))


def iter_stream(path: str | os.PathLike[str], *, batch_bytes: int = 256 * 2**20,
                panels: Sequence[str] | None = None, n_threads: int | None = None,
                progress: bool = False, peaks: bool = False, keys: bool = False) -> Iterator[Stream]:
    """Yield a stream file as consecutive pieces, each covering about ``batch_bytes`` of chunks.

    The file is indexed at once (so a missing file raises here), then each piece is parsed when
    it is asked for, so memory holds one piece at a time. A piece's ``crystal_id`` and ``image_id`` index its own arrays; its
    ``first_crystal`` and ``first_image`` give the file-wide numbers of its first crystal and image.
    ``brindle.concat`` of all pieces equals ``read_stream`` of the file. A piece ends at the first
    chunk boundary at or after ``batch_bytes`` from its start, so it holds at least one chunk. A
    file without chunks gives one empty piece holding the header.

    ``panels``, ``n_threads``, ``progress``, ``peaks`` and ``keys`` are as for ``read_stream``. When the panel names are
    learnt from the reflection lines, a piece lists the names seen up to its end, so later pieces
    may list more; the ids of a name never change. An ``UnknownPanelWarning`` comes once per
    file, at the first piece that has such reflections; each piece's report counts its own.

    A file that changes (size or modification time) or is replaced after it was indexed raises
    ``StreamChangedError`` before the next piece is parsed, or after the last one.
    """
    if batch_bytes <= 0:
        raise ValueError(f"batch_bytes must be positive, got {batch_bytes}")
    file = _open(path, panels, n_threads, None, peaks, keys)
    return _pieces(file, batch_bytes, progress, stacklevel=2)
