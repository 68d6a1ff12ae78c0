"""The reference cell of a merge: checks of a cell given, and the median of the crystals' cells."""

from __future__ import annotations

import math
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
