"""Merged intensities and figures of merit per resolution shell.

``merge(stream, symmetry)`` (also ``Stream.merge``) moves each observation's indices into the
reciprocal asymmetric unit of the space group and keeps, per unique reflection, what the merged
value and the figures of merit need: the number of observations, their mean and sum of squared
deviations, and the count and sum of each half-set. These sums combine exactly, so the
``Merged`` results of ``iter_stream`` pieces join with ``combine`` into the merge of the whole file
without holding every observation.

Which observations count, and the figures:

- an observation is a reflection row whose I is finite and whose σ(I) is finite and not
  negative; rows of systematically absent reflections and of 0 0 0 are left out and counted
  (``Merged.left_out``), and so is a unique reflection whose one observation has σ(I) = 0 (no
  σ(I) to give it; decided on the whole merge, so that ``combine`` gives the same);
- merged I is the mean of the observations, σ(I) their sample standard deviation (n - 1) over
  √n, or the one observation's own σ when n = 1;
- the reference cell is the median of each cell parameter over the crystals that have one (or
  ``cell=``); a unique reflection's d comes from it, and ``d_min`` / ``d_max`` cut by it;
- shells are of equal volume in reciprocal space (edges equally spaced in 1/d³) between the
  largest and smallest d of the merged reflections; a reflection on an edge goes to the shell on
  its high-resolution side;
- the half-sets are the crystals with an even file-wide crystal number and those with an odd one.

With ``anomalous=True`` the Friedel mates of an acentric reflection merge apart: I(+) under the
asymmetric-unit indices, I(-) under their negation. A centric reflection's mates are the same
reflection by symmetry and merge as one.
"""

from __future__ import annotations

import math
import os
import re
import warnings
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TypedDict

import numpy as np
import numpy.typing as npt

from ._extras import require
from .details import CRYSTAL_RESOLUTION
from .mtz import spacegroup_of

if TYPE_CHECKING:
    import gemmi
    import pandas as pd

    from .stream import Stream

#: Figures of one shell (or of all), in the order of ``Merged.stats``'s columns.
FIGURES = ("d_max", "d_min", "n_observations", "n_unique", "n_possible", "completeness",
           "multiplicity", "i_over_sigma", "cc_half", "cc_star", "r_split")

#: Reasons an observation is left out, as ``Merged.left_out`` counts them.
LEFT_OUT = ("intensity_not_finite", "bad_sigma", "systematically_absent", "origin",
            "outside_resolution")
#: The most shells ``Merged.statistics`` takes.
MAX_SHELLS = 1000
#: How far (a share of d) the merged reflections may reach past the best resolution limit the
#: crystals give before ``Merged.check_resolution`` warns.
RESOLUTION_MARGIN = 0.1
#: The resolution a crystal's limit line gives when the indexer found none.
NO_LIMIT = 999.0


class ResolutionWarning(UserWarning):
    """The merged reflections reach past the resolution limits the crystals give."""


class Figures(TypedDict):
    d_max: float
    d_min: float
    n_observations: int
    n_unique: int
    n_possible: int
    completeness: float
    multiplicity: float
    i_over_sigma: float
    cc_half: float
    cc_star: float
    r_split: float


class Statistics(TypedDict):
    shells: list[Figures]
    overall: Figures


# A unique reflection's key packs its asymmetric-unit indices and its Friedel sign into one
# integer that sorts as (h, k, l, sign). Moving indices into the asymmetric unit can add two of
# them (hexagonal groups), so each field holds |index| up to 2**19.
_BITS = 20
_OFFSET = 1 << (_BITS - 1)
_MASK = (1 << _BITS) - 1


def _pack(hkl: npt.NDArray[np.int32], minus: npt.NDArray[np.bool_]) -> npt.NDArray[np.int64]:
    h, k, l = (hkl[:, i].astype(np.int64) + _OFFSET for i in range(3))
    return (h << (2 * _BITS + 1)) | (k << (_BITS + 1)) | (l << 1) | minus.astype(np.int64)


def _unpack(keys: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.bool_]]:
    hkl = np.empty((len(keys), 3), dtype=np.int32)
    hkl[:, 0] = ((keys >> (2 * _BITS + 1)) & _MASK) - _OFFSET
    hkl[:, 1] = ((keys >> (_BITS + 1)) & _MASK) - _OFFSET
    hkl[:, 2] = ((keys >> 1) & _MASK) - _OFFSET
    return hkl, (keys & 1).astype(bool)


