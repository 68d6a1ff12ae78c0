"""Many stream files as one Dask DataFrame: each file indexed once, one task per partition.

``read_streams`` indexes every file in a task of its own, cuts each file's chunk rows into
partitions of about ``partition_bytes`` and builds the frame with ``dask.dataframe.from_map``: one
task per partition, which parses its byte range with ``read_chunks`` on one thread (the workers
give the parallelism). ``convert_to_parquet`` writes such a frame as a Parquet dataset from a
``LocalCluster`` or from a running scheduler.

Keys are known before anything is parsed. Images are numbered by chunk: a partition's first image
key is the number of chunk rows before it, over all files in the order given, so in a file with
one image per chunk the image key is the chunk's number. Crystals are numbered from the crystal
counts of the index: a partition's first crystal key is the number of "--- Begin crystal" lines
the index counted before it. Where the parser leaves an image out, its key is skipped; where it
leaves a crystal out, the partition's later crystals close up and the unused key falls at the
partition's end. The keys of the three levels join (``crystal`` and ``image``) and increase in
file order.
"""

from __future__ import annotations

import glob
import mmap
import os
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import brindle_native as bn
import numpy as np
import numpy.typing as npt

from ._extras import require
from ._stamp import FileStamp, StreamChangedError
from ._threads import default_threads
from .columns import as_columns
from .details import Details, KeyColumn
from .frames import check_level, to_pandas
from .geometry import header_panel_names
from .read import SENTINEL, UnknownPanelWarning, learn_names, piece_slices, read_header
from .stream import Stream

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pandas as pd

__all__ = ["StreamChangedError", "convert_to_parquet", "read_streams"]

DEFAULT_PARTITION_BYTES = 256 * 2**20
LEARN_BATCH_BYTES = 64 * 2**20
BEGIN_CHUNK = b"----- Begin chunk -----"
GLOB_CHARS = frozenset("*?[")
# What the parser counts for a chunk that gives no image.
NO_IMAGE = ("chunk_no_image", "image_truncated")


@dataclass(frozen=True)
class _FileIndex:
    """What the index task of one file hands back: small, whatever the size of the file."""

    path: str
    stamp: FileStamp  # without device and inode: the workers may see the file system otherwise
    pieces: npt.NDArray[np.int64]  # (k, 5): start, end, rows, crystals, observation bound
    n_rows: int
    n_crystals: int
    panels: tuple[str, ...]
    keys: tuple[str, ...]  # the key names of the level's lines, learnt with keys=True


@dataclass(frozen=True)
class _Layout:
    """What every partition of one frame shares (sent once with the graph)."""

    level: str
    panels: tuple[str, ...]  # categories of `panel`: the union of all files' panel names
    files: tuple[str, ...]  # categories of `file`: the paths as given
    keys: tuple[str, ...] = ()  # the key columns, in this order, in every partition


@dataclass(frozen=True)
class _Part:
    """One partition: a run of whole chunks of one file, and the keys it starts from."""

    path: str
    file_code: int
    stamp: FileStamp
    start: int
    end: int
    n_rows: int
    n_crystals: int
    n_obs: int
    first_image: int
    first_crystal: int
    panels: tuple[str, ...]  # the file's names, in the order its panel ids count them
    panel_codes: tuple[int, ...]  # position of each of them among the layout's panels


def _index_file(path: str, partition_bytes: int, panels: tuple[str, ...] | None,
                keys_of: str | None) -> _FileIndex:
    """Index one file, read its header's panel names (or learn them), learn the key names of
    level ``keys_of`` when given, and cut its partitions."""
    before = FileStamp.of(path)
    rows = bn.index_chunks(path, n_threads=1)
    header = read_header(path, int(rows[0, 0]) if len(rows) else None)
    names = list(panels) if panels is not None else header_panel_names(header)
    batches = piece_slices(rows, partition_bytes)
    keys: list[str] = []
    if len(rows) and (keys_of is not None or (panels is None and not names)):
        # No geometry, or key names wanted: they are learnt from the lines, as read_stream
        # learns them, which takes a parse of the whole file, a few tens of MiB at a time (the
        # names found do not depend on the pieces); one parse learns both.
        learnt = learn_names(path, panels=panels, keys=keys_of is not None,
                             batch_bytes=max(partition_bytes, LEARN_BATCH_BYTES))
        names = learnt.panels
        keys = learnt.image_keys if keys_of == "images" else learnt.crystal_keys
    before.check(path, "while it was being indexed")
    pieces = np.array([[rows[b.start, 0], rows[b.stop - 1, 1], b.stop - b.start,
                        rows[b, 2].sum(), rows[b, 3].clip(0).sum()] for b in batches],
                      dtype=np.int64).reshape(-1, 5)
    return _FileIndex(path, before.portable(), pieces, len(rows), int(rows[:, 2].sum()), tuple(names), tuple(keys))


