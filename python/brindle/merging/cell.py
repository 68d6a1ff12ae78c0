"""The reference cell of a merge: checks of a cell given, the median of the crystals' cells, and
the cell made to obey the lattice of the space group."""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import gemmi


def median(values: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The median of each column, as ``np.median`` gives it (which would import ``numpy.ma``,
    a noticeable part of a short command's start)."""
    ordered = np.sort(values, axis=0)
    middle = len(ordered) // 2
    median: npt.NDArray[np.float64] = (ordered[middle] if len(ordered) % 2
                                       else (ordered[middle - 1] + ordered[middle]) / 2)
    return median


def unit_cell(gemmi: Any, cell: Sequence[float]) -> gemmi.UnitCell:
    check_cell(cell)
    made = gemmi.UnitCell(*cell)
    if not made.is_crystal():
        raise ValueError(f"the cell {tuple(cell)} is not a unit cell")
    return made  # type: ignore[no-any-return]


#: The least volume of a cell as a share of a·b·c (the square root of
#: 1 - cos²α - cos²β - cos²γ + 2 cosα cosβ cosγ); below it three angles close no cell.
MIN_VOLUME_SHARE = 1e-3


def check_cell(cell: Sequence[float]) -> tuple[float, ...]:
    """``cell`` as six floats a, b, c (Å), alpha, beta, gamma (degrees); ValueError unless the
    lengths are above 0, the angles between 0 and 180 degrees, and the angles close a cell of
    a volume of at least ``MIN_VOLUME_SHARE`` of a·b·c."""
    try:
        if any(isinstance(v, (bool, np.bool_)) for v in cell):
            raise TypeError("a boolean is no length or angle")
        values = tuple(float(v) for v in cell)
    except (TypeError, ValueError):
        raise ValueError(f"cell must be six numbers a, b, c, alpha, beta, gamma, not {cell!r}") from None
    if (len(values) != 6 or not all(math.isfinite(v) for v in values)
            or min(values[:3]) <= 0 or not all(0 < a < 180 for a in values[3:])):
        raise ValueError(f"cell must be six numbers: lengths above 0 Å and angles between 0 and "
                         f"180 degrees, not {_shown(values)}")
    cosines = [math.cos(math.radians(a)) for a in values[3:]]
    square = 1 - sum(c * c for c in cosines) + 2 * math.prod(cosines)
    if square < MIN_VOLUME_SHARE ** 2:
        raise ValueError(f"the angles of the cell {_shown(values)} close no cell (its volume "
                         f"would be {math.sqrt(max(square, 0.0)):.2g} of a·b·c)")
    return values


def _shown(values: Sequence[Any]) -> str:
    return ",".join(f"{v:g}" if isinstance(v, float) else repr(v) for v in values)


#: A cell fits the lattice of a space group when its symmetric form (``symmetric_cell``) differs
#: from it by at most this share of each length and ``ANGLE_TOLERANCE`` degrees in each angle:
#: less than any cell a program reports can tell apart, and a change of d of the same order.
LENGTH_TOLERANCE = 1e-4
ANGLE_TOLERANCE = 0.01
#: ``Merged.check_cell`` warns when making the crystals' median cell symmetric moves a length by
#: more than this share of it, or an angle by more than ``FAR_ANGLE`` degrees: the crystals do
#: not have the lattice of the group (another group, or another setting of it).
FAR_LENGTH = 0.01
FAR_ANGLE = 1.0


class CellSymmetryWarning(UserWarning):
    """The reference cell does not fit the lattice of the space group merged in."""


def symmetric_cell(group: gemmi.SpaceGroup, cell: Sequence[float]) -> tuple[float, ...]:
    """``cell`` made to obey the lattice of ``group`` in its setting: the lengths that the
    group ties averaged, the angles it fixes set (90 and 120 degrees), and the equal angles of a
    rhombohedral cell in rhombohedral axes (":R") averaged. A triclinic group keeps the cell."""
    a, b, c, alpha, beta, gamma = (float(v) for v in cell)
    system = group.crystal_system_str()
    if system == "monoclinic":
        angles = [90.0, 90.0, 90.0]
        unique = "abc".index(group.monoclinic_unique_axis())
        angles[unique] = (alpha, beta, gamma)[unique]
        return (a, b, c, *angles)
    if system == "orthorhombic":
        return (a, b, c, 90.0, 90.0, 90.0)
    if system == "tetragonal":
        return ((a + b) / 2, (a + b) / 2, c, 90.0, 90.0, 90.0)
    if system in ("trigonal", "hexagonal"):
        if group.ext == "R":
            length, angle = (a + b + c) / 3, (alpha + beta + gamma) / 3
            return (length, length, length, angle, angle, angle)
        return ((a + b) / 2, (a + b) / 2, c, 90.0, 90.0, 120.0)
    if system == "cubic":
        length = (a + b + c) / 3
        return (length, length, length, 90.0, 90.0, 90.0)
    return (a, b, c, alpha, beta, gamma)


def cell_shift(cell: Sequence[float], other: Sequence[float]) -> tuple[float, float]:
    """The largest change between two cells: of a length as a share of it, and of an angle in
    degrees."""
    lengths = max(abs(x - y) / x for x, y in zip(cell[:3], other[:3], strict=True))
    angles = max(abs(x - y) for x, y in zip(cell[3:], other[3:], strict=True))
    return lengths, angles


def fits(group: gemmi.SpaceGroup, cell: Sequence[float]) -> bool:
    """Whether ``cell`` fits the lattice of ``group``, to ``LENGTH_TOLERANCE`` and
    ``ANGLE_TOLERANCE``."""
    lengths, angles = cell_shift(cell, symmetric_cell(group, cell))
    return lengths <= LENGTH_TOLERANCE and angles <= ANGLE_TOLERANCE


def warn_unfitting(group: gemmi.SpaceGroup, cell: Sequence[float] | None, stacklevel: int = 3) -> None:
    """Warn (``CellSymmetryWarning``) when a cell given does not fit the lattice of ``group``."""
    if cell is None or fits(group, cell):
        return
    warnings.warn(f"the cell given ({shown_cell(cell)}) does not fit the lattice of "
                  f"{group.xhm()} (which would make it {shown_cell(symmetric_cell(group, cell))}); "
                  f"it is used as given, so symmetry-equivalent reflections can get different d",
                  CellSymmetryWarning, stacklevel=stacklevel)


def shown_cell(cell: Sequence[float]) -> str:
    return ", ".join(f"{v:.6g}" for v in cell)
