"""Flat tables of a Stream at one level (reflections, crystals or images) for pandas and Arrow.

Every level carries file-wide keys: ``crystal`` (reflections, crystals) and ``image`` (all three
levels), so the tables of one file, or of the pieces of one file, join on them. Multi-component
columns are split: ``hkl`` into ``h, k, l``, ``cell`` into ``a, b, c, alpha, beta, gamma`` and
each reciprocal vector into ``astar_x, astar_y, astar_z`` and so on. Element types are kept as the
stream holds them; the keys are int64.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal, get_args

import numpy as np
import numpy.typing as npt

from ._extras import require

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    from .stream import Stream

Level = Literal["reflections", "crystals", "images"]
LEVELS: tuple[str, ...] = get_args(Level)

CELL_NAMES = ("a", "b", "c", "alpha", "beta", "gamma")
AXES = ("x", "y", "z")
REFLECTION_VALUES = ("I", "sigma", "peak", "background", "fs", "ss")
CRYSTAL_VALUES = ("profile_rad", "resolution", "n_refl")
KEYS = ("crystal", "image")
IMAGE_VALUES = ("beam_energy", "det_shift_x", "det_shift_y", "camera_length", "n_peaks")


def check_level(level: str) -> None:
    """Raise ValueError unless ``level`` names one of the three levels."""
    if level not in LEVELS:
        raise ValueError(f"level must be one of {', '.join(map(repr, LEVELS))}, not {level!r}")


def numeric_columns(stream: Stream, level: str) -> dict[str, npt.NDArray[np.generic]]:
    """The numeric columns of one level, in table order, as arrays (views where no work is needed).

    The panel of a reflection and the file name and event of an image are not among them: each
    output format represents them in its own way.
    """
    check_level(level)
    cols = stream.columns
    out: dict[str, npt.NDArray[np.generic]] = {}
    if level == "reflections":
        # gathering with int64 row numbers avoids NumPy's slow path for int32 indices
        crystal = cols["crystal_id"].astype(np.int64)
        image = _key(cols["image_id"], stream.first_image)[crystal]
        if stream.first_crystal:
            crystal += stream.first_crystal
        out["crystal"], out["image"] = crystal, image
        hkl = cols["hkl"]
        for i, name in enumerate("hkl"):
            out[name] = hkl[:, i]
        for name in REFLECTION_VALUES:
            out[name] = cols[name]
    elif level == "crystals":
        out["crystal"] = _numbers(stream.first_crystal, len(cols["n_refl"]))
        out["image"] = _key(cols["image_id"], stream.first_image)
        out["crystal_in_image"] = cols["crystal_in_image"]
        cell = cols["cell"]
        for i, name in enumerate(CELL_NAMES):
            out[name] = cell[:, i]
        for vector in ("astar", "bstar", "cstar"):
            values = cols[vector]
            for i, axis in enumerate(AXES):
                out[f"{vector}_{axis}"] = values[:, i]
        for name in CRYSTAL_VALUES:
            out[name] = cols[name]
    else:
        out["image"] = _numbers(stream.first_image, len(cols["beam_energy"]))
        for name in IMAGE_VALUES:
            out[name] = cols[name]
    return out


def _key(ids: npt.NDArray[np.generic], first: int) -> npt.NDArray[np.int64]:
    """File-wide int64 numbers: ``first`` plus this piece's row numbers (a new array)."""
    key = ids.astype(np.int64)
    if first:
        key += first
    return key


def _numbers(first: int, count: int) -> npt.NDArray[np.int64]:
    """The file-wide int64 numbers of ``count`` rows from ``first`` on."""
    return np.arange(first, first + count, dtype=np.int64)


def checked_panel_ids(stream: Stream) -> npt.NDArray[np.int16]:
    """``panel_id`` after checking that it indexes ``panels`` (-1 meaning an unknown panel)."""
    panels = stream.panels
    seen: set[str] = set()
    for name in panels:
        if name in seen:
            raise ValueError(f"panel names must be unique; {name!r} appears more than once")
        seen.add(name)
    ids: npt.NDArray[np.int16] = stream.columns["panel_id"]
    if len(ids) and (ids.min() < -1 or ids.max() >= len(panels)):
        bad = (ids < -1) | (ids >= len(panels))
        raise ValueError(
            f"{int(bad.sum())} reflections have a panel_id outside -1 … {len(panels) - 1} "
            f"(the stream has {len(panels)} panel names), the first at row {int(bad.argmax())}")
    return ids


