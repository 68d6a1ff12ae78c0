"""Merged reflections written out: a merged MTZ file, a CrystFEL reflection list."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .._extras import require

if TYPE_CHECKING:
    import gemmi


def write_mtz(path: str | os.PathLike[str], group: gemmi.SpaceGroup, cell: gemmi.UnitCell,
              anomalous: bool, hkl: npt.NDArray[np.int32], minus: npt.NDArray[np.bool_],
              values: dict[str, npt.NDArray[Any]]) -> None:
    """Write merged reflections (asymmetric-unit ``hkl``, ``minus`` for an I(-), ``values`` "I",
    "sigma" and "n", sorted by key) as a merged MTZ file: H K L I SIGI N, or when ``anomalous``
    H K L I(+) SIGI(+) N(+) I(-) SIGI(-) N(-) (a centric reflection under I(+), its I(-)
    missing); needs ``brindle[mtz]``."""
    require("gemmi", "mtz", "Merged.to_mtz")
    import gemmi

    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = group
    mtz.cell = cell
    mtz.title = "merged intensities from a stream file"
    mtz.add_dataset("merged")
    labels: tuple[tuple[str, str], ...]
    if not anomalous:
        labels = (("I", "J"), ("SIGI", "Q"), ("N", "I"))
        records = np.empty((len(hkl), 6), dtype=np.float32)
        records[:, :3] = hkl
        records[:, 3], records[:, 4], records[:, 5] = values["I"], values["sigma"], values["n"]
    else:
        labels = (("I(+)", "K"), ("SIGI(+)", "M"), ("N(+)", "I"),
                  ("I(-)", "K"), ("SIGI(-)", "M"), ("N(-)", "I"))
        # rows are sorted by key, so a reflection's I(-) directly follows its I(+)
        new = np.ones(len(hkl), dtype=bool)
        new[1:] = (hkl[1:] != hkl[:-1]).any(axis=1)
        row = np.cumsum(new) - 1
        records = np.full((int(new.sum()), 9), np.nan, dtype=np.float32)
        records[row, :3] = hkl
        for offset, sign in ((3, ~minus), (6, minus)):
            records[row[sign], offset] = values["I"][sign]
            records[row[sign], offset + 1] = values["sigma"][sign]
            records[row[sign], offset + 2] = values["n"][sign]
    for label, kind in labels:
        mtz.add_column(label, kind)
    mtz.set_data(records)
    mtz.update_reso()
    mtz.write_to_file(os.fspath(path))


def write_hkl(path: str | os.PathLike[str], point_group: str, hkl: npt.NDArray[np.int32],
              minus: npt.NDArray[np.bool_], values: dict[str, npt.NDArray[Any]]) -> None:
    """Write merged reflections (as for ``write_mtz``) as a CrystFEL reflection list (version
    2.0) of the point group named ``point_group``."""
    signed = np.where(minus[:, None], -hkl, hkl)
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write("CrystFEL reflection list version 2.0\n")
        out.write(f"Symmetry: {point_group}\n")
        out.write("   h    k    l          I    phase   sigma(I)   nmeas\n")
        rows = zip(signed.tolist(), values["I"].tolist(), values["sigma"].tolist(),
                   values["n"].tolist(), strict=True)
        out.writelines(f"{h:4d} {k:4d} {l:4d} {i:10.2f}        - {s:10.2f} {n:7d}\n"
                       for (h, k, l), i, s, n in rows)
        out.write("End of reflections\n")


def point_group_name(group: gemmi.SpaceGroup, anomalous: bool) -> str:
    """The point group a merge in ``group`` has, as CrystFEL's tools name it: the Laue class
    unless anomalous; trigonal groups say their axes ("_H", "_R") and, in hexagonal axes, where
    their two-fold axes lie ("321", "312"); a monoclinic group says a unique axis other than b."""
    name = group.point_group_hm() if anomalous else group.laue_str()
    system = group.crystal_system_str()
    parts = group.hm.split()
    if system == "trigonal":
        if group.ext == "R" or (group.hm.startswith("R") and group.ext != "H"):
            return name + "_R"
        if len(parts) == 4 and name not in ("3", "-3"):
            # "P 3 1 2" has its two-fold axes (or mirrors) along a+2b: "312", "31m", "-31m"
            second = parts[2] == "1"
            name = {"32": "312" if second else "321", "3m": "31m" if second else "3m1",
                    "-3m": "-31m" if second else "-3m1"}[name]
        elif name in ("32", "3m", "-3m"):
            name = {"32": "321", "3m": "3m1", "-3m": "-3m1"}[name]
        return name + "_H"
    if system == "monoclinic" and len(parts) == 4:
        axis = "abc"[[p != "1" for p in parts[1:]].index(True)]
        if axis != "b":
            return f"{name}_ua{axis}"
    return name