def _check_unchanged(part: _Part) -> None:
    part.stamp.check(part.path, "after read_streams indexed it")


def _chunk_rows(part: _Part) -> npt.NDArray[np.int64]:
    """The chunk rows of a partition, found again from its text (only to locate a line)."""
    starts = [part.start]
    with open(part.path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        pos = data.find(b"\n" + BEGIN_CHUNK, part.start, part.end)
        while pos >= 0:
            starts.append(pos + 1)
            pos = data.find(b"\n" + BEGIN_CHUNK, pos + 1, part.end)
    rows = np.zeros((len(starts), 4), dtype=np.int64)
    rows[:, 0] = starts
    rows[:-1, 1] = starts[1:]
    rows[-1, 1] = part.end
    return rows


def _image_chunks(part: _Part, report: dict[str, tuple[int, int]],
                  image_start: npt.NDArray[np.int64]) -> npt.NDArray[np.int64] | None:
    """The chunk of each image of the partition's parse, counted from the partition's first chunk,
    or None when each chunk gives one image.

    The parser gives where each image's text begins; only when a chunk gave no image (the report
    counts it) are the chunk starts found again in the partition's text to place the images.
    """
    if not any(r in report for r in NO_IMAGE) and len(image_start) == part.n_rows:
        return None
    rows = _chunk_rows(part)
    if len(rows) != part.n_rows:
        raise ValueError(f"{part.path}: bytes {part.start} to {part.end} hold {len(rows)} chunk starts, "
                         f"but the index counted {part.n_rows}; read it with brindle.read_stream")
    chunks = (np.searchsorted(rows[:, 0], image_start, side="right") - 1).astype(np.int64)
    twice = np.flatnonzero(np.diff(chunks) == 0)
    if len(twice):
        lo = int(chunks[twice[0]])
        n = int(np.count_nonzero(chunks == lo))
        raise ValueError(f"{part.path}: bytes {int(rows[lo, 0])} to {int(rows[lo, 1])} hold one "
                         f"chunk that gives {n} images; read_streams numbers images by chunk, so "
                         "it cannot number this file: read it with brindle.read_stream")
    return chunks


def _warn_unknown(part: _Part, unknown_panels: dict[str, tuple[int, int]], count: int) -> None:
    name, (_, offset) = min(unknown_panels.items(), key=lambda item: item[1][1])
    warnings.warn(f"{part.path}: {count} reflections name a panel not among the file's "
                  f"{len(part.panels)} panel names, the first {name!r} on the line at byte {offset}; "
                  "they are kept without a panel", UnknownPanelWarning, stacklevel=2)


def _read_part(part: _Part, layout: _Layout) -> pd.DataFrame:
    """Parse one partition into the frame of ``layout.level`` with global keys."""
    import pandas as pd

    _check_unchanged(part)
    rows = np.array([[part.start, part.end, part.n_crystals, part.n_obs]], dtype=np.int64)
    # Contiguous rows form one range for the parser, so one row over them gives the same result.
    columns, filenames, events, report, more = bn.read_chunks(part.path, rows, [SENTINEL, *part.panels], n_threads=1,
                                                              layout=True, peaks=layout.level == "peaks",
                                                              keys=bool(layout.keys))
    n_images, n_crystals = len(columns["beam_energy"]), len(columns["n_refl"])
    if n_images > part.n_rows or n_crystals > part.n_crystals:
        _check_unchanged(part)
        raise ValueError(
            f"{part.path}: bytes {part.start} to {part.end} hold {part.n_rows} chunks with "
            f"{part.n_crystals} crystals counted by the index, but give {n_images} images and "
            f"{n_crystals} crystals; read_streams numbers images by chunk and crystals by the "
            "index's count, so it cannot number this file: read it with brindle.read_stream")
    image_chunks = _image_chunks(part, report, more["image_start"])
    _check_unchanged(part)  # a change during the parse
    panel_id = columns["panel_id"]
    unknown = panel_id == 0
    if unknown.any():
        _warn_unknown(part, more["unknown_panels"], int(unknown.sum()))
    codes = np.array([-1, *part.panel_codes], dtype=np.int16)
    columns["panel_id"] = codes[panel_id]
    if "peaks" in more:
        more["peaks"]["panel_id"] = codes[more["peaks"]["panel_id"]]
    stream = Stream(as_columns(columns), filenames, events, report, "", list(layout.panels), part.path,
                    part.first_crystal, part.first_image, details=_with_keys(Details.from_native(more), layout))
    frame = _wire_frame(to_pandas(stream, layout.level))
    if image_chunks is not None:  # the number of a chunk without an image is skipped, not reused
        image = frame["image"].to_numpy()
        frame["image"] = (part.first_image + image_chunks[image - part.first_image]).astype(image.dtype)
    frame["file"] = pd.Categorical.from_codes(np.full(len(frame), part.file_code, dtype=np.int32),
                                              dtype=pd.CategoricalDtype(list(layout.files)))
    frame.index = pd.Index(frame["image"].to_numpy(), dtype=np.int64)
    return frame


def _with_keys(details: Details, layout: _Layout) -> Details:
    """The details with exactly the layout's key columns at its level, in the layout's order: a
    key this partition lacks is a column without values, one the layout lacks is left out."""
    if not layout.keys:
        return details
    found = (details.image_keys if layout.level == "images" else details.crystal_keys) or {}
    none = KeyColumn(np.zeros(0, np.int64), np.zeros(0, np.int64), b"")
    keys = {name: found.get(name, none) for name in layout.keys}
    if layout.level == "images":
        details.image_keys = keys
    else:
        details.crystal_keys = keys
    return details


def _wire_frame(frame: pd.DataFrame) -> pd.DataFrame:
    """The partition with file names and events typed as text also in a frame without rows
    (pandas gives an empty list another dtype), so that every partition has the dtypes of the
    meta; in a worker process as a WireFrame, which travels as its columns' buffers also
    through the scheduler (brindle._wire)."""
    import pandas as pd

    from ._wire import WireFrame, in_worker_process

    if len(frame) == 0 and "filename" in frame.columns:
        text = pd.Series([""]).dtype
        frame = frame.astype({"filename": text, "event": text})
    return WireFrame(frame) if in_worker_process() else frame


def _empty_frame(layout: _Layout) -> pd.DataFrame:
    """The frame of a partition without rows: the meta of the whole frame."""
    import pandas as pd

    empty = np.zeros((0, 4), dtype=np.int64)
    # opens no file
    columns, _, _, _, more = bn.read_chunks(os.devnull, empty, [], n_threads=1, peaks=layout.level == "peaks")
    stream = Stream(as_columns(columns), [], [], panels=list(layout.panels),
                    details=_with_keys(Details.from_native(more), layout))
    frame = _wire_frame(to_pandas(stream, layout.level))
    frame["file"] = pd.Categorical.from_codes(np.zeros(0, dtype=np.int32),
                                              dtype=pd.CategoricalDtype(list(layout.files)))
    frame.index = pd.Index(np.zeros(0, dtype=np.int64))
    return frame


def _read_empty(_: None, layout: _Layout) -> pd.DataFrame:
    return _empty_frame(layout)


def _expand(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]]) -> list[str]:
    if isinstance(paths, (str, os.PathLike)):
        pattern = os.fspath(paths)
        if GLOB_CHARS.isdisjoint(pattern):
            return [pattern]
        found = sorted(glob.glob(pattern))
        if not found:
            raise FileNotFoundError(f"no file matches {pattern!r}")
        return found
    files = [os.fspath(p) for p in paths]
    if not files:
        raise ValueError("read_streams needs at least one path")
    seen: set[str] = set()
    for name in files:
        real = os.path.realpath(name)
        if real in seen:
            raise ValueError(f"{name!r} is given more than once")
        seen.add(real)
    return files


