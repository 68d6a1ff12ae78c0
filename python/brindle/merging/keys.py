"""Keys of unique reflections: observed indices moved into the reciprocal asymmetric unit of a
space group (through gemmi) and packed with their Friedel sign into one sortable integer."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import gemmi

# A unique reflection's key packs its asymmetric-unit indices and its Friedel sign into one
# integer that sorts as (h, k, l, sign). Moving indices into the asymmetric unit can add two of
# them (hexagonal groups), so each field holds |index| up to 2**19.
_BITS = 20
_OFFSET = 1 << (_BITS - 1)
_MASK = (1 << _BITS) - 1


def pack_keys(hkl: npt.NDArray[np.int32], minus: npt.NDArray[np.bool_]) -> npt.NDArray[np.int64]:
    """One key per row of indices and its sign (True for I(-))."""
    h, k, l = (hkl[:, i].astype(np.int64) + _OFFSET for i in range(3))
    return (h << (2 * _BITS + 1)) | (k << (_BITS + 1)) | (l << 1) | minus.astype(np.int64)


def unpack_keys(keys: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.bool_]]:
    """The indices and the sign (True for I(-)) of each key."""
    hkl = np.empty((len(keys), 3), dtype=np.int32)
    hkl[:, 0] = ((keys >> (2 * _BITS + 1)) & _MASK) - _OFFSET
    hkl[:, 1] = ((keys >> (_BITS + 1)) & _MASK) - _OFFSET
    hkl[:, 2] = ((keys >> 1) & _MASK) - _OFFSET
    return hkl, (keys & 1).astype(bool)


def distinct_rows(hkl: npt.NDArray[np.int16]) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.intp]]:
    """The distinct rows of ``hkl`` and, per row, the number of its distinct row. Indices span a
    small box, so a table over the box finds them without sorting; a sort where it would not."""
    if len(hkl) == 0:
        return np.empty((0, 3), dtype=np.int32), np.empty(0, dtype=np.intp)
    # column by column: numpy reduces a strided column far faster than axis 0 of the rows
    columns = [hkl[:, i] for i in range(3)]
    low = [int(c.min()) for c in columns]
    span = [int(c.max()) - lo + 1 for c, lo in zip(columns, low, strict=True)]
    box = span[0] * span[1] * span[2]
    if box > max(4 * len(hkl), 1 << 20):
        keys = pack_keys(hkl.astype(np.int32), np.zeros(len(hkl), dtype=bool))
        found, found_of = np.unique(keys, return_inverse=True)
        return unpack_keys(found)[0], found_of
    cell = columns[0].astype(np.intp)
    cell -= low[0]
    for column, lo, size in zip(columns[1:], low[1:], span[1:], strict=True):
        cell *= size
        cell += column
        cell -= lo
    seen = np.zeros(box, dtype=bool)
    seen[cell] = True
    where = np.flatnonzero(seen)
    number = np.empty(box, dtype=np.intp)
    number[where] = np.arange(len(where))
    distinct = np.empty((len(where), 3), dtype=np.int32)
    distinct[:, 0] = where // (span[1] * span[2]) + low[0]
    distinct[:, 1] = (where // span[2]) % span[1] + low[1]
    distinct[:, 2] = where % span[2] + low[2]
    row_of: npt.NDArray[np.intp] = number[cell]
    return distinct, row_of


def to_asu(gemmi: Any, group: gemmi.SpaceGroup,
            hkl: npt.NDArray[np.int32]) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]:
    """Asymmetric-unit indices of each row and the symmetry number gemmi's ``to_asu`` gives
    (odd: a rotation alone, even: with the Friedel inversion), through gemmi's MTZ code, which
    applies ``to_asu`` to all rows in one call."""
    if len(hkl) == 0:
        return np.empty((0, 3), dtype=np.int32), np.empty(0, dtype=np.int32)
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = group
    mtz.add_dataset("asu")
    mtz.add_column("M/ISYM", "Y")
    mtz.switch_to_original_hkl()  # marks the indices as original, so that they move below
    records = np.zeros((len(hkl), 4), dtype=np.float32)
    records[:, :3] = hkl
    mtz.set_data(records)
    del records
    if not mtz.switch_to_asu_hkl():
        raise RuntimeError("gemmi did not move the indices into the asymmetric unit")
    moved = mtz.array
    isym = moved[:, 3].astype(np.int32)
    if (isym == 0).any():
        raise RuntimeError(f"gemmi found no asymmetric-unit equivalent for "
                           f"{int((isym == 0).sum())} reflections")
    return np.ascontiguousarray(moved[:, :3], dtype=np.int32), isym


def friedel_mates(keys: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Positions of the I(+) and the I(-) of each acentric reflection of sorted ``keys`` that
    holds both. Their keys differ only in the sign bit, so the I(-) comes right after its I(+);
    a centric reflection has no I(-) key and never pairs."""
    plus = np.flatnonzero(((keys[:-1] & 1) == 0) & (keys[1:] == keys[:-1] + 1))
    return plus, plus + 1
