"""The 23 columns of a Stream: their names by level, and their types as a TypedDict."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Literal, TypedDict, cast, get_args

import numpy as np
import numpy.typing as npt

ReflectionColumn = Literal["hkl", "I", "sigma", "peak", "background", "fs", "ss", "panel_id", "crystal_id"]
CrystalColumn = Literal["cell", "astar", "bstar", "cstar", "profile_rad", "resolution", "n_refl", "image_id",
                        "crystal_in_image"]
ImageColumn = Literal["beam_energy", "det_shift_x", "det_shift_y", "camera_length", "n_peaks"]
ColumnName = Literal[ReflectionColumn, CrystalColumn, ImageColumn]

# The columns of each level, named and ordered as parse_chunks returns them.
REFLECTION_COLUMNS: tuple[ReflectionColumn, ...] = get_args(ReflectionColumn)
CRYSTAL_COLUMNS: tuple[CrystalColumn, ...] = get_args(CrystalColumn)
IMAGE_COLUMNS: tuple[ImageColumn, ...] = get_args(ImageColumn)
COLUMN_NAMES: tuple[ColumnName, ...] = REFLECTION_COLUMNS + CRYSTAL_COLUMNS + IMAGE_COLUMNS


class Columns(TypedDict):
    """The 23 arrays of a Stream, named, typed and shaped as ``brindle_native.parse_chunks``
    gives them (lengths in ångström and inverse ångström).

    Per reflection: ``hkl`` (n, 3) int16; ``I``, ``sigma``, ``peak``, ``background``, ``fs``,
    ``ss`` float32; ``panel_id`` int16 (-1 in a Stream: a panel not among its panels);
    ``crystal_id`` int32. Per crystal: ``cell`` (n, 6) float32 (a, b, c, alpha, beta, gamma);
    ``astar``, ``bstar``, ``cstar`` (n, 3) float32; ``profile_rad``, ``resolution`` float32;
    ``n_refl``, ``image_id``, ``crystal_in_image`` int32. Per image: ``beam_energy`` (eV),
    ``det_shift_x``, ``det_shift_y`` (mm), ``camera_length`` (m) float32; ``n_peaks`` int32.
    """

    hkl: npt.NDArray[np.int16]
    I: npt.NDArray[np.float32]  # noqa: E741 (the column's own name)
    sigma: npt.NDArray[np.float32]
    peak: npt.NDArray[np.float32]
    background: npt.NDArray[np.float32]
    fs: npt.NDArray[np.float32]
    ss: npt.NDArray[np.float32]
    panel_id: npt.NDArray[np.int16]
    crystal_id: npt.NDArray[np.int32]
    cell: npt.NDArray[np.float32]
    astar: npt.NDArray[np.float32]
    bstar: npt.NDArray[np.float32]
    cstar: npt.NDArray[np.float32]
    profile_rad: npt.NDArray[np.float32]
    resolution: npt.NDArray[np.float32]
    n_refl: npt.NDArray[np.int32]
    image_id: npt.NDArray[np.int32]
    crystal_in_image: npt.NDArray[np.int32]
    beam_energy: npt.NDArray[np.float32]
    det_shift_x: npt.NDArray[np.float32]
    det_shift_y: npt.NDArray[np.float32]
    camera_length: npt.NDArray[np.float32]
    n_peaks: npt.NDArray[np.int32]


def as_columns(arrays: Mapping[Any, npt.NDArray[Any]]) -> Columns:
    """The 23 columns of ``arrays`` (a dict such as parse_chunks returns) as ``Columns``; a
    missing one raises ValueError."""
    missing = [name for name in COLUMN_NAMES if name not in arrays]
    if missing:
        raise ValueError(f"the columns lack {', '.join(missing)}")
    return cast(Columns, {name: arrays[name] for name in COLUMN_NAMES})
