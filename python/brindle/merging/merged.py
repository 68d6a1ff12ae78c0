"""The result of a merge: sums per unique reflection, the reference cell, and what is read from
them (merged values, figures of merit per shell, output files)."""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .._extras import require
from .cell import (FAR_ANGLE, FAR_LENGTH, CellSymmetryWarning, cell_shift, median, shown_cell,
                   symmetric_cell, unit_cell)
from .figures import ANOMALOUS_FIGURES, FIGURES, Statistics, anomalous_figures, figures_row, shell_figures
from .keys import friedel_mates, unpack_keys
from .output import point_group_name, write_hkl, write_mtz
from .plot import plot_statistics
from .possible import count_possible

if TYPE_CHECKING:
    import gemmi
    import pandas as pd
    from matplotlib.axes import Axes

    from .scaling import Scales

#: Reasons an observation is left out, as ``Merged.left_out`` counts them.
LEFT_OUT = ("intensity_not_finite", "bad_sigma", "systematically_absent", "origin",
            "outside_resolution", "too_few_to_scale", "scale_rejected")
#: What σ(I) of a merged reflection is (``merge(..., sigma=)``): "propagated", the larger of the
#: spread of its observations and the σ propagated from their own σ(I); "spread", the spread
#: alone, as the field's merging programs give it.
SIGMAS = ("propagated", "spread")
#: The most shells ``Merged.statistics`` takes.
MAX_SHELLS = 1000
#: How far (a share of d) the merged reflections may reach past the best resolution limit the
#: crystals give before ``Merged.check_resolution`` warns.
RESOLUTION_MARGIN = 0.1


class ResolutionWarning(UserWarning):
    """The merged reflections reach past the resolution limits the crystals give."""


