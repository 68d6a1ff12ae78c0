"""Flat tables of a Stream at one level (reflections, crystals, images or peaks) for pandas and
Arrow.

Every level carries file-wide keys: ``crystal`` (reflections, crystals) and ``image`` (all
levels), so the tables of one file, or of the pieces of one file, join on them. Multi-component
columns are split: ``hkl`` into ``h, k, l``, ``cell`` into ``a, b, c, alpha, beta, gamma`` and
each reciprocal vector into ``astar_x, astar_y, astar_z`` and so on. Element types are kept as the
stream holds them; the keys are int64.

A value that the file does not give is missing (NaN for reals, NA or null otherwise), never the
parser's stand-in: a Stream read from a file knows which values its lines gave (its
``details``). A crystal whose resolution line gives no limit ("0.00 nm^-1 or inf A") has the
resolution inf. The images table always has ``serial``, ``hit`` and ``indexed_by``, the crystals
table ``lattice_type``, ``centering``, ``unique_axis`` and each crystal's own ``det_shift_x`` and
``det_shift_y``; read with ``keys=True``, both gain one text column per key line, named as the
key is written, unless a column of that name is there already.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, get_args

import numpy as np
import numpy.typing as npt

from ._extras import require
from .physics import VECTORS
from .columns import CrystalColumn, ImageColumn, ReflectionColumn
from .details import (CRYSTAL_DET_SHIFT, CRYSTAL_NO_LIMIT, CRYSTAL_PROFILE_RADIUS, CRYSTAL_RESOLUTION, CRYSTAL_TEXTS,
                      IMAGE_CAMERA_LENGTH, IMAGE_ENERGY, IMAGE_PEAK_COUNT, IMAGE_SERIAL, KeyColumn)

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    from .stream import Stream

Level = Literal["reflections", "crystals", "images", "peaks"]
LEVELS: tuple[str, ...] = get_args(Level)

CELL_NAMES = ("a", "b", "c", "alpha", "beta", "gamma")
AXES = ("x", "y", "z")
REFLECTION_VALUES: tuple[ReflectionColumn, ...] = ("I", "sigma", "peak", "background", "fs", "ss")
CRYSTAL_VALUES: tuple[CrystalColumn, ...] = ("profile_rad", "resolution", "n_refl")
KEYS = ("crystal", "image")
IMAGE_VALUES: tuple[ImageColumn, ...] = ("beam_energy", "det_shift_x", "det_shift_y", "camera_length", "n_peaks")
PEAK_VALUES = ("fs", "ss", "inverse_d", "intensity")
# Integer columns that a file may leave out: nullable in pandas whatever the rows hold.
NULLABLE = ("n_peaks",)


def check_level(level: str) -> None:
    """Raise ValueError unless ``level`` names one of the levels."""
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
        for vector in VECTORS:
            values = cols[vector]
            for i, axis in enumerate(AXES):
                out[f"{vector}_{axis}"] = values[:, i]
        for name in CRYSTAL_VALUES:
            out[name] = cols[name]
        out["resolution"] = resolution(stream)
    elif level == "images":
        out["image"] = _numbers(stream.first_image, len(cols["beam_energy"]))
        for name in IMAGE_VALUES:
            out[name] = cols[name]
    else:
        peaks = _peaks(stream)
        out["image"] = _key(peaks["image_id"], stream.first_image)
        for name in PEAK_VALUES:
            out[name] = peaks[name]
    return out


def resolution(stream: Stream) -> npt.NDArray[np.float32]:
    """The crystals' resolution limits in Å, infinite for a crystal whose line gave no limit
    ("0.00 nm^-1 or inf A"; the column holds the 999 stored for that); the column itself
    where no crystal is such."""
    values = stream.columns["resolution"]
    details = stream.details
    if details is None:
        return values
    none = ((details.crystals["crystal_given"] & CRYSTAL_NO_LIMIT) != 0) & (values == np.float32(999.0))
    if not none.any():
        return values
    return np.where(none, np.float32(np.inf), values).astype(np.float32)


def column_names(level: str) -> tuple[str, ...]:
    """The names of a level's numeric and text columns (those before the typed extra ones)."""
    if level == "reflections":
        return (*KEYS, "h", "k", "l", *REFLECTION_VALUES, "panel")
    if level == "crystals":
        vectors = tuple(f"{v}_{a}" for v in VECTORS for a in AXES)
        return (*KEYS, "crystal_in_image", *CELL_NAMES, *vectors, *CRYSTAL_VALUES)
    if level == "images":
        return ("image", "filename", "event", *IMAGE_VALUES)
    return ("image", *PEAK_VALUES, "panel")


