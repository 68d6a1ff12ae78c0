"""What a stream file says beyond the 23 columns: per image the serial number, hit flag and
indexer, per crystal its lattice, centering, unique axis and detector shift, which values the
lines gave (the columns hold the parser's stand-ins where they did not), and, when asked for, the
peak lists and the text of every key line."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

# Bits of ``image_given`` and ``crystal_given``: which values the lines gave.
IMAGE_ENERGY, IMAGE_CAMERA_LENGTH, IMAGE_PEAK_COUNT, IMAGE_SERIAL, IMAGE_INDEXED_BY = 1, 2, 4, 8, 16
CRYSTAL_PROFILE_RADIUS, CRYSTAL_RESOLUTION, CRYSTAL_DET_SHIFT = 1, 2, 4
CRYSTAL_LATTICE_TYPE, CRYSTAL_CENTERING, CRYSTAL_UNIQUE_AXIS = 8, 16, 32
# An "Event:" line followed the file name; a key line stood in its place (no column reads it).
IMAGE_EVENT, IMAGE_KEY_AT_EVENT = 32, 64
# The resolution line gave no positive limit ("0.00 nm^-1 or inf A"): the column holds 999 there.
CRYSTAL_NO_LIMIT = 64

IMAGE_TEXTS = ("indexed_by",)
CRYSTAL_TEXTS = ("lattice_type", "centering", "unique_axis")
PEAK_COLUMNS = ("fs", "ss", "inverse_d", "intensity", "panel_id", "image_id")

Texts = list[str | None]


@dataclass(eq=False)
class KeyColumn:
    """The values of one key over the rows of a level, stored compactly: the rows that have the
    key (increasing), and their values' UTF-8 text one after another, each ending at ``ends``."""

    rows: npt.NDArray[np.int64]
    ends: npt.NDArray[np.int64]
    data: bytes

    def texts(self, n_rows: int) -> Texts:
        """One value per row: the text, or None where the row lacks the key."""
        out: Texts = [None] * n_rows
        starts = _starts(self.ends)
        data = self.data
        for row, start, end in zip(self.rows.tolist(), starts.tolist(), self.ends.tolist()):
            out[row] = data[start:end].decode("utf-8")
        return out

    def take(self, rows: npt.NDArray[np.intp], n_rows: int) -> KeyColumn:
        """The column for new rows 0, 1, ... that are the old rows ``rows`` (in that order)."""
        where = np.full(n_rows, -1, dtype=np.int64)
        where[self.rows] = np.arange(len(self.rows))
        line = where[rows]
        keep = np.flatnonzero(line >= 0)
        line = line[keep]
        return KeyColumn(keep.astype(np.int64), *_gathered(self.data, _starts(self.ends)[line], self.ends[line]))


def key_columns(lines: dict[str, Any]) -> dict[str, KeyColumn]:
    """The key lines of one level, as read_chunks gives them, as one column per key name. A key
    that stands twice in one row keeps its first value."""
    names: list[str] = lines["names"]
    row, key, ends = lines["row"].astype(np.int64), lines["key"], lines["value_end"]
    data: bytes = lines["bytes"]
    starts = _starts(ends)
    out: dict[str, KeyColumn] = {}
    for k, name in enumerate(names):
        mine = np.flatnonzero(key == k)
        if not len(mine):
            continue
        rows, first = np.unique(row[mine], return_index=True)
        mine = mine[first]
        out[name] = KeyColumn(rows, *_gathered(data, starts[mine], ends[mine]))
    return out


def key_lines(columns: dict[str, KeyColumn]) -> dict[str, Any]:
    """Key columns as read_chunks gives key lines (and write_chunks takes them): the lines of
    each row together, rows in order, within a row the keys in the order of ``columns``."""
    names = list(columns)
    parts = list(columns.values())
    row = np.concatenate([c.rows for c in parts]) if parts else np.zeros(0, np.int64)
    key = np.repeat(np.arange(len(parts), dtype=np.int32), [len(c.rows) for c in parts])
    bases = np.cumsum([0, *(len(c.data) for c in parts[:-1])]).astype(np.int64)
    ends = (np.concatenate([c.ends + b for c, b in zip(parts, bases.tolist())]) if parts
            else np.zeros(0, np.int64))
    order = np.lexsort((key, row))
    value_end, data = _gathered(b"".join(c.data for c in parts), _starts(ends)[order], ends[order])
    return {"names": names, "row": np.ascontiguousarray(row[order], dtype=np.int32),
            "key": np.ascontiguousarray(key[order]), "value_end": value_end.astype(np.int64), "bytes": data}


def _starts(ends: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """Where each value begins: where the one before it ends."""
    return np.concatenate(([0], ends[:-1])).astype(np.int64) if len(ends) else ends


def _gathered(data: bytes, starts: npt.NDArray[np.int64],
              ends: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int64], bytes]:
    """The values data[start:end] one after another: their new ends and their bytes."""
    pieces = [data[s:e] for s, e in zip(starts.tolist(), ends.tolist())]
    lengths = np.fromiter(map(len, pieces), dtype=np.int64, count=len(pieces))
    return np.cumsum(lengths), b"".join(pieces)