@dataclass(eq=False)
class Merged:
    """Merged reflections of a Stream in a space group; see the module's description.

    The arrays hold one entry per unique reflection observed, sorted by key: ``keys`` (packed
    asymmetric-unit indices and Friedel sign), ``n`` (observations), ``mean`` and ``m2`` (mean of
    the observations' I and sum of squared deviations from it), ``sigma_one`` (the observation's
    own σ where n = 1), ``half_n`` and ``half_sum`` (count and sum of I of the observations of
    each half-set, shape (k, 2)), ``sigma_squares`` (Σ σⱼ² of the observations).
    ``crystal_cells`` holds the cells the reference cell is the median of, unless
    ``given_cell`` is set. ``counts`` holds the observations left out before merging, by
    reason. ``crystal_limit`` is the best (smallest) resolution limit in Å that a crystal
    merged gives, None if none gives one. ``sigma_from`` is what ``sigma()`` gives (one of
    ``SIGMAS``).

    A scaled merge (``scale=``) holds the scaled values: ``mean`` the merged I, ``m2`` the sum of
    squared deviations of the scaled observations from it, ``half_sum`` the sum of each half's
    observations as scaled, divided by ``half_weight`` (the sum of the model factors of "gb"
    scaling) or, where that is None, by ``half_n``; ``sigma_squares`` the sum of the squared σ
    of the terms of merged I's numerator (linear: (s·σⱼ)²; gb: σⱼ², the observations as read),
    divided, like merged I, by ``weight`` ("gb": Σ cⱼ) or, where that is None, by ``n``;
    ``scales`` the factors of each crystal (None for an unscaled merge).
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
    half_weight: npt.NDArray[np.float64] | None = None
    scales: Scales | None = None
    sigma_squares: npt.NDArray[np.float64] = field(kw_only=True)
    weight: npt.NDArray[np.float64] | None = field(default=None, kw_only=True)
    sigma_from: str = field(default="propagated", kw_only=True)

    def __repr__(self) -> str:
        return (f"<brindle.Merged {self.spacegroup.xhm()!r}{' anomalous' if self.anomalous else ''}: "
                f"{len(self.keys):,} unique reflections from {int(self.n.sum()):,} observations>")

    # The reference cell and what depends on it.

    @property
    def cell(self) -> tuple[float, ...]:
        """The reference cell (a, b, c in ångström, angles in degrees): ``cell=`` if given, as
        given; else ``median_cell`` made to obey the lattice of the space group
        (``symmetric_cell``), so that symmetry-equivalent reflections get the same d."""
        if self.given_cell is not None:
            return self.given_cell
        return symmetric_cell(self.spacegroup, self.median_cell)

    @property
    def median_cell(self) -> tuple[float, ...]:
        """The median of each cell parameter over the crystals that have a cell; ValueError when
        none has one."""
        cells = self.crystal_cells
        have = np.isfinite(cells).all(axis=1)
        if not have.any():
            raise ValueError("no crystal has a unit cell to take the reference cell from; give cell=")
        return tuple(float(v) for v in median(cells[have]))

    def check_cell(self) -> None:
        """Warn (``CellSymmetryWarning``) when the crystals' median cell is far from the lattice
        of the space group: making it symmetric moves a length by more than ``FAR_LENGTH`` of it
        or an angle by more than ``FAR_ANGLE`` degrees. A cell given is checked by ``merge``."""
        if self.given_cell is not None:
            return
        found = self.median_cell
        made = symmetric_cell(self.spacegroup, found)
        lengths, angles = cell_shift(found, made)
        if lengths > FAR_LENGTH or angles > FAR_ANGLE:
            warnings.warn(f"the median cell of the crystals ({shown_cell(found)}) is far from the "
                          f"lattice of {self.spacegroup.xhm()}; the reference cell made from it is "
                          f"{shown_cell(made)}: check the space group and its setting, or give cell=",
                          CellSymmetryWarning, stacklevel=2)

    def _unit_cell(self) -> gemmi.UnitCell:
        import gemmi

        return unit_cell(gemmi, self.cell)

    def _kept(self) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.float64]]:
        """Which unique reflections are kept: within ``d_min`` and ``d_max`` and with a σ(I);
        and the d of each."""
        within, d = self._within()
        return within & ~self._no_sigma(), d

    def kept(self) -> npt.NDArray[np.bool_]:
        """Which unique reflections are merged: within ``d_min`` and ``d_max`` and with a σ(I)."""
        return self._kept()[0]

    def _within(self) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.float64]]:
        """Which unique reflections lie within ``d_min`` and ``d_max``, and the d of each."""
        hkl, _ = unpack_keys(self.keys)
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
        absent; the origin 0 0 0; outside ``d_min`` / ``d_max`` (by the reference cell); of a
        crystal that scaling left out, for too few observations to fit (``too_few_to_scale``) or
        for another reason (``scale_rejected``)."""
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
        """σ(I) of each unique reflection: with ``sigma_from`` "propagated" (the default), the
        larger of the standard error of the mean (the spread of the observations) and the σ
        propagated from the observations' own σ (``propagated_sigma``); with "spread", the
        standard error alone. The one observation's own σ where n = 1."""
        n = self.n
        with np.errstate(invalid="ignore", divide="ignore"):
            spread = np.sqrt(self.m2 / (n - 1)) / np.sqrt(n)
        if self.sigma_from != "spread":
            spread = np.maximum(spread, self.propagated_sigma())
        return np.where(n >= 2, spread, self.sigma_one)

    def propagated_sigma(self) -> npt.NDArray[np.float64]:
        """The σ of each merged I propagated from its observations' own σ(I):
        √(Σ σⱼ²) / n for a mean of n observations (scaled: σⱼ of the scaled observation), and
        √(Σ σⱼ²) / Σ cⱼ for gb's Σ Iⱼ / Σ cⱼ."""
        divisor = self.n if self.weight is None else self.weight
        with np.errstate(invalid="ignore", divide="ignore"):
            propagated: npt.NDArray[np.float64] = np.sqrt(self.sigma_squares) / divisor
        return propagated

    def half_means(self) -> npt.NDArray[np.float64]:
        """The mean I of each half-set's observations of each unique reflection, shape (k, 2);
        NaN where a half has none. Scaled, the half's merged I by the scaled definitions."""
        weight = self.half_n if self.half_weight is None else self.half_weight
        with np.errstate(invalid="ignore", divide="ignore"):
            means: npt.NDArray[np.float64] = np.where(self.half_n > 0, self.half_sum / weight, np.nan)
        return means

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
        hkl, minus = unpack_keys(self.keys)
        return hkl[kept], minus[kept], {"I": self.mean[kept], "sigma": self.sigma()[kept],
                                        "n": self.n[kept], "d": d[kept]}

    def statistics(self, shells: int = 10) -> Statistics:
        """Figures of merit per shell (lowest resolution first) and over all shells, as plain
        numbers; an anomalous merge adds ``ANOMALOUS_FIGURES`` from its Bijvoet pairs. An
        undefined figure (no reflection, no pair, a zero denominator) is NaN. Correlations are
        kept within [-1, 1]. ValueError without merged reflections, for more
        than ``MAX_SHELLS`` shells, or for a d range whose possible reflections are too many to
        count (see ``count_possible``); ``check_resolution`` warns when the reflections reach
        past the crystals' limits, ``check_cell`` when their median cell is far from the group's."""
        if (isinstance(shells, bool) or not isinstance(shells, (int, np.integer))
                or not 1 <= shells <= MAX_SHELLS):
            raise ValueError(f"shells must be a whole number from 1 to {MAX_SHELLS}, not {shells!r}")
        shells = int(shells)
        kept, d = self._kept()
        if not kept.any():
            raise ValueError("no merged reflections to take statistics of")
        self.check_resolution()
        self.check_cell()
        with np.errstate(all="ignore"):  # an undefined figure comes out NaN, without a warning
            d = d[kept]
            sigma = self.sigma()[kept]
            mean, n = self.mean[kept], self.n[kept]
            half_mean = self.half_means()[kept]
            volume = d ** -3.0
            edges = np.linspace(volume.min(), volume.max(), shells + 1)
            shell = np.searchsorted(edges[1:-1], volume, side="right")
            possible = self._possible(float(d.min()), float(d.max()), edges)
            per_shell = shell_figures(shell, shells, n, mean, sigma, half_mean, possible)
            overall = shell_figures(np.zeros(len(d), dtype=np.intp), 1, n, mean, sigma, half_mean,
                                    possible.sum(keepdims=True))
            if self.anomalous:
                plus, minus = friedel_mates(self.keys[kept])  # both mates kept, so both in one shell
                per_shell.update(anomalous_figures(shell[plus], shells, half_mean[plus], half_mean[minus]))
                overall.update(anomalous_figures(np.zeros(len(plus), dtype=np.intp), 1, half_mean[plus],
                                                 half_mean[minus]))
            limits = edges ** (-1.0 / 3.0)  # the edges are volumes of real reflections, above 0
            limits[0], limits[-1] = d.max(), d.min()
            rows = [figures_row(per_shell, i, float(limits[i]), float(limits[i + 1])) for i in range(shells)]
            return {"shells": rows, "overall": figures_row(overall, 0, float(d.max()), float(d.min()))}

    def stats(self, shells: int = 10) -> pd.DataFrame:
        """``statistics`` as a frame: one row per shell (index 1 to ``shells``, lowest resolution
        first) and a last row "overall"; needs ``brindle[pandas]``."""
        require("pandas", "pandas", "Merged.stats")
        import pandas as pd

        table = self.statistics(shells)
        rows = [*table["shells"], table["overall"]]
        index = pd.Index([*range(1, len(table["shells"]) + 1), "overall"], name="shell", dtype=object)
        columns = [*FIGURES, *ANOMALOUS_FIGURES] if self.anomalous else list(FIGURES)
        return pd.DataFrame.from_records(rows, columns=columns, index=index)

    def plot(self, ax: Axes | None = None, shells: int = 10, title: str | None = None) -> Axes:
        """Draw ``statistics(shells)`` per shell against resolution (``plot_statistics``): CC½,
        CC*, CCano when the figures have it, and completeness on the left axis, mean I/σ(I) on a
        twin axis at the right; the title names the space group unless ``title`` is given. Draws
        into ``ax``, or into a new matplotlib Figure (Agg canvas, not registered with pyplot;
        ``ax.figure.savefig(path)`` writes it) when ``ax`` is None; returns the left axes. Needs
        ``brindle[plot]``."""
        require("matplotlib", "plot", "Merged.plot")
        table = self.statistics(shells)
        if title is None:
            overall = table["overall"]
            title = (f"{self.spacegroup.xhm()}{' anomalous' if self.anomalous else ''}: "
                     f"{overall['n_unique']:,} unique reflections from "
                     f"{overall['n_observations']:,} observations")
        return plot_statistics(table["shells"], ax, title)

    def _possible(self, d_min: float, d_max: float, edges: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        """Possible reflections per shell between ``d_min`` and ``d_max`` (an acentric one twice
        when anomalous), counted a lattice row at a time; see ``count_possible``."""
        return count_possible(self._unit_cell(), self.spacegroup, self.anomalous, d_min, d_max, edges)

    def to_mtz(self, path: str | os.PathLike[str]) -> None:
        """Write the merged reflections within the resolution cuts as a merged MTZ file with the
        space group and the reference cell: H K L I SIGI N, or with ``anomalous=True``
        H K L I(+) SIGI(+) N(+) I(-) SIGI(-) N(-) (a centric reflection under I(+), its I(-)
        missing); needs ``brindle[mtz]``."""
        require("gemmi", "mtz", "Merged.to_mtz")
        write_mtz(path, self.spacegroup, self._unit_cell(), self.anomalous, *self._rows())

    def to_hkl(self, path: str | os.PathLike[str]) -> None:
        """Write the merged reflections within the resolution cuts as a CrystFEL reflection list
        (version 2.0) with the point group of the merge (its Laue class unless anomalous)."""
        write_hkl(path, point_group_name(self.spacegroup, self.anomalous), *self._rows())
