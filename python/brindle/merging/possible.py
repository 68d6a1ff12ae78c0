"""Possible reflections per resolution shell: the reciprocal asymmetric unit of a space group
counted a row of the lattice at a time, without listing it."""

from __future__ import annotations

import math
import re
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import gemmi


#: The most work ``count_possible`` takes on, in row ends or lattice points (about 0.1 µs each
#: on one core): each lattice row (constant h and k) through the sphere is checked against every
#: limit and shell edge, or has its points counted one by one when they are fewer; beyond it the
#: count is refused: such a resolution comes from a stray index or a cell far from the crystals'.
MAX_LATTICE_POINTS = 2 * 10**8
#: Row-and-edge cells (and visited points) in one step of ``count_possible``: bounds its memory,
#: and the time between two chances for Python's signal handlers (Ctrl-C) to run.
_STEP_CELLS = 1 << 19
# One comparison of gemmi's asymmetric-unit conditions: "h>=0", "k>h", "l=0", ...
_CONDITION = re.compile(r"([hkl])(>=|>|=)(-?[hkl0])")
# Points whose 1/d² lies this close (relative) to a limit or a shell edge take gemmi's d
_NEAR = 1e-9
# The time of a point counted one by one against that of a row's piece checked against one
# shell edge: rows are counted point by point when that is cheaper (many shells, short rows)
_POINT_COST = 1.0