def _peaks(stream: Stream) -> dict[str, npt.NDArray[Any]]:
    if stream.details is None or stream.details.peaks is None:
        raise ValueError("the Stream holds no peak lists: read it with peaks=True")
    return stream.details.peaks


@dataclass
class Extra:
    """A column beyond the numeric ones: numbers with the rows that hold a value (``valid``),
    true/false values, or texts (None where missing)."""

    values: Any
    valid: npt.NDArray[np.bool_] | None = None
    kind: Literal["number", "bool", "text"] = "number"


def validity(stream: Stream, level: str) -> dict[str, npt.NDArray[np.bool_]]:
    """For the numeric columns whose lines may be missing, the rows where the file gave them."""
    details = stream.details
    if details is None or level not in ("crystals", "images"):
        return {}
    if level == "images":
        given = details.images["image_given"]
        image_id = stream.columns["image_id"]
        shifted = (details.crystals["crystal_given"] & CRYSTAL_DET_SHIFT) != 0
        has_shift = np.bincount(image_id[shifted], minlength=stream.n_images) > 0
        return {"beam_energy": (given & IMAGE_ENERGY) != 0, "camera_length": (given & IMAGE_CAMERA_LENGTH) != 0,
                "n_peaks": (given & IMAGE_PEAK_COUNT) != 0, "det_shift_x": has_shift, "det_shift_y": has_shift}
    given = details.crystals["crystal_given"]
    return {"profile_rad": (given & CRYSTAL_PROFILE_RADIUS) != 0, "resolution": (given & CRYSTAL_RESOLUTION) != 0}


def extra_columns(stream: Stream, level: str) -> dict[str, Extra]:
    """The typed columns beyond the numeric ones, then the key columns, in table order."""
    out: dict[str, Extra] = {}
    details = stream.details
    if level == "images":
        n = stream.n_images
        if details is None:
            out["serial"] = Extra(np.zeros(n, np.int64), np.zeros(n, bool))
            out["hit"] = Extra(np.zeros(n, bool), np.zeros(n, bool), "bool")
            out["indexed_by"] = Extra([None] * n, kind="text")
        else:
            images = details.images
            out["serial"] = Extra(images["serial"], (images["image_given"] & IMAGE_SERIAL) != 0)
            out["hit"] = Extra(images["hit"] == 1, images["hit"] >= 0, "bool")
            out["indexed_by"] = Extra(images["indexed_by"], kind="text")
        keys = details.image_keys if details is not None else None
    elif level == "crystals":
        n = stream.n_crystals
        if details is None:
            shift, has_shift = np.zeros((n, 2), np.float32), np.zeros(n, bool)
            texts: dict[str, Any] = {name: [None] * n for name in CRYSTAL_TEXTS}
        else:
            shift = details.crystals["det_shift"]
            has_shift = (details.crystals["crystal_given"] & CRYSTAL_DET_SHIFT) != 0
            texts = {name: details.crystals[name] for name in CRYSTAL_TEXTS}
        for name in CRYSTAL_TEXTS:
            out[name] = Extra(texts[name], kind="text")
        out["det_shift_x"] = Extra(shift[:, 0], has_shift)
        out["det_shift_y"] = Extra(shift[:, 1], has_shift)
        keys = details.crystal_keys if details is not None else None
    else:
        return out
    if keys:
        taken = set(column_names(level)) | set(out)
        for name, column in keys.items():
            if name not in taken:
                out[name] = Extra(column.texts(n), kind="text")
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


