"""Where a Stream's rows lie in the files they were read from, so that it is written from those
files' own bytes: which file each image came from, the byte span of its text, each crystal's
block, the blocks cut out by selections, and the exact columns the link holds for."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeVar, cast

import brindle_native as bn
import numpy as np
import numpy.typing as npt

from ._stamp import FileStamp
from .columns import COLUMN_NAMES, Columns
from .details import Details

if TYPE_CHECKING:
    from .stream import Stream

Spans = npt.NDArray[np.int64]
T = TypeVar("T", bound=np.generic)
# What a Stream's details were made of when linked: (where, value) pairs, each array as itself
# (read-only, so the same object still holds the same values) and each list of texts as a tuple.
DetailParts = tuple[tuple[str, object], ...]


@dataclass(frozen=True, eq=False)
class StreamIndex:
    """A stream file as it was when indexed: its path, its stamp, its header's bytes and its
    chunk rows (start, end, crystal blocks, bound on reflection lines), as ``index_stream``
    gives them."""

    path: str
    stamp: FileStamp
    header: bytes
    rows: npt.NDArray[np.int64]

    @property
    def n_chunks(self) -> int:
        return int(self.rows.shape[0])


@dataclass(frozen=True, eq=False)
class Rewrites:
    """Crystal blocks written with their Miller indices and reciprocal basis mapped (a reindexed
    Stream): ``blocks`` (file, start, end, operator) sorted by file and start, each block once,
    and ``operators`` (k, steps, 3, 3) the integer matrices M (h' = M h) that each operator
    number applies in turn, one step for each reindexing (identity steps pad the shorter ones):
    applied one at a time as the columns were, each step's rounding of the basis and cell is
    what the columns hold."""

    blocks: npt.NDArray[np.int64]
    operators: npt.NDArray[np.int64]


@dataclass(frozen=True, eq=False)
class Origin:
    """The link from a Stream to the bytes of its files.

    ``files`` are the source files; per image, ``image_file`` indexes them, ``image_start`` is
    the byte where its chunk (or, in a chunk of several images, its file name line) begins and
    ``image_span`` is the [start, end) of the text it is written with (its chunk, with any chunk
    that gave no image before the next image); per crystal, ``crystal_block`` is its block from
    "--- Begin crystal" through "--- End crystal". ``cuts`` are (file, start, end) blocks of crystals that a selection
    dropped from kept images. ``segments`` are (file, start, end) ranges that give the Stream's
    chunks verbatim when no selection was made (they also keep chunks that gave no image), else
    None. ``rewrites``, when not None, are the crystal blocks that are written with their
    indices and basis mapped rather than verbatim. The link holds only while the Stream's columns, details, texts, header and panels are
    those it was made with (``holds_for``); every array of a linked Stream is read-only for good
    (``read_only``), so a change needs a copy, and a Stream holding a copy is no longer linked.
    """

    files: tuple[StreamIndex, ...]
    image_file: npt.NDArray[np.int32]
    image_start: npt.NDArray[np.int64]
    image_span: Spans
    crystal_block: Spans
    cuts: Spans
    segments: Spans | None
    columns: Columns
    filenames: tuple[str, ...]
    events: tuple[str, ...]
    header: str
    panels: tuple[str, ...]
    details: DetailParts = ()
    rewrites: Rewrites | None = None

    def holds_for(self, stream: Stream) -> bool:
        """True when ``stream`` still has exactly the content the link was made for: the same
        (read-only) arrays of its columns and details, and the same texts of its details, file
        names, events, header and panels."""
        cols = stream.columns
        if cols.keys() != self.columns.keys():
            return False
        for name in COLUMN_NAMES:
            array = self.columns[name]
            if cols[name] is not array or array.flags.writeable:
                return False
        return (stream.header == self.header and tuple(stream.panels) == self.panels
                and len(stream.filenames) == len(self.filenames)
                and tuple(stream.filenames) == self.filenames and tuple(stream.events) == self.events
                and _same_parts(detail_parts(stream.details), self.details))


def read_only(array: npt.NDArray[T]) -> npt.NDArray[T]:
    """``array`` read-only for good, in O(1): NumPy lets an array be made writeable again when an
    array of its base chain is writeable, owns its memory, or ends in an object that offers a
    writeable buffer. An array over the module's memory (whose owner offers no buffer) has every
    array of its chain made read-only and is returned; any other gets a read-only view whose
    memory is held out of reach (``brindle_native._read_only``)."""
    chain = []
    base: object = array
    while isinstance(base, np.ndarray):
        chain.append(base)
        if base.base is None:  # owns its memory
            return bn._read_only(array)
        base = base.base
    try:
        writeable_buffer = not memoryview(base).readonly  # type: ignore[arg-type]
    except TypeError:
        writeable_buffer = False
    if writeable_buffer:
        return bn._read_only(array)
    for a in chain:
        a.flags.writeable = False
    return array


def freeze(columns: Columns) -> None:
    """Make the arrays read-only for good (in place of the dict), so that a change in place
    cannot leave the link stale."""
    arrays = cast(dict[str, npt.NDArray[Any]], columns)
    for name in COLUMN_NAMES:
        arrays[name] = read_only(arrays[name])


def freeze_details(details: Details | None) -> None:
    """Make every array of ``details`` read-only for good, in place of its dict or key column."""
    if details is None:
        return
    for level in (details.images, details.crystals, details.peaks):
        if level is not None:
            for name, value in level.items():
                if isinstance(value, np.ndarray):
                    level[name] = read_only(value)
    for keys in (details.image_keys, details.crystal_keys):
        for column in (keys or {}).values():
            column.rows = read_only(column.rows)
            column.ends = read_only(column.ends)


def detail_parts(details: Details | None) -> DetailParts:
    """What ``details`` are made of, for ``Origin.holds_for``: its arrays (as themselves) and the
    texts of its lists (as tuples), each with where it lies."""
    if details is None:
        return (("details", None),)
    parts: list[tuple[str, object]] = []
    for where, level in (("images", details.images), ("crystals", details.crystals), ("peaks", details.peaks)):
        if level is None:
            parts.append((where, None))
            continue
        for name, value in level.items():
            parts.append((f"{where}.{name}", tuple(value) if isinstance(value, list) else value))
    for where, keys in (("image_keys", details.image_keys), ("crystal_keys", details.crystal_keys)):
        if keys is None:
            parts.append((where, None))
            continue
        for name, column in keys.items():
            parts += [(f"{where}.{name}", column.rows), (f"{where}.{name}", column.ends),
                      (f"{where}.{name}", column.data)]
    return tuple(parts)


def _same_parts(now: DetailParts, then: DetailParts) -> bool:
    """Arrays the very same objects, everything else equal."""
    if len(now) != len(then):
        return False
    for (where, value), (was_where, was) in zip(now, then):
        if where != was_where:
            return False
        if isinstance(value, np.ndarray) or isinstance(was, np.ndarray):
            if value is not was or (isinstance(value, np.ndarray) and value.flags.writeable):
                return False
        elif type(value) is not type(was) or value != was:
            return False
    return True


def link(stream: Stream, files: tuple[StreamIndex, ...], image_file: npt.NDArray[np.int32],
         image_start: npt.NDArray[np.int64], image_span: Spans, crystal_block: Spans, cuts: Spans,
         segments: Spans | None, rewrites: Rewrites | None = None) -> Origin:
    """An origin for ``stream``'s current content; its arrays, those of its details and those of
    the origin are made read-only for good."""
    freeze(stream.columns)
    freeze_details(stream.details)
    if rewrites is not None:
        rewrites = Rewrites(read_only(rewrites.blocks), read_only(rewrites.operators))
    return Origin(files, read_only(image_file), read_only(image_start), read_only(image_span),
                  read_only(crystal_block), read_only(cuts), None if segments is None else read_only(segments),
                  stream.columns.copy(), tuple(stream.filenames), tuple(stream.events), stream.header,
                  tuple(stream.panels), detail_parts(stream.details), rewrites)


def no_cuts() -> Spans:
    return np.zeros((0, 3), dtype=np.int64)


def image_spans(image_start: npt.NDArray[np.int64], start: int, end: int) -> Spans:
    """The [start, end) of each image's text in a run of whole chunks [start, end): from its own
    start to the next image's, the first reaching back to the run's start, the last to its end."""
    n = len(image_start)
    spans = np.empty((n, 2), dtype=np.int64)
    if n:
        spans[:, 0] = image_start
        spans[0, 0] = start
        spans[:-1, 1] = image_start[1:]
        spans[-1, 1] = end
    return spans


def joined(origins: Sequence[Origin], stream: Stream) -> Origin:
    """One origin for ``stream``, the join of Streams with these origins in this order."""
    files: list[StreamIndex] = []
    where: dict[int, int] = {}
    remaps: list[npt.NDArray[np.int64]] = []
    for origin in origins:
        for f in origin.files:
            where.setdefault(id(f), len(files))
            if where[id(f)] == len(files):
                files.append(f)
        remaps.append(np.array([where[id(f)] for f in origin.files], dtype=np.int64))

    def renumbered(spans: Spans, remap: npt.NDArray[np.int64]) -> Spans:
        out = spans.copy()
        out[:, 0] = remap[spans[:, 0]] if len(spans) else spans[:, 0]
        return out

    image_file = np.concatenate([remap[o.image_file].astype(np.int32) if len(o.image_file) else o.image_file
                                 for o, remap in zip(origins, remaps)]) if origins else np.zeros(0, np.int32)
    segments: Spans | None = None
    if all(o.segments is not None for o in origins):
        segments = np.concatenate([renumbered(o.segments, remap) for o, remap in zip(origins, remaps)
                                   if o.segments is not None])
    cuts = np.concatenate([renumbered(o.cuts, remap) for o, remap in zip(origins, remaps)])
    return link(stream, tuple(files), image_file.astype(np.int32),
                np.concatenate([o.image_start for o in origins]), np.concatenate([o.image_span for o in origins]),
                np.concatenate([o.crystal_block for o in origins]), cuts, segments,
                joined_rewrites([o.rewrites for o in origins], remaps))


def joined_rewrites(parts: Sequence[Rewrites | None], remaps: Sequence[npt.NDArray[np.int64]]) -> Rewrites | None:
    """The rewrites of joined origins, their files renumbered by ``remaps`` and their operators
    in one table; a block that several hold (one file's blocks are those of the one reindexing
    that made its index) is kept once."""
    blocks: list[npt.NDArray[np.int64]] = []
    operators: list[npt.NDArray[np.int64]] = []
    n_operators = 0
    steps = max((part.operators.shape[1] for part in parts if part is not None), default=1)
    for part, remap in zip(parts, remaps):
        if part is None:
            continue
        b = part.blocks.copy()
        b[:, 0] = remap[b[:, 0]] if len(b) else b[:, 0]
        b[:, 3] += n_operators
        blocks.append(b)
        operators.append(padded_steps(part.operators, steps))
        n_operators += len(part.operators)
    if not blocks:
        return None
    table = np.concatenate(blocks)
    order = np.lexsort((table[:, 1], table[:, 0]))
    table = table[order]
    again = np.zeros(len(table), dtype=bool)
    again[1:] = (table[1:, 0] == table[:-1, 0]) & (table[1:, 1] == table[:-1, 1])
    return Rewrites(table[~again], np.concatenate(operators))


def selected(origin: Origin, stream: Stream, image_rows: npt.NDArray[np.intp], crystal_rows: npt.NDArray[np.intp],
             dropped_crystals: npt.NDArray[np.intp], whole: bool) -> Origin:
    """The origin of ``stream``, made from the Stream of ``origin`` by keeping ``image_rows`` and
    ``crystal_rows`` and dropping ``dropped_crystals`` from the kept images; ``whole`` when
    everything was kept in order (the verbatim segments still hold)."""
    # the file of each dropped crystal: its image's
    crystal_image_file = origin.image_file[np.asarray(origin.columns["image_id"][dropped_crystals], dtype=np.intp)]
    cut = np.empty((len(dropped_crystals), 3), dtype=np.int64)
    cut[:, 0] = crystal_image_file
    cut[:, 1:] = origin.crystal_block[dropped_crystals]
    cuts = np.concatenate([origin.cuts, cut]) if len(cut) else origin.cuts
    return link(stream, origin.files, origin.image_file[image_rows], origin.image_start[image_rows],
                origin.image_span[image_rows],
                origin.crystal_block[crystal_rows], cuts, origin.segments if whole else None, origin.rewrites)


def chunk_numbers(origin: Origin) -> npt.NDArray[np.intp]:
    """The number of each image's chunk among the chunks of its file, counted from 0."""
    out = np.empty(len(origin.image_file), dtype=np.intp)
    for f, index in enumerate(origin.files):
        mine = origin.image_file == f
        out[mine] = np.searchsorted(index.rows[:, 0], origin.image_start[mine], side="right") - 1
    return out


def copy_plan(origin: Origin) -> Spans:
    """The (file, start, end) byte ranges that, copied in order, give the Stream's chunks: the
    verbatim segments, or each image's span with the cut blocks inside it left out; touching
    ranges of one file are joined, so that long runs are copied in one go."""
    if origin.segments is not None:
        ranges = origin.segments
    else:
        ranges = np.empty((len(origin.image_file), 3), dtype=np.int64)
        ranges[:, 0] = origin.image_file
        ranges[:, 1:] = origin.image_span
        if len(origin.cuts):
            ranges = _cut(ranges, origin.cuts)
    return touching_joined(ranges)


def padded_steps(operators: npt.NDArray[np.int64], steps: int) -> npt.NDArray[np.int64]:
    """Operators (k, s, 3, 3) with identity steps appended up to ``steps``."""
    pad = np.broadcast_to(np.eye(3, dtype=np.int64), (len(operators), steps - operators.shape[1], 3, 3))
    return np.concatenate([operators, pad], axis=1)


def rewrite_plan(plan: Spans, rewrites: Rewrites | None) -> npt.NDArray[np.int64]:
    """A copy plan (file, start, end) split at the rewritten blocks that lie in its ranges, as
    (file, start, end, operator) rows: operator -1 for the bytes copied verbatim."""
    out = np.column_stack([plan, np.full(len(plan), -1, dtype=np.int64)])
    if rewrites is None or not len(rewrites.blocks) or not len(plan):
        return out
    blocks = rewrites.blocks
    lo, hi = _blocks_within(plan, blocks)
    if not (hi > lo).any():
        return out
    pieces: list[Any] = []
    plain = 0
    for i in np.flatnonzero(hi > lo).tolist():
        pieces.append(out[plain:i])
        f, pos, end = plan[i].tolist()
        rows = []
        for _, b_start, b_end, op in blocks[lo[i]:hi[i]].tolist():
            if b_end > end:  # not whole inside the range: never the case for a crystal's block
                raise ValueError(f"a rewritten block [{b_start}, {b_end}) runs past the range it lies in")
            rows += [(f, pos, b_start, -1), (f, b_start, b_end, op)]
            pos = b_end
        rows.append((f, pos, end, -1))
        pieces.append(np.array(rows, dtype=np.int64))
        plain = i + 1
    pieces.append(out[plain:])
    joined_rows = np.concatenate(pieces)
    return joined_rows[joined_rows[:, 2] > joined_rows[:, 1]]


def touching_joined(ranges: Spans) -> Spans:
    """(file, start, end) ranges without the empty ones, each run of ranges that touch (in the
    same file) joined into one."""
    ranges = ranges[ranges[:, 2] > ranges[:, 1]]
    if not len(ranges):
        return ranges
    # A range that starts where the one before it ends, in the same file, continues it.
    continues = np.zeros(len(ranges), dtype=bool)
    continues[1:] = (ranges[1:, 0] == ranges[:-1, 0]) & (ranges[1:, 1] == ranges[:-1, 2])
    first = np.flatnonzero(~continues)
    last = np.append(first[1:] - 1, len(ranges) - 1)
    return np.column_stack([ranges[first, 0], ranges[first, 1], ranges[last, 2]])


def _cut(spans: Spans, cuts: Spans) -> Spans:
    """``spans`` (file, start, end) with the parts that ``cuts`` cover left out, in order."""
    cuts = cuts[np.lexsort((cuts[:, 1], cuts[:, 0]))]
    # Cuts lie inside the spans they belong to; those of span i are cuts[lo[i]:hi[i]].
    lo, hi = _blocks_within(spans, cuts)
    if not (hi > lo).any():
        return spans
    out: list[Any] = []
    plain = 0
    for i in np.flatnonzero(hi > lo).tolist():
        out.append(spans[plain:i])
        f, pos, end = spans[i].tolist()
        pieces = []
        for _, c_start, c_end in cuts[lo[i]:hi[i]].tolist():
            pieces.append((f, pos, min(c_start, end)))
            pos = max(pos, c_end)
        pieces.append((f, pos, end))
        out.append(np.array(pieces, dtype=np.int64))
        plain = i + 1
    out.append(spans[plain:])
    return np.concatenate(out)


def _blocks_within(spans: Spans, blocks: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """For (file, start, end) ``spans`` and blocks sorted by (file, start): the blocks that start
    inside span i are ``blocks[lo[i]:hi[i]]``."""
    lo = np.zeros(len(spans), dtype=np.intp)
    hi = np.zeros(len(spans), dtype=np.intp)
    for f in np.unique(spans[:, 0]).tolist():
        first, stop = np.searchsorted(blocks[:, 0], [f, f + 1])
        mine = spans[:, 0] == f
        lo[mine] = first + np.searchsorted(blocks[first:stop, 1], spans[mine, 1], side="left")
        hi[mine] = first + np.searchsorted(blocks[first:stop, 1], spans[mine, 2], side="left")
    return lo, hi
