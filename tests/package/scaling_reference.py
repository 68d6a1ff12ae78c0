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
    too_few: set[int] = field(default_factory=set)
    too_few_observations: int = 0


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


def _linear_factors(obs, too_few=frozenset()):
    """s per crystal against the mean of the crystals not ``too_few`` (whose s is NaN)."""
    reference = _means([o for o in obs if o.crystal not in too_few])
    factors = {c: math.nan for c in too_few}
    for crystal in sorted({o.crystal for o in obs} - set(too_few)):
        mine = [o for o in obs if o.crystal == crystal]
        top = sum(reference[o.key] * o.intensity for o in mine)
        bottom = sum(o.intensity ** 2 for o in mine)
        factors[crystal] = top / bottom if bottom else math.nan
    bad = {c for c, s in factors.items() if not (math.isfinite(s) and s > 0)}
    return factors, bad


def linear(obs, min_observations=10):
    # a crystal is fitted only with enough observations; one left out for that is no part of
    # the reference either
    per_crystal = {}
    for o in obs:
        per_crystal[o.crystal] = per_crystal.get(o.crystal, 0) + 1
    too_few = {c for c, k in per_crystal.items() if k < min_observations}
    g, out = _linear_factors(obs, too_few)
    half_g, half_out = {}, set()
    for half in (0, 1):
        factors, bad = _linear_factors([o for o in obs if o.crystal % 2 == half], too_few)
        half_g.update({c: v for c, v in factors.items() if c % 2 == half})
        half_out |= {c for c in bad if c % 2 == half}
    result = Result(g, {c: math.nan for c in g}, out, half_g, half_out, 1, True, too_few=too_few)
    _merge(result, obs, lambda o: result.g[o.crystal], lambda o: result.half_g[o.crystal],
           weighted=False)
    return result


def gb(obs, max_passes=1000, min_observations=10):
    crystals = sorted({o.crystal for o in obs})
    G = dict.fromkeys(crystals, 1.0)
    B = dict.fromkeys(crystals, 0.0)
    out, too_few = set(), set()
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
        newly_few = set()
        for crystal in crystals:
            if crystal in out:  # left out: fitted no more, its G and B kept
                continue
            points = [(o.s2, math.log(o.intensity) - math.log(reference[o.key])) for o in obs
                      if o.crystal == crystal and o.intensity > 3 * o.sigma and o.intensity > 0
                      and reference.get(o.key, 0) > 0]
            if len(points) < min_observations:
                newly_few.add(crystal)
                continue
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
        out |= newly_few
        too_few |= newly_few
        inside = [c for c in crystals if c not in out]
        if inside:
            g_median = statistics.median(new_G[c] for c in inside)
            b_median = statistics.median(new_B[c] for c in inside)
            for c in inside:
                new_G[c] /= g_median
                new_B[c] -= b_median
        newly = {c for c in inside if abs(new_B[c]) > 100}
        out |= newly
        steady = all(abs(new_G[c] - G[c]) <= 1e-6 * G[c]
                     and abs(new_B[c] - B[c]) <= 1e-6 * max(1.0, abs(B[c])) for c in crystals)
        G, B = new_G, new_B
        if steady and not newly and not newly_few:
            converged = True
            break
    result = Result(G, B, out, G, out, passes, converged, too_few=too_few)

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
        result.too_few_observations += sum(o.crystal in result.too_few for o in group)
        result.rejected += sum(o.crystal in result.left_out - result.too_few for o in group)
        if not mine:
            continue
        n = len(mine)
        if weighted:
            scaled = [o.intensity / factor(o) for o in mine]
            merged = sum(o.intensity for o in mine) / sum(factor(o) for o in mine)
            one = mine[0].sigma / factor(mine[0])
            # merged = Σ Iⱼ / Σ cⱼ, so its σ is √(Σ σⱼ²) / Σ cⱼ
            propagated = (math.sqrt(sum(o.sigma ** 2 for o in mine))
                          / sum(factor(o) for o in mine))
        else:
            scaled = [o.intensity * factor(o) for o in mine]
            merged = sum(scaled) / len(scaled)
            one = mine[0].sigma * factor(mine[0])
            # merged = Σ s·Iⱼ / n, so its σ is √(Σ (s·σⱼ)²) / n
            propagated = math.sqrt(sum((o.sigma * factor(o)) ** 2 for o in mine)) / n
        spread = (math.sqrt(sum((v - merged) ** 2 for v in scaled) / (n - 1)) / math.sqrt(n)
                  if n > 1 else one)
        sigma = max(spread, propagated) if n > 1 else one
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