def checked_panel_ids(stream: Stream, level: str = "reflections") -> npt.NDArray[np.int16]:
    """The panel ids of the reflections (or peaks) after checking that they index ``panels``
    (-1 meaning an unknown panel)."""
    panels = stream.panels
    seen: set[str] = set()
    for name in panels:
        if name in seen:
            raise ValueError(f"panel names must be unique; {name!r} appears more than once")
        seen.add(name)
    ids: npt.NDArray[np.int16] = stream.columns["panel_id"] if level == "reflections" else _peaks(stream)["panel_id"]
    if len(ids) and (ids.min() < -1 or ids.max() >= len(panels)):
        bad = (ids < -1) | (ids >= len(panels))
        raise ValueError(
            f"{int(bad.sum())} {level} have a panel_id outside -1 … {len(panels) - 1} "
            f"(the stream has {len(panels)} panel names), the first at row {int(bad.argmax())}")
    return ids


def to_pandas(stream: Stream, level: str = "reflections") -> pd.DataFrame:
    """One level of ``stream`` as a pandas DataFrame with a default RangeIndex.

    reflections: crystal, image, h, k, l, I, sigma, peak, background, fs, ss, panel (a Categorical
    over ``stream.panels``; an unknown panel is missing). crystals: crystal, image,
    crystal_in_image, a … gamma, astar_x … cstar_z, profile_rad, resolution, n_refl,
    lattice_type, centering, unique_axis, det_shift_x, det_shift_y. images: image, filename,
    event, beam_energy, det_shift_x, det_shift_y, camera_length, n_peaks, serial (Int64), hit
    (boolean), indexed_by. peaks (read with ``peaks=True``): image, fs, ss, inverse_d (nm^-1 as
    written), intensity, panel. Missing values are NaN (reals) or NA; key columns follow.
    The frame owns its data: every column is copied once from the stream.
    """
    require("pandas", "pandas", "to_pandas")
    import pandas as pd

    valid = validity(stream, level)
    # the keys are new arrays already; every other column is copied once, contiguous
    data: dict[str, object] = {}
    for name, values in numeric_columns(stream, level).items():
        data[name] = values if name in KEYS else _pandas_numbers(pd, values, valid.get(name), name in NULLABLE)
    if level in ("reflections", "peaks"):
        ids = checked_panel_ids(stream, level)
        data["panel"] = pd.Categorical.from_codes(ids, categories=pd.Index(stream.panels), validate=False)
    elif level == "images":
        _check_texts(stream)
        data = {"image": data.pop("image"), "filename": list(stream.filenames),
                "event": list(stream.events), **data}
    for name, extra in extra_columns(stream, level).items():
        if extra.kind == "text":
            data[name] = _pandas_texts(pd, extra.values)
        elif extra.kind == "bool":
            data[name] = pd.arrays.BooleanArray(np.asarray(extra.values, dtype=bool), ~_all(extra.valid, extra.values))
        else:
            data[name] = _pandas_numbers(pd, extra.values, extra.valid, nullable=True)
    # every array is new, so the frame takes them over without another copy
    return pd.DataFrame(data, copy=False)


def _pandas_texts(pd: Any, texts: Sequence[str | None]) -> Any:
    """Texts as pandas' string column of its version (missing values as it shows them there)."""
    if int(pd.__version__.split(".")[0]) >= 3:
        return pd.array(texts, dtype="str")
    return np.array(texts, dtype=object)


def _all(valid: npt.NDArray[np.bool_] | None, values: Any) -> npt.NDArray[np.bool_]:
    return np.ones(len(values), dtype=bool) if valid is None else valid