@dataclass(eq=False)
class Details:
    """The values beyond the 23 columns of one Stream, row for row with its images and crystals.

    ``images``: ``serial`` (int64), ``hit`` (int8: 1, 0, or -1 where not given),
    ``image_given`` (uint8 bits: energy 1, camera length 2, peak count 4, serial 8, indexer 16,
    an event line 32, a key line where the event line belongs 64)
    and ``indexed_by`` (text or None). ``crystals``: ``det_shift`` ((n, 2) float32, mm, the
    crystal's own), ``crystal_given`` (bits: profile radius 1, resolution 2, detector shift 4,
    lattice type 8, centering 16, unique axis 32, no positive resolution limit 64), and ``lattice_type``, ``centering``,
    ``unique_axis`` (text as written, or None). ``peaks`` (with ``peaks=True``): ``fs``, ``ss``,
    ``inverse_d`` (nm^-1 as written), ``intensity`` (float32), ``panel_id`` (int16, -1 for a
    panel not among the Stream's panels) and ``image_id`` (int32, this Stream's image rows).
    ``image_keys`` and ``crystal_keys`` (with ``keys=True``): every key line's value, per key.
    """

    images: dict[str, Any]
    crystals: dict[str, Any]
    peaks: dict[str, npt.NDArray[Any]] | None = None
    image_keys: dict[str, KeyColumn] | None = None
    crystal_keys: dict[str, KeyColumn] | None = None

    @classmethod
    def from_native(cls, more: dict[str, Any]) -> Details:
        """From read_chunks' fifth result (peak panel ids as the parser gives them)."""
        images = {name: more[name] for name in ("serial", "hit", "image_given", "indexed_by")}
        crystals = {name: more[name] for name in ("det_shift", "crystal_given", *CRYSTAL_TEXTS)}
        peaks = more.get("peaks")
        image_keys = key_columns(more["image_keys"]) if "image_keys" in more else None
        crystal_keys = key_columns(more["crystal_keys"]) if "crystal_keys" in more else None
        return cls(images, crystals, peaks, image_keys, crystal_keys)

    def select(self, image_rows: npt.NDArray[np.intp], crystal_rows: npt.NDArray[np.intp],
               peak_rows: npt.NDArray[np.intp] | None, peaks_per_image: npt.NDArray[np.intp] | None,
               n_images: int, n_crystals: int) -> Details:
        """The details of the chosen rows, in their order (peak rows grouped by chosen image)."""
        images = {name: _take(values, image_rows) for name, values in self.images.items()}
        crystals = {name: _take(values, crystal_rows) for name, values in self.crystals.items()}
        peaks = None
        if self.peaks is not None and peak_rows is not None and peaks_per_image is not None:
            peaks = {name: np.ascontiguousarray(values[peak_rows]) for name, values in self.peaks.items()}
            peaks["image_id"] = np.repeat(np.arange(len(image_rows), dtype=np.int32), peaks_per_image)
        image_keys = (None if self.image_keys is None else
                      {k: c.take(image_rows, n_images) for k, c in self.image_keys.items()})
        crystal_keys = (None if self.crystal_keys is None else
                        {k: c.take(crystal_rows, n_crystals) for k, c in self.crystal_keys.items()})
        return Details(images, crystals, peaks, image_keys, crystal_keys)

    @staticmethod
    def join(parts: Sequence[Details], n_images: Sequence[int], n_crystals: Sequence[int]) -> Details:
        """The details of Streams joined one after another (``n_images``, ``n_crystals``: their
        row counts). Peaks and key lines are kept only where every part has them."""
        images = {name: _concat([p.images[name] for p in parts]) for name in parts[0].images}
        crystals = {name: _concat([p.crystals[name] for p in parts]) for name in parts[0].crystals}
        peaks = None
        if all(p.peaks is not None for p in parts):
            peaks = {}
            for name in PEAK_COLUMNS:
                columns = [p.peaks[name] for p in parts if p.peaks is not None]
                if name == "image_id":
                    bases = np.concatenate(([0], np.cumsum(n_images)[:-1]))
                    columns = [c + np.int32(b) for c, b in zip(columns, bases.tolist())]
                peaks[name] = np.concatenate(columns)
        image_keys = _join_keys([p.image_keys for p in parts], n_images)
        crystal_keys = _join_keys([p.crystal_keys for p in parts], n_crystals)
        return Details(images, crystals, peaks, image_keys, crystal_keys)


def _take(values: Any, rows: npt.NDArray[np.intp]) -> Any:
    if isinstance(values, list):
        return [values[i] for i in rows.tolist()]
    return np.ascontiguousarray(values[rows])


def _concat(values: Sequence[Any]) -> Any:
    if isinstance(values[0], list):
        return [v for part in values for v in part]
    return np.concatenate(values)


def _join_keys(parts: Sequence[dict[str, KeyColumn] | None], counts: Sequence[int]) -> dict[str, KeyColumn] | None:
    if any(p is None for p in parts):
        return None
    names = list(dict.fromkeys(name for p in parts if p is not None for name in p))
    bases = np.concatenate(([0], np.cumsum(counts)[:-1])).astype(np.int64)
    out: dict[str, KeyColumn] = {}
    for name in names:
        rows, ends, data = [], [], []
        offset = 0
        for part, base in zip(parts, bases.tolist()):
            column = part.get(name) if part is not None else None
            if column is None:
                continue
            rows.append(column.rows + base)
            ends.append(column.ends + offset)
            data.append(column.data)
            offset += len(column.data)
        out[name] = KeyColumn(np.concatenate(rows), np.concatenate(ends), b"".join(data))
    return out