def to_pandas(stream: Stream, level: str = "reflections") -> pd.DataFrame:
    """One level of ``stream`` as a pandas DataFrame with a default RangeIndex.

    reflections: crystal, image, h, k, l, I, sigma, peak, background, fs, ss, panel (a Categorical
    over ``stream.panels``; an unknown panel is missing). crystals: crystal, image,
    crystal_in_image, a … gamma, astar_x … cstar_z, profile_rad, resolution, n_refl. images:
    image, filename, event, beam_energy, det_shift_x, det_shift_y, camera_length, n_peaks.
    The frame owns its data: every column is copied once from the stream.
    """
    require("pandas", "pandas", "to_pandas")
    import pandas as pd

    # the keys are new arrays already; every other column is copied once, contiguous
    data: dict[str, object] = {
        name: values if name in KEYS else np.array(values, copy=True, order="C")
        for name, values in numeric_columns(stream, level).items()
    }
    if level == "reflections":
        data["panel"] = pd.Categorical.from_codes(
            checked_panel_ids(stream), categories=pd.Index(stream.panels), validate=False)
    elif level == "images":
        _check_texts(stream)
        data = {"image": data.pop("image"), "filename": list(stream.filenames),
                "event": list(stream.events), **data}
    # every array is new, so the frame takes them over without another copy
    return pd.DataFrame(data, copy=False)


def to_arrow(stream: Stream, level: str = "reflections") -> pa.Table:
    """One level of ``stream`` as a pyarrow Table, with the columns of ``to_pandas``.

    Contiguous numeric columns are wrapped without a copy, so the table shares memory with
    ``stream.columns``; ``panel`` is dictionary-encoded (int16 indices into the panel names,
    null for an unknown panel), ``filename`` and ``event`` are strings.
    """
    require("pyarrow", "arrow", "to_arrow")
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    arrays: dict[str, pa.Array] = {
        name: numeric_array(values) for name, values in numeric_columns(stream, level).items()
    }
    if level == "reflections":
        ids = checked_panel_ids(stream)
        indices = numeric_array(ids, valid=ids >= 0)
        arrays["panel"] = pa.DictionaryArray.from_arrays(
            indices, text_array(stream.panels))
    elif level == "images":
        _check_texts(stream)
        arrays = {"image": arrays.pop("image"),
                  "filename": text_array(stream.filenames),
                  "event": text_array(stream.events), **arrays}
    return pa.table(arrays)


def numeric_array(values: npt.NDArray[np.generic], valid: npt.NDArray[np.bool_] | None = None) -> pa.Array:
    """A NumPy column as an Arrow array over the same memory where it is contiguous, with nulls
    where ``valid`` is false. Built from buffers rather than with ``pyarrow.array``, which loads
    pandas (a third of a second) to look at its argument."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    values = np.ascontiguousarray(values)
    buffers = [None, pa.py_buffer(values)]
    nulls = 0
    if valid is not None and not valid.all():
        buffers[0] = pa.py_buffer(np.packbits(valid, bitorder="little"))
        nulls = int(valid.size - np.count_nonzero(valid))
    return pa.Array.from_buffers(pa.from_numpy_dtype(values.dtype), len(values), buffers, null_count=nulls)


def text_array(texts: Sequence[str]) -> pa.Array:
    """Texts as an Arrow string array, built from buffers as ``numeric_array`` is."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    data = [text.encode("utf-8") for text in texts]
    offsets = np.zeros(len(data) + 1, dtype=np.int64)
    np.cumsum(np.fromiter(map(len, data), dtype=np.int64, count=len(data)), out=offsets[1:])
    # 32-bit offsets as long as they hold the total, as pyarrow itself chooses
    wide = int(offsets[-1]) > np.iinfo(np.int32).max
    kind = pa.large_string() if wide else pa.string()
    ends = offsets if wide else offsets.astype(np.int32)
    return pa.Array.from_buffers(kind, len(data), [None, pa.py_buffer(ends), pa.py_buffer(b"".join(data))])


def to_parquet(stream: Stream, path: str | os.PathLike[str], level: str = "reflections") -> None:
    """Write one level of ``stream`` to a Parquet file at ``path`` (the table of ``to_arrow``)."""
    require("pyarrow", "arrow", "to_parquet")
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    pq.write_table(to_arrow(stream, level), os.fspath(path))


def _check_texts(stream: Stream) -> None:
    """The file-name and event lists must have one entry per image."""
    n = len(stream.columns["beam_energy"])
    if len(stream.filenames) != n or len(stream.events) != n:
        raise ValueError(f"the stream has {n} images but {len(stream.filenames)} file names "
                         f"and {len(stream.events)} events")