def _pandas_numbers(pd: Any, values: npt.NDArray[Any], valid: npt.NDArray[np.bool_] | None,
                    nullable: bool = False) -> Any:
    """A copy of the values for a frame: NaN where a real is missing; an integer column that may
    miss values (``nullable``) is always pandas' nullable integer, so that its type does not
    depend on the rows."""
    if values.dtype.kind in "iu" and (nullable or (valid is not None and not valid.all())):
        return pd.arrays.IntegerArray(np.array(values, copy=True), ~_all(valid, values))
    if valid is None or valid.all():
        return np.array(values, copy=True, order="C")
    return np.where(valid, values, np.nan).astype(values.dtype)


def to_arrow(stream: Stream, level: str = "reflections") -> pa.Table:
    """One level of ``stream`` as a pyarrow Table, with the columns of ``to_pandas``.

    Contiguous numeric columns are wrapped without a copy, so the table shares memory with
    ``stream.columns``; ``panel`` is dictionary-encoded (int16 indices into the panel names,
    null for an unknown panel), ``filename`` and ``event`` are strings.
    """
    require("pyarrow", "arrow", "to_arrow")
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    valid = validity(stream, level)
    arrays: dict[str, pa.Array] = {
        name: numeric_array(values, valid.get(name)) for name, values in numeric_columns(stream, level).items()
    }
    if level in ("reflections", "peaks"):
        ids = checked_panel_ids(stream, level)
        indices = numeric_array(ids, valid=ids >= 0)
        arrays["panel"] = pa.DictionaryArray.from_arrays(
            indices, text_array(stream.panels))
    elif level == "images":
        _check_texts(stream)
        arrays = {"image": arrays.pop("image"),
                  "filename": text_array(stream.filenames),
                  "event": text_array(stream.events), **arrays}
    for name, extra in extra_columns(stream, level).items():
        if extra.kind == "text":
            arrays[name] = text_array(extra.values)
        elif extra.kind == "bool":
            arrays[name] = bool_array(np.asarray(extra.values, dtype=bool), extra.valid)
        else:
            arrays[name] = numeric_array(extra.values, extra.valid)
    return pa.table(arrays)


def bool_array(values: npt.NDArray[np.bool_], valid: npt.NDArray[np.bool_] | None = None) -> pa.Array:
    """True/false values as an Arrow boolean array, null where ``valid`` is false."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    buffers = [None, pa.py_buffer(np.packbits(values, bitorder="little"))]
    nulls = 0
    if valid is not None and not valid.all():
        buffers[0] = pa.py_buffer(np.packbits(valid, bitorder="little"))
        nulls = int(valid.size - np.count_nonzero(valid))
    return pa.Array.from_buffers(pa.bool_(), len(values), buffers, null_count=nulls)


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


def text_array(texts: Sequence[str | None]) -> pa.Array:
    """Texts as an Arrow string array (null for None), built from buffers as ``numeric_array`` is."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    data = [b"" if text is None else text.encode("utf-8") for text in texts]
    missing = [i for i, text in enumerate(texts) if text is None]
    offsets = np.zeros(len(data) + 1, dtype=np.int64)
    np.cumsum(np.fromiter(map(len, data), dtype=np.int64, count=len(data)), out=offsets[1:])
    # 32-bit offsets as long as they hold the total, as pyarrow itself chooses
    wide = int(offsets[-1]) > np.iinfo(np.int32).max
    kind = pa.large_string() if wide else pa.string()
    ends = offsets if wide else offsets.astype(np.int32)
    nulls = None
    if missing:
        valid = np.ones(len(data), dtype=bool)
        valid[missing] = False
        nulls = pa.py_buffer(np.packbits(valid, bitorder="little"))
    return pa.Array.from_buffers(kind, len(data), [nulls, pa.py_buffer(ends), pa.py_buffer(b"".join(data))],
                                 null_count=len(missing))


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