@dataclass(eq=False)
class Merged:
    """Merged reflections of a Stream in a space group; see the module's description.

    The arrays hold one entry per unique reflection observed, sorted by key: ``keys`` (packed
    asymmetric-unit indices and Friedel sign), ``n`` (observations), ``mean`` and ``m2`` (mean of
    the observations' I and sum of squared deviations from it), ``sigma_one`` (the observation's
    own σ where n = 1), ``half_n`` and ``half_sum`` (count and sum of I of the observations of
    each half-set, shape (k, 2)). ``crystal_cells`` holds the cells the reference cell is the
    median of, unless ``given_cell`` is set. ``counts`` holds the observations left out before
    merging, by reason. ``crystal_limit`` is the best (smallest) resolution limit in Å that a
    crystal merged gives, None if none gives one.
    """

    spacegroup: gemmi.SpaceGroup
    anomalous: bool
    keys: npt.NDArray[np.int64]
    n: npt.NDArray[np.int64]
    mean: npt.NDArray[np.float64]
    m2: npt.NDArray[np.float64]
    sigma_one: npt.NDArray[np.float64]
    half_n: npt.NDArray[np.int64]
    half_sum: npt.NDArray[np.float64]
    crystal_cells: npt.NDArray[np.float64]
    given_cell: tuple[float, ...] | None = None
    d_min: float | None = None
    d_max: float | None = None
    counts: dict[str, int] = field(default_factory=dict)
    crystal_limit: float | None = None

    def __repr__(self) -> str:
        return (f"<brindle.Merged {self.spacegroup.xhm()!r}{' anomalous' if self.anomalous else ''}: "
                f"{len(self.keys):,} unique reflections from {int(self.n.sum()):,} observations>")

    # The reference cell and what depends on it.

    @property
    def cell(self) -> tuple[float, ...]:
        """The reference cell (a, b, c in ångström, angles in degrees): ``cell=`` if given, else
        the median of each parameter over the crystals that have a cell."""
        if self.given_cell is not None:
            return self.given_cell
        cells = self.crystal_cells
        have = np.isfinite(cells).all(axis=1)
        if not have.any():
            raise ValueError("no crystal has a unit cell to take the reference cell from; give cell=")
        return tuple(float(v) for v in _median(cells[have]))

    def _unit_cell(self) -> gemmi.UnitCell:
        import gemmi

        return _unit_cell(gemmi, self.cell)

    def _kept(self) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.float64]]:
        """Which unique reflections are kept: within ``d_min`` and ``d_max`` and with a σ(I);
        and the d of each."""
        within, d = self._within()
        return within & ~self._no_sigma(), d

    def _within(self) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.float64]]:
        """Which unique reflections lie within ``d_min`` and ``d_max``, and the d of each."""
        hkl, _ = _unpack(self.keys)
        d = self._unit_cell().calculate_d_array(hkl) if len(hkl) else np.empty(0)
        within = np.ones(len(d), dtype=bool)
        if self.d_min is not None:
            within &= d >= self.d_min
        if self.d_max is not None:
            within &= d <= self.d_max
        return within, d

    def _no_sigma(self) -> npt.NDArray[np.bool_]:
        """Unique reflections whose one observation has σ(I) = 0."""
        no_sigma: npt.NDArray[np.bool_] = (self.n == 1) & (self.sigma_one == 0)
        return no_sigma

    def unique_d(self) -> npt.NDArray[np.float64]:
        """d (Å, by the reference cell) of every unique reflection merged, within the cuts or
        not, in the order of ``keys``."""
        return self._within()[1]

    @property
    def n_unique(self) -> int:
        """Unique reflections within ``d_min`` and ``d_max``: the rows of ``to_pandas``."""
        return int(np.count_nonzero(self._kept()[0]))

    @property
    def left_out(self) -> dict[str, int]:
        """Observations not merged, by reason: intensity not finite; σ(I) negative or not finite,
        or 0 on the one observation of a unique reflection (``bad_sigma``); systematically
        absent; the origin 0 0 0; outside ``d_min`` / ``d_max`` (by the reference cell)."""
        out = {reason: self.counts.get(reason, 0) for reason in LEFT_OUT}
        no_sigma = self._no_sigma()
        if self.d_min is not None or self.d_max is not None:
            within, _ = self._within()
            out["outside_resolution"] = int(self.n[~within].sum())
            no_sigma &= within
        out["bad_sigma"] += int(np.count_nonzero(no_sigma))
        return out

    def check_resolution(self) -> None:
        """Warn (``ResolutionWarning``) when the merged reflections within the cuts reach a d
        more than ``RESOLUTION_MARGIN`` below the best resolution limit a crystal gives: shells
        out there count possible reflections that no crystal diffracted to."""
        if self.crystal_limit is None:
            return
        kept, d = self._kept()
        if not kept.any():
            return
        reach = float(d[kept].min())
        if reach < self.crystal_limit * (1 - RESOLUTION_MARGIN):
            warnings.warn(f"the merged reflections reach d = {reach:.3g} Å, past the best "
                          f"resolution limit the crystals give ({self.crystal_limit:.3g} Å); "
                          f"the shells beyond it count possible reflections no crystal "
                          f"diffracted to: give d_min= to leave them out",
                          ResolutionWarning, stacklevel=2)

    def sigma(self) -> npt.NDArray[np.float64]:
        """σ(I) of each unique reflection: the standard error of the mean, or the one
        observation's own σ."""
        n = self.n
        with np.errstate(invalid="ignore", divide="ignore"):
            spread = np.sqrt(self.m2 / (n - 1)) / np.sqrt(n)
        return np.where(n >= 2, spread, self.sigma_one)

    # Results.

    def to_pandas(self) -> pd.DataFrame:
        """One row per unique reflection within the resolution cuts: ``h``, ``k``, ``l``, ``I``,
        ``sigma``, ``n``, ``d``, sorted by asymmetric-unit indices with I(+) before I(-); needs
        ``brindle[pandas]``."""
        require("pandas", "pandas", "Merged.to_pandas")
        import pandas as pd

        hkl, minus, values = self._rows()
        signed = np.where(minus[:, None], -hkl, hkl)
        return pd.DataFrame({"h": signed[:, 0], "k": signed[:, 1], "l": signed[:, 2], **values})

    def _rows(self) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.bool_], dict[str, npt.NDArray[Any]]]:
        kept, d = self._kept()
        hkl, minus = _unpack(self.keys)
        return hkl[kept], minus[kept], {"I": self.mean[kept], "sigma": self.sigma()[kept],
                                        "n": self.n[kept], "d": d[kept]}

    def statistics(self, shells: int = 10) -> Statistics:
        """Figures of merit per shell (lowest resolution first) and over all shells, as plain
        numbers; an undefined figure (no reflection, no pair, a zero denominator) is NaN.
        Correlations are kept within [-1, 1]. ValueError without merged reflections, for more
        than ``MAX_SHELLS`` shells, or for a d range whose possible reflections are too many to
        count (see ``count_possible``); ``check_resolution`` warns when the reflections reach
        past the crystals' limits."""
        if (isinstance(shells, bool) or not isinstance(shells, (int, np.integer))
                or not 1 <= shells <= MAX_SHELLS):
            raise ValueError(f"shells must be a whole number from 1 to {MAX_SHELLS}, not {shells!r}")
        shells = int(shells)
        kept, d = self._kept()
        if not kept.any():
            raise ValueError("no merged reflections to take statistics of")
        self.check_resolution()
        d = d[kept]
        sigma = self.sigma()[kept]
        mean, n = self.mean[kept], self.n[kept]
        half_n, half_sum = self.half_n[kept], self.half_sum[kept]
        volume = d ** -3.0
        edges = np.linspace(volume.min(), volume.max(), shells + 1)
        shell = np.searchsorted(edges[1:-1], volume, side="right")
        possible = self._possible(float(d.min()), float(d.max()), edges)
        per_shell = _figures(shell, shells, n, mean, sigma, half_n, half_sum, possible)
        overall = _figures(np.zeros(len(d), dtype=np.intp), 1, n, mean, sigma, half_n, half_sum,
                           possible.sum(keepdims=True))
        limits = edges ** (-1.0 / 3.0)  # the edges are volumes of real reflections, above 0
        limits[0], limits[-1] = d.max(), d.min()
        rows = [_row(per_shell, i, float(limits[i]), float(limits[i + 1])) for i in range(shells)]
        return {"shells": rows, "overall": _row(overall, 0, float(d.max()), float(d.min()))}

    def stats(self, shells: int = 10) -> pd.DataFrame:
        """``statistics`` as a frame: one row per shell (index 1 to ``shells``, lowest resolution
        first) and a last row "overall"; needs ``brindle[pandas]``."""
        require("pandas", "pandas", "Merged.stats")
        import pandas as pd

        table = self.statistics(shells)
        rows = [*table["shells"], table["overall"]]
        index = pd.Index([*range(1, len(table["shells"]) + 1), "overall"], name="shell", dtype=object)
        return pd.DataFrame.from_records(rows, columns=list(FIGURES), index=index)

    def _possible(self, d_min: float, d_max: float, edges: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        """Possible reflections per shell between ``d_min`` and ``d_max`` (an acentric one twice
        when anomalous), from one pass over the reciprocal lattice; see ``count_possible``."""
        return count_possible(self._unit_cell(), self.spacegroup, self.anomalous, d_min, d_max, edges)

    def to_mtz(self, path: str | os.PathLike[str]) -> None:
        """Write the merged reflections within the resolution cuts as a merged MTZ file with the
        space group and the reference cell: H K L I SIGI N, or with ``anomalous=True``
        H K L I(+) SIGI(+) N(+) I(-) SIGI(-) N(-) (a centric reflection under I(+), its I(-)
        missing); needs ``brindle[mtz]``."""
        require("gemmi", "mtz", "Merged.to_mtz")
        import gemmi

        hkl, minus, values = self._rows()
        mtz = gemmi.Mtz(with_base=True)
        mtz.spacegroup = self.spacegroup
        mtz.cell = self._unit_cell()
        mtz.title = "merged intensities from a stream file"
        mtz.add_dataset("merged")
        labels: tuple[tuple[str, str], ...]
        if not self.anomalous:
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

    def to_hkl(self, path: str | os.PathLike[str]) -> None:
        """Write the merged reflections within the resolution cuts as a CrystFEL reflection list
        (version 2.0) with the point group of the merge (its Laue class unless anomalous)."""
        hkl, minus, values = self._rows()
        signed = np.where(minus[:, None], -hkl, hkl)
        with open(path, "w", encoding="ascii", newline="\n") as out:
            out.write("CrystFEL reflection list version 2.0\n")
            out.write(f"Symmetry: {point_group_name(self.spacegroup, self.anomalous)}\n")
            out.write("   h    k    l          I    phase   sigma(I)   nmeas\n")
            rows = zip(signed.tolist(), values["I"].tolist(), values["sigma"].tolist(),
                       values["n"].tolist(), strict=True)
            out.writelines(f"{h:4d} {k:4d} {l:4d} {i:10.2f}        - {s:10.2f} {n:7d}\n"
                           for (h, k, l), i, s, n in rows)
            out.write("End of reflections\n")


def merge(stream: Stream, symmetry: object, *, anomalous: bool = False,
          cell: Sequence[float] | None = None, d_min: float | None = None,
          d_max: float | None = None) -> Merged:
    """Merge the reflections of ``stream`` in the space group ``symmetry`` (a name or number as
    gemmi reads it, or a ``gemmi.SpaceGroup``); see the module's description. Needs
    ``brindle[mtz]`` (gemmi). ValueError for an unknown group, a bad cell or resolution limit."""
    require("gemmi", "mtz", "merge")
    import gemmi

    group = spacegroup_of(symmetry)
    given = None if cell is None else check_cell(cell)
    d_min, d_max = _checked_limits(d_min, d_max)
    cols = stream.columns
    intensity, sigma = cols["I"], cols["sigma"]
    finite = np.isfinite(intensity)
    counts = {"intensity_not_finite": int(len(intensity) - np.count_nonzero(finite))}
    with np.errstate(invalid="ignore"):
        usable = finite & np.isfinite(sigma) & (sigma >= 0)
    counts["bad_sigma"] = int(np.count_nonzero(finite) - np.count_nonzero(usable))
    rows = np.flatnonzero(usable) if not usable.all() else None

    def take(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return values if rows is None else values[rows]

    # Observations share few distinct indices: each distinct triple goes to the asymmetric unit
    # once, and the observations follow through the inverse.
    raw, raw_of_row = _distinct_rows(take(cols["hkl"]))
    hkl, isym = _to_asu(gemmi, group, raw)
    ops = group.operations()
    origin = ~hkl.any(axis=1)
    absent = ops.systematic_absences(hkl) & ~origin
    raw_count = np.bincount(raw_of_row, minlength=len(raw))
    counts["systematically_absent"] = int(raw_count[absent].sum())
    counts["origin"] = int(raw_count[origin].sum())
    use = ~(absent | origin)
    minus = (isym % 2 == 0) & ~ops.centric_flag_array(hkl) if anomalous else np.zeros(len(hkl), bool)
    keys, key_of_used = np.unique(_pack(hkl[use], minus[use]), return_inverse=True)
    size = len(keys)
    # rows of absent reflections and of 0 0 0 go to one more group, dropped at the end
    key_of_raw = np.full(len(raw), size, dtype=np.intp)
    key_of_raw[use] = key_of_used
    group_of_row = key_of_raw[raw_of_row]
    values = take(intensity).astype(np.float64)
    n = np.bincount(group_of_row, minlength=size + 1)
    mean = _summed(group_of_row, values, size + 1) / np.maximum(n, 1)
    m2 = _summed(group_of_row, (values - mean[group_of_row]) ** 2, size + 1)
    sigma_one = np.full(size + 1, np.nan)
    sigma_one[group_of_row] = take(cols["sigma"])  # the only row of a group where n = 1
    # the half-set of a row: the parity of its file-wide crystal number
    half = (take(cols["crystal_id"]) & 1) ^ (stream.first_crystal & 1)
    by_half = group_of_row * 2 + half
    half_n = np.bincount(by_half, minlength=2 * size + 2).reshape(-1, 2)
    half_sum = _summed(by_half, values, 2 * size + 2).reshape(-1, 2)
    return Merged(group, bool(anomalous), keys, n[:size].astype(np.int64), mean[:size], m2[:size],
                  np.where(n[:size] == 1, sigma_one[:size], np.nan), half_n[:size].astype(np.int64),
                  half_sum[:size], cols["cell"].astype(np.float64), given, d_min, d_max, counts,
                  _crystal_limit(stream))


def _crystal_limit(stream: Stream) -> float | None:
    """The best resolution limit (Å) a crystal of ``stream`` gives: of the crystals with a limit
    line (all, without ``details``), those with a positive, finite value other than 999."""
    limits = np.asarray(stream.columns["resolution"], dtype=np.float64)
    with np.errstate(invalid="ignore"):
        have = np.isfinite(limits) & (limits > 0) & (limits != NO_LIMIT)
    if stream.details is not None:
        have &= (np.asarray(stream.details.crystals["crystal_given"]) & CRYSTAL_RESOLUTION) != 0
    return float(limits[have].min()) if have.any() else None


def combine(parts: Iterable[Merged]) -> Merged:
    """One Merged result from several of the same space group and options (for example of the
    pieces of ``iter_stream``): the same as merging all their observations at once, up to the
    order of floating-point sums. ValueError for none or for parts merged differently."""
    parts = list(parts)
    if not parts:
        raise ValueError("nothing to combine")
    first = parts[0]
    for part in parts[1:]:
        if (part.spacegroup.xhm() != first.spacegroup.xhm() or part.anomalous != first.anomalous
                or part.given_cell != first.given_cell or part.d_min != first.d_min
                or part.d_max != first.d_max):
            raise ValueError("only results merged with the same symmetry, anomalous flag, cell and "
                             "resolution limits combine")
    keys, inverse = np.unique(np.concatenate([p.keys for p in parts]), return_inverse=True)
    size = len(keys)

    def summed(values: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        return _summed(inverse, values, size)

    part_n = np.concatenate([p.n for p in parts])
    part_mean = np.concatenate([p.mean for p in parts])
    n = np.bincount(inverse, weights=part_n, minlength=size).astype(np.int64)
    mean = summed(part_n * part_mean) / n
    # Chan's update: each part's own spread, plus its mean's distance from the joint mean
    m2 = summed(np.concatenate([p.m2 for p in parts]) + part_n * (part_mean - mean[inverse]) ** 2)
    one = np.concatenate([np.where(p.n == 1, p.sigma_one, 0.0) for p in parts])
    half_n = np.stack([summed(np.concatenate([p.half_n[:, i] for p in parts])) for i in (0, 1)],
                      axis=1).astype(np.int64)
    half_sum = np.stack([summed(np.concatenate([p.half_sum[:, i] for p in parts])) for i in (0, 1)],
                        axis=1)
    counts = {reason: sum(p.counts.get(reason, 0) for p in parts) for reason in LEFT_OUT}
    limits = [p.crystal_limit for p in parts if p.crystal_limit is not None]
    return Merged(first.spacegroup, first.anomalous, keys, n, mean, m2,
                  np.where(n == 1, summed(one), np.nan), half_n, half_sum,
                  np.concatenate([p.crystal_cells for p in parts]), first.given_cell,
                  first.d_min, first.d_max, counts, min(limits) if limits else None)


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


def _distinct_rows(hkl: npt.NDArray[np.int16]) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.intp]]:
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
        keys = _pack(hkl.astype(np.int32), np.zeros(len(hkl), dtype=bool))
        found, found_of = np.unique(keys, return_inverse=True)
        return _unpack(found)[0], found_of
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


def _to_asu(gemmi: Any, group: gemmi.SpaceGroup,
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


def _median(values: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The median of each column, as ``np.median`` gives it (which would import ``numpy.ma``,
    a noticeable part of a short command's start)."""
    ordered = np.sort(values, axis=0)
    middle = len(ordered) // 2
    median: npt.NDArray[np.float64] = (ordered[middle] if len(ordered) % 2
                                       else (ordered[middle - 1] + ordered[middle]) / 2)
    return median


def _summed(labels: npt.NDArray[np.intp], weights: npt.NDArray[Any], size: int) -> npt.NDArray[np.float64]:
    """Sum of ``weights`` per label, as float64."""
    return np.bincount(labels, weights=weights, minlength=size).astype(np.float64, copy=False)


def _unit_cell(gemmi: Any, cell: Sequence[float]) -> gemmi.UnitCell:
    check_cell(cell)
    unit_cell = gemmi.UnitCell(*cell)
    if not unit_cell.is_crystal():
        raise ValueError(f"the cell {tuple(cell)} is not a unit cell")
    return unit_cell  # type: ignore[no-any-return]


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


def _checked_limits(d_min: float | None, d_max: float | None) -> tuple[float | None, float | None]:
    for name, value in (("d_min", d_min), ("d_max", d_max)):
        if value is not None and not (isinstance(value, (int, float, np.floating))
                                      and math.isfinite(value) and value > 0):
            raise ValueError(f"{name} must be a positive number of ångström, not {value!r}")
    if d_min is not None and d_max is not None and d_min > d_max:
        raise ValueError(f"d_min ({d_min}) is larger than d_max ({d_max})")
    return (None if d_min is None else float(d_min)), (None if d_max is None else float(d_max))


#: The most lattice points ``count_possible`` goes through (its time is about 10 ns each on one
#: core); beyond it the count is refused: such a resolution comes from a stray index or a cell
#: far from the crystals'.
MAX_LATTICE_POINTS = 2 * 10**9
#: Lattice points looked at in one step of ``count_possible``: bounds its memory, and the time
#: between two chances for Python's signal handlers (Ctrl-C) to run.
_STEP_POINTS = 1 << 19
# One comparison of gemmi's asymmetric-unit conditions: "h>=0", "k>h", "l=0", ...
_CONDITION = re.compile(r"([hkl])(>=|>|=)(-?[hkl0])")


def count_possible(cell: gemmi.UnitCell, group: gemmi.SpaceGroup, anomalous: bool, d_min: float,
                   d_max: float, edges: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
    """Possible reflections per shell: those of the reciprocal asymmetric unit of ``group`` that
    are not systematically absent, with d (by ``cell``) from ``d_min`` to ``d_max``, in the shells
    whose inner edges ``edges[1:-1]`` are values of 1/d³ (an acentric one twice when anomalous).

    The same reflections as gemmi's ``make_miller_array`` lists, counted in one pass over the
    lattice, part of a plane of constant h at a time, only where the sphere of radius 1/d_min
    meets the octants of the asymmetric unit, and never held all at once. Only points on the
    unit's boundary (where one of its conditions holds with equality) can be fixed by a
    symmetry operation other than the identity: only they are asked of gemmi whether they are
    absent or centric; the others are absent only by the centring, which is checked here, and
    acentric unless the group holds the inversion. A point's d is gemmi's where
    it lies within 1e-9 of a limit or an edge, so that it falls on the same side as a merged
    reflection there. ValueError when the sphere holds more than ``MAX_LATTICE_POINTS`` points
    to go through."""
    import gemmi

    shells = len(edges) - 1
    counts = np.zeros(shells, dtype=np.int64)
    frac = np.array(cell.frac.mat.tolist(), dtype=np.float64)
    metric = frac @ frac.T  # 1/d² = h G hᵀ
    q_min, q_max = d_max ** -2.0, d_min ** -2.0
    radius = math.sqrt(q_max * (1 + 1e-6))
    tops = [int(math.floor(radius * length)) + 1 for length in (cell.a, cell.b, cell.c)]
    test = _AsuTest(group)
    bounds = test.bounds(tops)
    share = math.prod((hi - lo + 1) / (2 * top + 1) for (lo, hi), top in zip(bounds, tops, strict=True))
    estimate = 4 / 3 * math.pi * radius ** 3 * cell.volume * share
    if estimate > MAX_LATTICE_POINTS:
        raise ValueError(f"counting the possible reflections to d = {d_min:.3g} Å means going "
                         f"through about {estimate:.2g} lattice points, more than "
                         f"{MAX_LATTICE_POINTS:.0e}; give d_min= to cut the merged reflections")
    ops = group.operations()
    # with the inversion among the operations every reflection is centric; without it, only
    # reflections that one operation turns into their Friedel mate, which lie on the boundary
    everything_centric = ops.is_centrosymmetric()
    centering = [np.array(t, dtype=np.float64) for t in ops.cen_ops if any(t)]
    den = float(gemmi.Op.DEN)
    inner = edges[1:-1]
    near = 1e-9
    (h_low, h_high), (k_low, k_high), (l_low, l_high) = bounds
    k_step = max(1, _STEP_POINTS // (l_high - l_low + 1))
    g00, g11, g22 = metric[0, 0], metric[1, 1], metric[2, 2]
    g01, g02, g12 = 2 * metric[0, 1], 2 * metric[0, 2], 2 * metric[1, 2]
    for h in range(h_low, h_high + 1):
        for k_start in range(k_low, k_high + 1, k_step):
            k_all = np.arange(k_start, min(k_start + k_step, k_high + 1), dtype=np.float64)
            # the l of each column (h, k) within the sphere: 1/d² = g22 l² + b l + c
            b_all = g02 * h + g12 * k_all
            c_all = g00 * h * h + g11 * k_all * k_all + g01 * h * k_all
            disc = b_all * b_all - 4 * g22 * (c_all - q_max * (1 + 1e-6))
            root = np.sqrt(np.maximum(disc, 0.0))
            first = np.maximum(np.ceil((-b_all - root) / (2 * g22)), l_low)
            last = np.minimum(np.floor((-b_all + root) / (2 * g22)), l_high)
            n = np.where(disc >= 0, np.maximum(last - first + 1, 0), 0).astype(np.intp)
            total = int(n.sum())
            if not total:
                continue
            column = np.repeat(np.arange(len(k_all)), n)
            l = first[column] + (np.arange(total) - (np.cumsum(n) - n)[column])
            keep = test.inside(h, k_all[column], l)
            for t in centering:
                keep &= (h * t[0] + k_all[column] * t[1] + l * t[2]) % den == 0
            column, l = column[keep], l[keep]
            k = k_all[column]
            q = (g22 * l + b_all[column]) * l + c_all[column]
            keep = (q >= q_min * (1 - near)) & (q <= q_max * (1 + near))
            k, l, q = k[keep], l[keep], q[keep]
            x = q ** 1.5  # 1/d³
            low = np.searchsorted(inner, x * (1 - near), side="right")
            shell = np.searchsorted(inner, x * (1 + near), side="right")
            unsure = ((low != shell) | (q <= q_min * (1 + near)) | (q >= q_max * (1 - near)))
            special = test.on_boundary(h, k, l)
            weight = np.ones(len(l), dtype=np.int64)
            ask = np.flatnonzero(unsure | special | (anomalous and not everything_centric))
            if len(ask):
                hkl = np.empty((len(ask), 3), dtype=np.int32)
                hkl[:, 0], hkl[:, 1], hkl[:, 2] = h, k[ask], l[ask]
                d = cell.calculate_d_array(hkl)
                weight[ask] = ((d >= d_min) & (d <= d_max)).astype(np.int64)
                shell[ask] = np.searchsorted(inner, d ** -3.0, side="right")
                on = special[ask]
                absent = np.zeros(len(ask), dtype=bool)
                absent[on] = np.asarray(ops.systematic_absences(hkl[on]), dtype=bool)
                weight[ask[absent]] = 0
                if anomalous and not everything_centric:
                    acentric = np.ones(len(ask), dtype=bool)
                    acentric[on] = ~np.asarray(ops.centric_flag_array(hkl[on]), dtype=bool)
                    weight[ask] *= 1 + acentric
            counts += np.bincount(shell, weights=weight, minlength=shells).astype(np.int64)
    return counts


class _AsuTest:
    """gemmi's reciprocal asymmetric unit of a group as numpy conditions: its conditions (for the
    group's reference setting, comparisons of indices with 0 and with each other) on the indices
    moved to that setting, scaled by gemmi.Op.DEN, which the comparisons do not mind."""

    def __init__(self, group: gemmi.SpaceGroup) -> None:
        import gemmi

        text = gemmi.ReciprocalAsu(group).condition_str()
        self.sides = [(m[1], m[3].lstrip("-"), m[3].startswith("-")) for m in _CONDITION.finditer(text)]
        expression = _CONDITION.sub(lambda m: f"({m[1]} {'==' if m[2] == '=' else m[2]} {m[3]})", text)
        expression = expression.replace(" and ", " & ").replace(" or ", " | ")
        if not re.fullmatch(r"[hkl0<>=&|() -]*", expression):
            raise RuntimeError(f"gemmi's asymmetric unit of {group.xhm()} has conditions of a form "
                               f"not known here: {text}")
        self.code = compile(expression, "<asymmetric unit>", "eval")
        rotation = np.array(group.basisop.as_hkl().rot, dtype=np.float64)
        self.rotation = None if group.is_reference_setting() else rotation

    def _moved(self, h: Any, k: Any, l: Any) -> dict[str, Any]:
        if self.rotation is None:
            return {"h": h, "k": k, "l": l}
        r = self.rotation  # row vector (h k l) times the matrix
        return {name: h * r[0, i] + k * r[1, i] + l * r[2, i] for i, name in enumerate("hkl")}

    def inside(self, h: Any, k: npt.NDArray[np.float64], l: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
        found = eval(self.code, {"__builtins__": {}}, self._moved(h, k, l))  # noqa: S307 (checked above)
        return np.broadcast_to(np.asarray(found, dtype=bool), l.shape).copy()

    def on_boundary(self, h: Any, k: npt.NDArray[np.float64], l: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
        """Where one of the comparisons holds with equality."""
        values = self._moved(h, k, l)
        values["0"] = 0
        out = np.zeros(l.shape, dtype=bool)
        for left, right, negated in self.sides:
            out |= values[left] == (-values[right] if negated else values[right])
        return out

    def bounds(self, tops: list[int]) -> list[tuple[int, int]]:
        """The range of each index to go through: from -top to top, or only its sign's half
        where the asymmetric unit keeps that index's sign. The unit is a cone bounded by planes
        through the origin with small whole-number normals, so its points near the origin show
        the signs."""
        near = np.stack(np.meshgrid(*[np.arange(-6.0, 7.0)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)
        kept = near[self.inside(near[:, 0], near[:, 1], near[:, 2])]
        bounds = []
        for axis, top in enumerate(tops):
            low = 0 if kept[:, axis].min() >= 0 else -top
            high = 0 if kept[:, axis].max() <= 0 else top
            bounds.append((low, high))
        return bounds


def _figures(shell: npt.NDArray[np.intp], shells: int, n: npt.NDArray[np.int64],
             mean: npt.NDArray[np.float64], sigma: npt.NDArray[np.float64],
             half_n: npt.NDArray[np.int64], half_sum: npt.NDArray[np.float64],
             possible: npt.NDArray[np.int64]) -> dict[str, npt.NDArray[np.float64]]:
    """Each figure per group of ``shell`` labels, as float arrays of length ``shells``."""

    def total(labels: npt.NDArray[np.intp], weights: npt.NDArray[Any] | None = None) -> npt.NDArray[np.float64]:
        if weights is None:
            return np.bincount(labels, minlength=shells).astype(np.float64)
        return _summed(labels, weights, shells)

    n_unique = total(shell)
    n_obs = total(shell, n)
    n_possible = possible.astype(np.float64)
    positive = sigma > 0
    ratio_sum = total(shell[positive], mean[positive] / sigma[positive])
    ratio_count = total(shell[positive])
    both = (half_n > 0).all(axis=1)
    group = shell[both]
    first, second = (half_sum[both, i] / half_n[both, i] for i in (0, 1))
    pairs = total(group)
    with np.errstate(invalid="ignore", divide="ignore"):
        # centred sums, each half's mean per shell taken first, keep the correlation accurate;
        # rounding can still carry it a hair past ±1
        dx = first - (total(group, first) / pairs)[group]
        dy = second - (total(group, second) / pairs)[group]
        cc = np.clip(total(group, dx * dy) / np.sqrt(total(group, dx * dx) * total(group, dy * dy)),
                     -1.0, 1.0)
        cc[pairs < 2] = np.nan
        # CC* is defined where CC1/2 is not negative
        cc_star = np.where(cc >= 0, np.sqrt(np.maximum(2 * cc / (1 + cc), 0)), np.nan)
        r_split = total(group, np.abs(first - second)) / (0.5 * total(group, first + second)) / math.sqrt(2)
        r_split[pairs == 0] = np.nan
        return {"n_observations": n_obs, "n_unique": n_unique, "n_possible": n_possible,
                "completeness": n_unique / n_possible, "multiplicity": n_obs / n_unique,
                "i_over_sigma": ratio_sum / ratio_count, "cc_half": cc, "cc_star": cc_star,
                "r_split": r_split}


def _row(figures: dict[str, npt.NDArray[np.float64]], i: int, d_max: float, d_min: float) -> Figures:
    def number(name: str) -> float:
        value = float(figures[name][i])
        return value if math.isfinite(value) else math.nan  # a zero denominator: undefined

    return {"d_max": d_max, "d_min": d_min, "n_observations": int(figures["n_observations"][i]),
            "n_unique": int(figures["n_unique"][i]), "n_possible": int(figures["n_possible"][i]),
            "completeness": number("completeness"), "multiplicity": number("multiplicity"),
            "i_over_sigma": number("i_over_sigma"), "cc_half": number("cc_half"),
            "cc_star": number("cc_star"), "r_split": number("r_split")}