IndexRunner = Callable[[list[Any]], Sequence[_FileIndex]]


def _compute(tasks: list[Any]) -> Sequence[_FileIndex]:
    from dask.base import compute

    return tuple(compute(*tasks))  # type: ignore[no-untyped-call]


Keys = bool | Sequence[str]


def _key_request(level: str, keys: Keys) -> tuple[str | None, tuple[str, ...]]:
    """The level whose key names the index tasks learn (keys=True), and the names given."""
    if isinstance(keys, str):
        raise TypeError("keys must be True, False or a sequence of key names, not one str")
    if keys is False or (not isinstance(keys, bool) and not list(keys)):
        return None, ()
    if level not in ("images", "crystals"):
        raise ValueError(f"keys= adds columns to the levels images and crystals, not {level!r}")
    return (level, ()) if keys is True else (None, tuple(dict.fromkeys(keys)))


def _frame(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], level: str,
           partition_bytes: int, panels: Sequence[str] | None, keys: Keys, run: IndexRunner) -> dd.DataFrame:
    require("pandas", "pandas", "read_streams")
    dask = require("dask", "dask", "read_streams")
    dataframe = require("dask.dataframe", "dask", "read_streams")
    check_level(level)
    if partition_bytes <= 0:
        raise ValueError(f"partition_bytes must be positive, got {partition_bytes}")
    if isinstance(panels, str):
        raise TypeError("panels must be a sequence of panel names, not one str")
    given = tuple(panels) if panels is not None else None
    keys_of, key_names = _key_request(level, keys)
    files = _expand(paths)
    index = dask.delayed(_index_file, pure=False)
    indexes = run([index(os.path.abspath(name), partition_bytes, given, keys_of) for name in files])

    union: dict[str, int] = {}
    learnt: dict[str, None] = {}
    for found in indexes:
        for name in found.panels:
            union.setdefault(name, len(union))
        learnt.update(dict.fromkeys(found.keys))
    layout = _Layout(level, tuple(union), tuple(files), key_names or tuple(learnt))
    parts: list[_Part] = []
    first_image = first_crystal = 0
    for code, found in enumerate(indexes):
        panel_codes = tuple(union[name] for name in found.panels)
        image, crystal = first_image, first_crystal
        for start, end, n_rows, n_crystals, n_obs in found.pieces.tolist():
            parts.append(_Part(found.path, code, found.stamp, start, end, n_rows, n_crystals, n_obs,
                               image, crystal, found.panels, panel_codes))
            image += n_rows
            crystal += n_crystals
        first_image += found.n_rows
        first_crystal += found.n_crystals

    meta = _empty_frame(layout)
    with dask.config.set({"dataframe.convert-string": False}):  # keep the dtypes of to_pandas
        if not parts:
            frame: dd.DataFrame = dataframe.from_map(_read_empty, [None], args=(layout,), meta=meta,
                                              divisions=(0, 0), label="read-streams",
                                              enforce_metadata=False)
            return frame
        divisions = (*(p.first_image for p in parts), first_image - 1)
        frame = dataframe.from_map(_read_part, parts, args=(layout,), meta=meta, divisions=divisions,
                            label="read-streams", enforce_metadata=False)
    return frame