def count_possible(cell: gemmi.UnitCell, group: gemmi.SpaceGroup, anomalous: bool, d_min: float,
                   d_max: float, edges: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
    """Possible reflections per shell: those of the reciprocal asymmetric unit of ``group`` that
    are not systematically absent, with d (by ``cell``) from ``d_min`` to ``d_max``, in the shells
    whose inner edges ``edges[1:-1]`` are values of 1/d³ (an acentric one twice when anomalous).

    The same reflections as gemmi's ``make_miller_array`` lists, counted a batch of lattice rows
    (constant h and k, l varying) at a time, only where the sphere of radius 1/d_min meets the
    octants of the asymmetric unit, and never held all at once. On a row, 1/d² is a quadratic in
    l, so the points below each limit or shell edge form one run whose ends are the roots; the
    unit's conditions are linear in l, so the row splits at their crossings into pieces wholly
    in or wholly out. Only points on the unit's boundary (where one of its conditions holds with
    equality: a whole row, or the crossing itself) can be fixed by a symmetry operation other
    than the identity: only they are visited and asked of gemmi whether they are absent or
    centric; the others are absent only by the centring, counted here along the row, and
    acentric unless the group holds the inversion, so each is one reflection. A point's d is
    gemmi's where its 1/d² lies within 1e-9 of a limit or an edge, so that it falls on the same
    side as a merged reflection there. Where the edges are more than a step's rows have points,
    those rows' points are counted one by one instead, by the same rules. ValueError when the
    work (rows times edges, or points where fewer) comes to more than ``MAX_LATTICE_POINTS``."""
    shells = len(edges) - 1
    counts = np.zeros(shells, dtype=np.int64)
    frac = np.array(cell.frac.mat.tolist(), dtype=np.float64)
    metric = frac @ frac.T  # 1/d² = h G hᵀ
    q_min, q_max = d_max ** -2.0, d_min ** -2.0
    radius = math.sqrt(q_max * (1 + 1e-6))
    tops = [int(math.floor(radius * length)) + 1 for length in (cell.a, cell.b, cell.c)]
    test = _AsuTest(group)
    bounds = test.bounds(tops)
    (h_low, h_high), (k_low, k_high), (l_low, l_high) = bounds
    rows = (h_high - h_low + 1) * (k_high - k_low + 1)
    estimate = rows * min(len(edges) + 1, l_high - l_low + 1)
    if estimate > MAX_LATTICE_POINTS:
        raise ValueError(f"counting the possible reflections to d = {d_min:.3g} Å means going "
                         f"through about {estimate:.2g} lattice points and row ends, more than "
                         f"{MAX_LATTICE_POINTS:.0e}; give d_min= to cut the merged reflections")
    with np.errstate(all="ignore"):
        counter = _RowCounter(cell, group, anomalous, d_min, d_max, edges, metric, test, (l_low, l_high))
        width = k_high - k_low + 1
        # a step's rows and edges, or its points when rows are shorter than the edges are many
        step = max(1, _STEP_CELLS // ((len(counter.crossings) + 1) * min(len(counter.limits), 2 * tops[2] + 1)))
        for first in range(0, rows, step):
            index = np.arange(first, min(first + step, rows))
            h = (h_low + index // width).astype(np.float64)
            k = (k_low + index % width).astype(np.float64)
            counts += counter.count(h, k)
    return counts


class _RowCounter:
    """The possible reflections of a batch of lattice rows, per shell."""

    def __init__(self, cell: gemmi.UnitCell, group: gemmi.SpaceGroup, anomalous: bool, d_min: float,
                 d_max: float, edges: npt.NDArray[np.float64], metric: npt.NDArray[np.float64],
                 test: _AsuTest, l_range: tuple[int, int]) -> None:
        import gemmi

        self.cell, self.test, self.anomalous = cell, test, anomalous
        self.d_min, self.d_max = d_min, d_max
        self.l_low, self.l_high = float(l_range[0]), float(l_range[1])
        self.ops = group.operations()
        # with the inversion among the operations every reflection is centric; without it, only
        # reflections that one operation turns into their Friedel mate, which lie on the boundary
        self.acentric = not self.ops.is_centrosymmetric()
        self.weight = 2 if anomalous and self.acentric else 1
        self.centering = [np.array(t, dtype=np.float64) for t in self.ops.cen_ops if any(t)]
        self.den = float(gemmi.Op.DEN)
        # the centring leaves the same l along a row after this many steps
        self.period = math.lcm(1, *(gemmi.Op.DEN // math.gcd(int(t[2]), gemmi.Op.DEN)
                                    for t in self.centering))
        self.inner = edges[1:-1]
        self.q_min, self.q_max = d_max ** -2.0, d_min ** -2.0
        self.g00, self.g11, self.g22 = metric[0, 0], metric[1, 1], metric[2, 2]
        self.g01, self.g02, self.g12 = 2 * metric[0, 1], 2 * metric[0, 2], 2 * metric[1, 2]
        # the limits in 1/d², from the low-resolution limit up: a point counts in shell i when
        # it lies below limits[i + 1] and not below limits[i]
        inner_q = np.clip(np.asarray(self.inner, dtype=np.float64) ** (2 / 3), self.q_min, self.q_max)
        self.limits = np.concatenate(([self.q_min], inner_q, [self.q_max]))
        # how far along a row (in l) from a run's end a point can be and still lie near a limit:
        # |1/d² - limit| = g22 |l - root| |l - other root| >= g22 (l - nearer root)²
        self.wide = math.sqrt(_NEAR * self.q_max * (1 + _NEAR) / self.g22) * 1.01
        self.reach = int(self.wide)
        # each condition's two sides, as (h, k, l) coefficients of their difference: the ones
        # with an l term cross every row once, the others hold all along a row or nowhere on it
        sides = {tuple(v) for v in test.differences()}
        self.crossings = np.array([v for v in sides if v[2] != 0], dtype=np.float64).reshape(-1, 3)
        self.along = np.array([v for v in sides if v[2] == 0], dtype=np.float64).reshape(-1, 3)

    def q(self, h: Any, k: Any, l: Any) -> Any:
        """1/d² by the metric."""
        return ((self.g22 * l + (self.g02 * h + self.g12 * k)) * l
                + (self.g00 * h * h + self.g11 * k * k + self.g01 * h * k))

    def centred(self, h: Any, k: Any, l: Any) -> Any:
        """Where the centring leaves the point present."""
        keep = np.ones(np.broadcast(h, k, l).shape, dtype=bool)
        for t in self.centering:
            keep &= (h * t[0] + k * t[1] + l * t[2]) % self.den == 0
        return keep

    def count(self, h: npt.NDArray[np.float64], k: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        """Counts per shell of the rows (``h[i]``, ``k[i]``, l from the bounds' low to high)."""
        counts = np.zeros(len(self.limits) - 1, dtype=np.int64)
        b = self.g02 * h + self.g12 * k
        c = self.g00 * h * h + self.g11 * k * k + self.g01 * h * k
        # rows that reach into the sphere (with the margin the sphere's points are looked in)
        disc = b * b - 4 * self.g22 * (c - self.q_max * (1 + 1e-6))
        meets = disc >= 0
        h, k, b, c, disc = h[meets], k[meets], b[meets], c[meets], disc[meets]
        if not len(h):
            return counts
        boundary = np.zeros(len(h), dtype=bool)
        for v in self.along:
            boundary |= v[0] * h + v[1] * k == 0
        # rows on a boundary plane: every point visited
        root = np.sqrt(disc)
        first = np.maximum(np.ceil((-b - root) / (2 * self.g22)), self.l_low)
        last = np.minimum(np.floor((-b + root) / (2 * self.g22)), self.l_high)
        if boundary.any():
            row, l = _spread(first[boundary], last[boundary])
            counts += self.visit(h[boundary][row], k[boundary][row], l)
        # the other rows, less those the centring leaves empty
        kept = self.kept_residues(h, k)
        general = ~boundary & kept.any(axis=1)
        h, k, b, c, kept = h[general], k[general], b[general], c[general], kept[general]
        first, last = first[general], last[general]
        if not len(h):
            return counts
        # where the conditions cross each row, in order; the crossings at a whole l are visited
        cross = -(h[:, None] * self.crossings[:, 0] + k[:, None] * self.crossings[:, 1]) / self.crossings[:, 2]
        cross.sort(axis=1)
        whole = (cross == np.floor(cross)) & (cross >= self.l_low) & (cross <= self.l_high)
        whole[:, 1:] &= cross[:, 1:] != cross[:, :-1]
        at = np.nonzero(whole)
        if len(at[0]):
            counts += self.visit(h[at[0]], k[at[0]], cross[at])
        # the pieces between crossings: whole l from just past one to just before the next
        far = 2.0 ** 60
        low = np.concatenate((np.full((len(h), 1), -far), np.floor(cross) + 1), axis=1)
        high = np.concatenate((np.ceil(cross) - 1, np.full((len(h), 1), far)), axis=1)
        if cross.shape[1]:
            middle = np.concatenate((cross[:, :1] - 1, (cross[:, 1:] + cross[:, :-1]) / 2,
                                     cross[:, -1:] + 1), axis=1)
        else:
            middle = np.zeros((len(h), 1))
        inside = self.test.inside(h[:, None], k[:, None], middle)
        # the pieces inside the unit, as ranges of l within the sphere
        row, piece = np.nonzero(inside)
        start = np.maximum(low[row, piece], first[row])
        stop = np.minimum(high[row, piece], last[row])
        some = start <= stop
        row, start, stop = row[some], start[some], stop[some]
        if not len(row):
            return counts
        if float((stop - start + 1).sum()) * _POINT_COST < len(row) * len(self.limits):
            # rows shorter than the shell edges are many: cheaper point by point
            spread, l = _spread(start, stop)
            on = row[spread]
            return counts + self.general_points(h[on], k[on], b[on], c[on], kept[on], l)
        # each limit's run of l below it on each row, cut to the pieces
        used, row = np.unique(row, return_inverse=True)
        h, k, b, c, kept = h[used], k[used], b[used], c[used], kept[used]
        ends, disc = self.roots(b, c)
        first, last = self.runs(b, c, ends)
        below = self.present(kept[row], np.maximum(start[:, None], first[row]),
                             np.minimum(stop[:, None], last[row])).sum(axis=0)
        counts += self.weight * np.diff(below)
        # points near a limit: counted above by their own 1/d², now moved to gemmi's shell
        counts += self.near_limits(h, k, ends, disc, first, last)
        return counts

    def roots(self, b: npt.NDArray[np.float64],
              c: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Where 1/d² along each row (rows along the first axis) meets each limit (the last axis
        of two: below, above), the vertex where it does not; and the discriminant."""
        two_a = 2 * self.g22
        disc = b[:, None] * b[:, None] - 2 * two_a * (c[:, None] - self.limits)
        root = np.sqrt(np.maximum(disc, 0.0))
        ends = np.stack(((-b[:, None] - root) / two_a, (-b[:, None] + root) / two_a), axis=-1)
        return ends, disc

    def runs(self, b: npt.NDArray[np.float64], c: npt.NDArray[np.float64],
             ends: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """The first and last l of each row whose 1/d² lies below each limit (first > last when
        none does): from the roots, moved to where the 1/d² computed here crosses the limit."""
        first = np.ceil(ends[..., 0])
        last = np.floor(ends[..., 1])
        bb, cc = b[:, None], c[:, None]

        def below(l: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
            found: npt.NDArray[np.bool_] = ((self.g22 * l + bb) * l + cc) < self.limits
            return found

        # the roots are off by far less than a step: a pass seldom moves an end, and two always
        # settle them
        for _ in range(4):
            outward = below(first - 1), below(last + 1)
            first -= outward[0]
            last += outward[1]
            inward = ~below(first) & (first <= last), ~below(last) & (first <= last)
            first += inward[0]
            last -= inward[1]
            if not (outward[0].any() or outward[1].any() or inward[0].any() or inward[1].any()):
                break
        return first, last

    def kept_residues(self, h: npt.NDArray[np.float64], k: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        """Of each row, which l modulo the centring's period along it it leaves, as 0 or 1."""
        residue = np.arange(self.period, dtype=np.float64)
        kept: npt.NDArray[np.int64] = self.centred(h[:, None], k[:, None], residue).astype(np.int64)
        return kept

    def present(self, kept: npt.NDArray[np.int64], start: npt.NDArray[np.float64],
                stop: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        """How many l from ``start`` to ``stop`` (rows along the first axis) the centring leaves,
        given each row's ``kept_residues``."""
        whole = np.maximum(stop - start + 1, 0).astype(np.int64)
        shape = (len(kept),) + (1,) * (start.ndim - 1)
        if self.period == 1:
            return whole * kept.reshape(shape)
        table = np.concatenate((np.zeros((len(kept), 1), dtype=np.int64), np.cumsum(kept, axis=1)), axis=1)
        per_row = table[:, -1].reshape(shape)
        flat = table.reshape(-1)
        base = (np.arange(len(kept)) * (self.period + 1)).reshape(shape)

        def before(l: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
            """Kept l below ``l``, counted from a whole period's start."""
            found: npt.NDArray[np.int64] = (l // self.period) * per_row + flat[base + l % self.period]
            return found

        begin = start.astype(np.int64)
        return before(begin + whole) - before(begin)

    def near_limits(self, h: npt.NDArray[np.float64], k: npt.NDArray[np.float64], ends: npt.NDArray[np.float64],
                    disc: npt.NDArray[np.float64], first: npt.NDArray[np.float64],
                    last: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        """The change in the counts from giving the points near a limit gemmi's d."""
        counts = np.zeros(len(self.limits) - 1, dtype=np.int64)
        # with the points near a limit less than half a step from an end, only the whole l
        # nearest the end can be one, and |1/d² - limit| >= (distance in l) * (slope - g22 / 2)
        # there, the slope at the end being the root of the discriminant; a row that stays above
        # a limit does so by at least -disc / (4 g22); else every end is looked at
        limit = self.limits[:, None]
        slope = np.sqrt(np.maximum(disc, 0.0))[..., None] - self.g22 / 2
        apart = np.abs(ends - np.round(ends))
        reaches = (disc >= 0)[..., None]
        close = ((self.wide >= 0.5)
                 | (reaches & ((slope <= 0) | (apart * slope <= 2 * _NEAR * limit)))
                 | (~reaches & (-disc[..., None] <= 4.04 * self.g22 * _NEAR * limit)))
        row, which, end = np.nonzero(close)
        offsets = np.arange(-self.reach, self.reach + 2, dtype=np.float64)
        l = np.floor(ends[row, which, end])[:, None] + offsets
        limit = self.limits[which][:, None]
        q = self.q(h[row][:, None], k[row][:, None], l)
        near = np.abs(q - limit) <= _NEAR * limit
        row = np.broadcast_to(row[:, None], near.shape)[near]
        if not len(row):
            return counts
        l = l[near]
        # each point once, though near two limits or found from both ends: one number per
        # point (l is far below 2³¹ in size), unique
        key = np.unique(row.astype(np.int64) * 2**32 + (l.astype(np.int64) + 2**31))
        row, l = key >> 32, ((key & (2**32 - 1)) - 2**31).astype(np.float64)
        h, k = h[row], k[row]
        keep = ((l >= self.l_low) & (l <= self.l_high) & ~self.test.on_boundary(h, k, l)
                & self.test.inside(h, k, l) & self.centred(h, k, l))
        row, h, k, l = row[keep], h[keep], k[keep], l[keep]
        if not len(row):
            return counts
        # as counted from the runs, then as gemmi's d puts them
        within = (first[row] <= l[:, None]) & (l[:, None] <= last[row])
        counts -= self.weight * np.diff(within.astype(np.int64), axis=1).sum(axis=0)
        hkl = np.stack((h, k, l), axis=1).astype(np.int32)
        d = self.cell.calculate_d_array(hkl)
        ok = (d >= self.d_min) & (d <= self.d_max)
        shell = np.searchsorted(self.inner, d[ok] ** -3.0, side="right")
        counts += self.weight * np.bincount(shell, minlength=len(counts)).astype(np.int64)
        return counts

    def general_points(self, h: npt.NDArray[np.float64], k: npt.NDArray[np.float64], b: npt.NDArray[np.float64],
                       c: npt.NDArray[np.float64], kept: npt.NDArray[np.int64],
                       l: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        """Counts of points inside the asymmetric unit and off its boundary, one by one (with
        their row's 1/d² terms and ``kept_residues``): gemmi's d only for those near a limit."""
        counts = np.zeros(len(self.limits) - 1, dtype=np.int64)
        q = (self.g22 * l + b) * l + c
        keep = (q >= self.q_min * (1 - _NEAR)) & (q <= self.q_max * (1 + _NEAR))
        if self.period > 1:
            keep &= kept[np.arange(len(l)), l.astype(np.int64) % self.period].astype(bool)
        h, k, l, q = h[keep], k[keep], l[keep], q[keep]
        # the limits at or below each point (one at least: the low limit, less the band), and
        # whether the point lies within the band around the one below or the one above
        above = np.searchsorted(self.limits, q, side="right")
        lower = self.limits[above - 1]
        upper = self.limits[np.minimum(above, len(self.limits) - 1)]
        near = (q - lower <= _NEAR * lower) | (upper - q <= _NEAR * upper) | (above == 0)
        counts += np.bincount(above[~near] - 1, minlength=len(counts)).astype(np.int64)
        if near.any():
            hkl = np.stack((h[near], k[near], l[near]), axis=1).astype(np.int32)
            d = self.cell.calculate_d_array(hkl)
            ok = (d >= self.d_min) & (d <= self.d_max)
            shell = np.searchsorted(self.inner, d[ok] ** -3.0, side="right")
            counts += np.bincount(shell, minlength=len(counts)).astype(np.int64)
        return self.weight * counts

    def visit(self, h: npt.NDArray[np.float64], k: npt.NDArray[np.float64],
              l: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        """Counts of points on the asymmetric unit's boundary, each asked of gemmi."""
        counts = np.zeros(len(self.limits) - 1, dtype=np.int64)
        for at in range(0, len(l), _STEP_CELLS):
            part = slice(at, at + _STEP_CELLS)
            hh, kk, ll = h[part], k[part], l[part]
            q = self.q(hh, kk, ll)
            keep = ((q >= self.q_min * (1 - _NEAR)) & (q <= self.q_max * (1 + _NEAR))
                    & self.test.inside(hh, kk, ll) & self.centred(hh, kk, ll))
            if not keep.any():
                continue
            hkl = np.stack((hh[keep], kk[keep], ll[keep]), axis=1).astype(np.int32)
            d = self.cell.calculate_d_array(hkl)
            weight = ((d >= self.d_min) & (d <= self.d_max)).astype(np.int64)
            weight[np.asarray(self.ops.systematic_absences(hkl), dtype=bool)] = 0
            if self.anomalous and self.acentric:
                weight *= 1 + ~np.asarray(self.ops.centric_flag_array(hkl), dtype=bool)
            shell = np.searchsorted(self.inner, d ** -3.0, side="right")
            counts += np.bincount(shell, weights=weight, minlength=len(counts)).astype(np.int64)
        return counts


def _spread(first: npt.NDArray[np.float64],
            last: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.float64]]:
    """Every whole number from each ``first`` to its ``last``: (the range's index, the number)."""
    n = np.maximum(last - first + 1, 0).astype(np.intp)
    row = np.repeat(np.arange(len(n)), n)
    return row, first[row] + (np.arange(len(row)) - (np.cumsum(n) - n)[row])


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

    def differences(self) -> list[list[float]]:
        """Each comparison's two sides as the (h, k, l) coefficients of their difference (left
        minus right), with the indices moved to the reference setting."""
        r = np.eye(3) if self.rotation is None else self.rotation
        column = {name: r[:, i] for i, name in enumerate("hkl")}
        column["0"] = np.zeros(3)
        return [(column[left] + (column[right] if negated else -column[right])).tolist()
                for left, right, negated in self.sides]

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
