"""A slow, plain per-crystal scaling to hold brindle's scaled merges to: one observation at a
time, in float64, from the definitions (README, "Per-crystal scaling"), with gemmi's
per-reflection calls. Supports merges without resolution cuts."""

from __future__ import annotations

import math
import statistics
from dataclasses import dataclass, field

import gemmi

from merge_reference import group_of


@dataclass
class Observation:
    key: tuple[tuple[int, int, int], bool]
    intensity: float
    sigma: float
    crystal: int  # file-wide
    s2: float


@dataclass
class Result:
    g: dict[int, float]
    b: dict[int, float]
    left_out: set[int]
    half_g: dict[int, float]
    half_left_out: set[int]
    passes: int
    converged: bool
    # key -> (I, sigma, n, (half mean 0 or None, half mean 1 or None))
    rows: dict[tuple[tuple[int, int, int], bool], tuple[float, float, int, list[float | None]]] = field(default_factory=dict)
    rejected: int = 0


def observations(stream, symmetry, anomalous=False):
    """The observations a merge takes (finite I, finite σ ≥ 0, not absent, not 0 0 0), with
    each one's asymmetric-unit key and s² = 1/(2d)² from its crystal's reciprocal vectors."""
    group = group_of(symmetry)
    ops = group.operations()
    asu = gemmi.ReciprocalAsu(group)
    cols = stream.columns
    found = []
    for row in range(len(cols["I"])):
        intensity, sigma = float(cols["I"][row]), float(cols["sigma"][row])
        if not (math.isfinite(intensity) and math.isfinite(sigma) and sigma >= 0):
            continue
        hkl = [int(x) for x in cols["hkl"][row]]
        if hkl == [0, 0, 0] or ops.is_systematically_absent(hkl):
            continue
        asu_hkl, isym = asu.to_asu(hkl, ops)
        minus = anomalous and isym % 2 == 0 and not ops.is_reflection_centric(hkl)
        crystal = int(cols["crystal_id"][row])
        q = [sum(asu_hkl[i] * float(cols[name][crystal][axis]) for i, name in
                 enumerate(("astar", "bstar", "cstar"))) for axis in range(3)]
        found.append(Observation((tuple(asu_hkl), minus), intensity, sigma,
                                 crystal + stream.first_crystal, sum(v * v for v in q) / 4))
    # a reflection seen once with σ = 0 is not merged, so it takes no part in scaling
    count = {}
    for o in found:
        count[o.key] = count.get(o.key, 0) + 1
    return [o for o in found if not (count[o.key] == 1 and o.sigma == 0)]


def _means(obs):
    by_key = {}
    for o in obs:
        by_key.setdefault(o.key, []).append(o.intensity)
    return {key: sum(v) / len(v) for key, v in by_key.items()}


def _linear_factors(obs):
    reference = _means(obs)
    factors = {}
    for crystal in sorted({o.crystal for o in obs}):
        mine = [o for o in obs if o.crystal == crystal]
        top = sum(reference[o.key] * o.intensity for o in mine)
        bottom = sum(o.intensity ** 2 for o in mine)
        factors[crystal] = top / bottom if bottom else math.nan
    bad = {c for c, s in factors.items() if not (math.isfinite(s) and s > 0)}
    return factors, bad


def linear(obs):
    g, out = _linear_factors(obs)
    half_g, half_out = {}, set()
    for half in (0, 1):
        factors, bad = _linear_factors([o for o in obs if o.crystal % 2 == half])
        half_g.update(factors)
        half_out |= bad
    result = Result(g, {c: math.nan for c in g}, out, half_g, half_out, 1, True)
    _merge(result, obs, lambda o: result.g[o.crystal], lambda o: result.half_g[o.crystal],
           weighted=False)
    return result


def gb(obs, max_passes=1000):
    crystals = sorted({o.crystal for o in obs})
    G = dict.fromkeys(crystals, 1.0)
    B = dict.fromkeys(crystals, 0.0)
    out = set()
    converged, passes = False, 0
    for passes in range(1, max_passes + 1):
        def model(o):
            return G[o.crystal] * math.exp(-B[o.crystal] * o.s2)

        sums = {}
        for o in obs:
            if o.crystal in out or not (o.intensity > 0 and o.intensity >= 3 * o.sigma):
                continue
            c = model(o)
            entry = sums.setdefault(o.key, [0, 0.0, 0.0])
            entry[0] += 1
            entry[1] += c * math.log(o.intensity / c)
            entry[2] += c
        reference = {key: math.exp(e[1] / e[2]) for key, e in sums.items() if e[0] >= 2}
        new_G, new_B = dict(G), dict(B)
        for crystal in crystals:
            points = [(o.s2, math.log(o.intensity) - math.log(reference[o.key])) for o in obs
                      if o.crystal == crystal and o.intensity > 3 * o.sigma and o.intensity > 0
                      and reference.get(o.key, 0) > 0]
            if len(points) < 2:
                continue
            mx = sum(x for x, _ in points) / len(points)
            my = sum(y for _, y in points) / len(points)
            sxx = sum((x - mx) ** 2 for x, _ in points)
            if sxx == 0:
                continue
            slope = sum((x - mx) * (y - my) for x, y in points) / sxx
            new_G[crystal] = math.exp(my - slope * mx)
            new_B[crystal] = -slope
        inside = [c for c in crystals if c not in out]
        g_median = statistics.median(new_G[c] for c in inside)
        b_median = statistics.median(new_B[c] for c in inside)
        new_G = {c: v / g_median for c, v in new_G.items()}
        new_B = {c: v - b_median for c, v in new_B.items()}
        newly = {c for c in inside if abs(new_B[c]) > 100}
        out |= newly
        steady = all(abs(new_G[c] - G[c]) <= 1e-6 * G[c]
                     and abs(new_B[c] - B[c]) <= 1e-6 * max(1.0, abs(B[c])) for c in crystals)
        G, B = new_G, new_B
        if steady and not newly:
            converged = True
            break
    result = Result(G, B, out, G, out, passes, converged)

    def model(o):
        return G[o.crystal] * math.exp(-B[o.crystal] * o.s2)

    _merge(result, obs, model, model, weighted=True)
    return result


def _merge(result, obs, factor, half_factor, weighted):
    """Merged I, σ(I), n and half-set means: linear multiplies each observation by its factor
    and takes plain means; gb takes Σ I / Σ c."""
    by_key = {}
    for o in obs:
        by_key.setdefault(o.key, []).append(o)
    for key, group in by_key.items():
        mine = [o for o in group if o.crystal not in result.left_out]
        result.rejected += len(group) - len(mine)
        if not mine:
            continue
        if weighted:
            scaled = [o.intensity / factor(o) for o in mine]
            merged = sum(o.intensity for o in mine) / sum(factor(o) for o in mine)
            one = mine[0].sigma / factor(mine[0])
        else:
            scaled = [o.intensity * factor(o) for o in mine]
            merged = sum(scaled) / len(scaled)
            one = mine[0].sigma * factor(mine[0])
        n = len(mine)
        sigma = (math.sqrt(sum((v - merged) ** 2 for v in scaled) / (n - 1)) / math.sqrt(n)
                 if n > 1 else one)
        halves = []
        for half in (0, 1):
            part = [o for o in group if o.crystal % 2 == half and o.crystal not in result.half_left_out]
            if not part:
                halves.append(None)
            elif weighted:
                halves.append(sum(o.intensity for o in part) / sum(half_factor(o) for o in part))
            else:
                halves.append(sum(o.intensity * half_factor(o) for o in part) / len(part))
        result.rows[key] = (merged, sigma, n, halves)