def read_streams(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], *,
                 level: str = "reflections", partition_bytes: int = DEFAULT_PARTITION_BYTES,
                 panels: Sequence[str] | None = None, keys: Keys = False) -> dd.DataFrame:
    """Stream files as one Dask DataFrame of one level, parsed in parallel on the scheduler.

    ``paths`` is a list of paths, or one path or glob pattern (matches in sorted order). Each
    file is indexed once, in a task of its own on the current scheduler (a ``distributed.Client``
    when one is active), when this function is called; the frame's partitions are runs of whole
    chunks of one file covering about ``partition_bytes`` each (at least one chunk, never two
    files), and each is parsed by one task on one thread when the frame is computed.

    Columns and dtypes are those of ``Stream.to_pandas(level)`` plus ``file``, a categorical of
    the paths as given. ``panel`` is a categorical over the union of the files' panel names, in
    order of first appearance. The keys ``image`` and ``crystal`` are global across files and
    partitions: images are numbered by chunk over all files in order, crystals by the index's
    crystal counts, with gaps where the parser leaves an image or crystal out. The index is the
    image key (unnamed), so the divisions are known, and the frames of the three levels read with
    the same files and ``partition_bytes`` have the same divisions: partition i of each covers
    the same chunks, and partition-wise joins on ``crystal`` or ``image`` are exact.

    Panels come from each file's own header (its embedded geometry) unless ``panels`` is given.
    A file whose header names none has its names learnt from its reflection lines in first-seen
    order, as ``read_stream`` does, at index time; that costs one more parse of that file (pass
    ``panels=`` to avoid it). A reflection on a panel outside its file's names keeps its row with
    a missing ``panel`` and raises an ``UnknownPanelWarning`` in the task that parses it.

    The level ``"peaks"`` holds the peak lists (one row per peak line, as ``Stream.to_pandas
    ("peaks")``); only its tasks parse them. ``keys`` adds text columns of key lines ("key =
    value") to the levels ``"images"`` and ``"crystals"``, as ``read_stream(keys=True)`` does:
    ``keys=True`` gives one column for every key that any image header (or crystal block) of the
    files has, which the index tasks learn with one more parse of every file; a sequence of key
    names gives exactly those columns, in that order, without that parse. Values are missing
    where a row lacks the key; a name that a typed column bears already is left to it.

    A partition whose file changed (size or modification time) or vanished since it was indexed
    fails its task with ``StreamChangedError`` naming the file. A file whose chunks give more
    images or crystals than the index counts (a chunk holding two images) cannot be numbered
    ahead and fails its task with ValueError. Exclusion reports of the parser are not part of the
    frame; ``brindle.read_stream`` gives them per file.

    ``.compute()`` gives a plain pandas DataFrame. A default client has the scheduler relay it;
    in worker processes the partitions are ``brindle._wire.WireFrame``s (DataFrames that travel
    as their columns' buffers, so that the relay does not pickle every column with protocol 4).
    A client made with ``direct_to_workers=True`` (or ``.compute(direct=True)``) fetches the
    frame straight from its worker, one hop fewer, which is faster still for large frames.

    Needs ``brindle[dask]`` and ``brindle[pandas]``.
    """
    return _frame(paths, level, partition_bytes, panels, keys, _compute)


