"""A slow, plain merge of a Stream's reflections, one observation at a time, to hold brindle's
merging to: every figure is computed the obvious way, in float64, with gemmi's per-reflection
calls, so that a disagreement points at the fast code."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import gemmi
import numpy as np

LEFT_OUT = ("intensity_not_finite", "bad_sigma", "systematically_absent", "origin",
            "outside_resolution", "too_few_to_scale", "scale_rejected")
FIGURES = ("d_max", "d_min", "n_observations", "n_unique", "n_possible", "completeness",
           "multiplicity", "i_over_sigma", "cc_half", "cc_star", "r_split")


def group_of(symmetry):
    if isinstance(symmetry, gemmi.SpaceGroup):
        return symmetry
    if isinstance(symmetry, int):
        # gemmi answers number 0 with P 1
        group = gemmi.find_spacegroup_by_number(symmetry) if 1 <= symmetry <= 230 else None
    else:
        group = gemmi.SpaceGroup(symmetry)
    if group is None:
        raise ValueError(f"unknown space group {symmetry!r}")
    return group


@dataclass
class Unique:
    """One merged reflection: its asu indices, whether it is the Friedel mate, its observations
    (I, sigma, half) in stream order."""

    asu: tuple[int, int, int]
    minus: bool
    d: float
    observations: list[tuple[float, float, int]] = field(default_factory=list)
    spread_only: bool = False  # sigma="spread": the spread of the observations alone

    @property
    def hkl(self):
        return tuple(-x for x in self.asu) if self.minus else self.asu

    @property
    def n(self):
        return len(self.observations)

    @property
    def intensity(self):
        return sum(i for i, _, _ in self.observations) / self.n

    @property
    def sigma(self):
        if self.n == 1:
            return self.observations[0][1]
        mean = self.intensity
        variance = sum((i - mean) ** 2 for i, _, _ in self.observations) / (self.n - 1)
        spread = math.sqrt(variance) / math.sqrt(self.n)
        if self.spread_only:
            return spread
        # the σ of a mean of n observations, each with its own σ
        propagated = math.sqrt(sum(s * s for _, s, _ in self.observations)) / self.n
        return max(spread, propagated)

    def half_mean(self, half):
        values = [i for i, _, h in self.observations if h == half]
        return sum(values) / len(values) if values else None


@dataclass
class ReferenceMerge:
    group: gemmi.SpaceGroup
    cell: tuple[float, ...]
    anomalous: bool
    rows: list[Unique]
    left_out: dict[str, int]

    def table(self):
        """Rows as (h, k, l) -> (I, sigma, n, d)."""
        return {row.hkl: (row.intensity, row.sigma, row.n, row.d) for row in self.rows}

    def statistics(self, shells=10):
        d = [row.d for row in self.rows]
        d_max, d_min = max(d), min(d)
        x_lo, x_hi = d_max ** -3, d_min ** -3
        step = (x_hi - x_lo) / shells
        edges = [x_lo + i * step for i in range(1, shells)]

        def shell_of(d_value):
            # an edge belongs to the shell on its high-resolution side
            x = d_value ** -3
            return sum(1 for edge in edges if x >= edge)

        by_shell = [[] for _ in range(shells)]
        for row in self.rows:
            by_shell[shell_of(row.d)].append(row)
        possible_d, weight = self._possible(d_min, d_max)
        # the same rule as shell_of, for a million reflections at a time
        possible_shell = np.searchsorted(np.array(edges), possible_d ** -3.0, side="right")
        possible_by_shell = np.bincount(possible_shell, weights=weight, minlength=shells).astype(int).tolist()
        limits = [d_max] + [edge ** (-1 / 3) for edge in edges] + [d_min]
        result = [figures(rows, possible_by_shell[i], limits[i], limits[i + 1])
                  for i, rows in enumerate(by_shell)]
        return {"shells": result,
                "overall": figures(self.rows, int(weight.sum()), d_max, d_min)}

    def _possible(self, d_min, d_max):
        """d and weight of every reflection that could have been measured between the limits; the
        limits are widened for gemmi and then applied exactly, because gemmi leaves out a
        reflection at exactly d_max."""
        unit = gemmi.UnitCell(*self.cell)
        hkl = gemmi.make_miller_array(unit, self.group, d_min * (1 - 1e-6), d_max * (1 + 1e-6), True)
        d = unit.calculate_d_array(hkl)
        weight = np.ones(len(hkl), dtype=int)
        if self.anomalous:
            centric = np.asarray(self.group.operations().centric_flag_array(hkl), dtype=bool)
            weight[~centric] = 2
        keep = (d >= d_min) & (d <= d_max)
        return d[keep], weight[keep]


def figures(rows, n_possible, d_max, d_min):
    n_unique = len(rows)
    n_obs = sum(row.n for row in rows)
    ratios = [row.intensity / row.sigma for row in rows if row.sigma > 0]
    pairs = [(row.half_mean(0), row.half_mean(1)) for row in rows]
    pairs = [(a, b) for a, b in pairs if a is not None and b is not None]
    cc = pearson(pairs)
    star = math.nan
    if not math.isnan(cc) and cc > -1:
        v = 2 * cc / (1 + cc)
        star = math.sqrt(v) if v >= 0 else math.nan
    r_split = math.nan
    if pairs:
        denominator = 0.5 * sum(a + b for a, b in pairs)
        if denominator != 0:
            r_split = sum(abs(a - b) for a, b in pairs) / denominator / math.sqrt(2)
    return {
        "d_max": d_max, "d_min": d_min, "n_observations": n_obs, "n_unique": n_unique,
        "n_possible": n_possible,
        "completeness": n_unique / n_possible if n_possible else math.nan,
        "multiplicity": n_obs / n_unique if n_unique else math.nan,
        "i_over_sigma": sum(ratios) / len(ratios) if ratios else math.nan,
        "cc_half": cc, "cc_star": star, "r_split": r_split,
    }


def pearson(pairs):
    if len(pairs) < 2:
        return math.nan
    n = len(pairs)
    mean_a = sum(a for a, _ in pairs) / n
    mean_b = sum(b for _, b in pairs) / n
    cov = sum((a - mean_a) * (b - mean_b) for a, b in pairs)
    var_a = sum((a - mean_a) ** 2 for a, _ in pairs)
    var_b = sum((b - mean_b) ** 2 for _, b in pairs)
    if var_a == 0 or var_b == 0:
        return math.nan
    return min(1.0, max(-1.0, cov / math.sqrt(var_a * var_b)))


# What the lattice of each kind of group asks of a cell (a, b, c, alpha, beta, gamma): parameters
# that must be equal (their mean taken) and the angles it fixes.
LATTICE_RULES = {
    "triclinic": ([], {}),
    "monoclinic a": ([], {4: 90.0, 5: 90.0}),
    "monoclinic b": ([], {3: 90.0, 5: 90.0}),
    "monoclinic c": ([], {3: 90.0, 4: 90.0}),
    "orthorhombic": ([], {3: 90.0, 4: 90.0, 5: 90.0}),
    "tetragonal": ([(0, 1)], {3: 90.0, 4: 90.0, 5: 90.0}),
    "hexagonal axes": ([(0, 1)], {3: 90.0, 4: 90.0, 5: 120.0}),
    "rhombohedral axes": ([(0, 1, 2), (3, 4, 5)], {}),
    "cubic": ([(0, 1, 2)], {3: 90.0, 4: 90.0, 5: 90.0}),
}


def lattice_of(group):
    system = group.crystal_system_str()
    if system == "monoclinic":
        return f"monoclinic {group.monoclinic_unique_axis()}"
    if system in ("trigonal", "hexagonal"):
        return "rhombohedral axes" if group.xhm().endswith(":R") else "hexagonal axes"
    return system


def symmetric(group, cell):
    tied, fixed = LATTICE_RULES[lattice_of(group)]
    made = list(cell)
    for together in tied:
        mean = sum(cell[i] for i in together) / len(together)
        for i in together:
            made[i] = mean
    for i, value in fixed.items():
        made[i] = value
    return tuple(made)


def reference_cell(stream, group):
    # the median of float32 values, taken in float64 so that the mean of the two middle ones
    # is exact, then made to obey the group's lattice
    cells = np.asarray(stream.columns["cell"], dtype=np.float64)
    return symmetric(group, tuple(float(v) for v in np.median(cells, axis=0)))


def merge(stream, symmetry, *, anomalous=False, cell=None, d_min=None, d_max=None,
          sigma="propagated"):
    group = group_of(symmetry)
    ops = group.operations()
    asu = gemmi.ReciprocalAsu(group)
    cell = tuple(float(v) for v in cell) if cell is not None else reference_cell(stream, group)
    unit = gemmi.UnitCell(*cell)
    cols = stream.columns
    left_out = dict.fromkeys(LEFT_OUT, 0)
    merged: dict[tuple[tuple[int, int, int], bool], Unique] = {}
    for row in range(len(cols["I"])):
        intensity = float(cols["I"][row])
        if not math.isfinite(intensity):
            left_out["intensity_not_finite"] += 1
            continue
        sigma = float(cols["sigma"][row])
        if not (math.isfinite(sigma) and sigma >= 0):
            left_out["bad_sigma"] += 1
            continue
        hkl = [int(x) for x in cols["hkl"][row]]
        if hkl == [0, 0, 0]:
            left_out["origin"] += 1
            continue
        if ops.is_systematically_absent(hkl):
            left_out["systematically_absent"] += 1
            continue
        asu_hkl, isym = asu.to_asu(hkl, ops)
        minus = anomalous and isym % 2 == 0 and not ops.is_reflection_centric(hkl)
        d = unit.calculate_d(asu_hkl)
        if (d_min is not None and d < d_min) or (d_max is not None and d > d_max):
            left_out["outside_resolution"] += 1
            continue
        half = (int(cols["crystal_id"][row]) + stream.first_crystal) % 2
        key = (tuple(asu_hkl), minus)
        if key not in merged:
            merged[key] = Unique(tuple(asu_hkl), minus, d, spread_only=sigma == "spread")
        merged[key].observations.append((intensity, sigma, half))
    # a reflection seen once with sigma 0 has no sigma to give
    rows = []
    for key in sorted(merged):
        if merged[key].n == 1 and merged[key].observations[0][1] == 0:
            left_out["bad_sigma"] += 1
        else:
            rows.append(merged[key])
    return ReferenceMerge(group, cell, anomalous, rows, left_out)
