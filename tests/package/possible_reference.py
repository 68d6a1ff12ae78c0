"""The possible reflections of a resolution range counted one lattice point at a time, as
brindle counted them before it counted whole runs of a lattice row: the fast count must give
the same numbers for every group, setting, cell and shell edge (check_possible.py runs it over
all of gemmi's settings; test_merge.py over a table of them)."""

from __future__ import annotations

import math
import re
from typing import Any

import gemmi
import numpy as np
import numpy.typing as npt

_MAX_POINTS = 2 * 10**9
_STEP_POINTS = 1 << 19
_CONDITION = re.compile(r"([hkl])(>=|>|=)(-?[hkl0])")


def count_possible(cell, group, anomalous, d_min, d_max, edges):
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
    reflection there. ValueError when the sphere holds more than ``_MAX_POINTS`` points
    to go through."""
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
    if estimate > _MAX_POINTS:
        raise ValueError(f"counting the possible reflections to d = {d_min:.3g} Å means going "
                         f"through about {estimate:.2g} lattice points, more than "
                         f"{_MAX_POINTS:.0e}; give d_min= to cut the merged reflections")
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