def _part_name(i: int) -> str:
    """Parquet file names that sort in partition order."""
    return f"part.{i:06d}.parquet"


def convert_to_parquet(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
                       out_dir: str | os.PathLike[str], *, scheduler: str, level: str = "reflections",
                       partition_bytes: int | None = None, keys: Keys = False, progress: bool = False) -> None:
    """Write one level of stream files as a partitioned Parquet dataset, on a Dask cluster.

    ``scheduler`` is ``"local"`` for a ``LocalCluster`` of this machine's cores (one single-threaded
    worker process per core, closed at the end), or the address of a running scheduler
    (``"tcp://host:8786"``). The frame is that of ``read_streams(paths, level=level,
    partition_bytes=..., keys=keys)``; each partition becomes one file ``part.NNNNNN.parquet`` in
    ``out_dir``, in key order, without the index; ``out_dir`` must not exist or be empty, so that
    no file of an earlier run is read back with the new ones. ``progress=True`` shows Dask's progress bar, for
    the indexing and for the conversion. Needs ``brindle[dask]`` and ``brindle[arrow]``.
    """
    distributed = require("distributed", "dask", "convert_to_parquet")
    require("pyarrow", "arrow", "convert_to_parquet")
    out = os.fspath(out_dir)
    if os.path.isdir(out) and os.listdir(out):
        raise FileExistsError(f"{out} is not empty; convert_to_parquet writes into a new or empty directory")
    if scheduler == "local":
        n = default_threads()
        # the scheduler's HTTP server on a free port: no clash with another cluster on 8787
        cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                           dashboard_address=":0")
    else:
        cluster = None
    try:
        with distributed.Client(cluster if cluster is not None else scheduler) as client:

            def run(tasks: list[Any]) -> Sequence[_FileIndex]:
                futures = client.compute(tasks)
                if progress:
                    distributed.progress(futures)
                found: list[_FileIndex] = client.gather(futures)
                return found

            frame = _frame(paths, level, partition_bytes or DEFAULT_PARTITION_BYTES, None, keys, run)
            write = frame.to_parquet(  # type: ignore[no-untyped-call]
                out, write_index=False, compute=False, name_function=_part_name)
            future = client.compute(write)
            if progress:
                distributed.progress(future)
            future.result()
    finally:
        if cluster is not None:
            cluster.close()
