"""Per-crystal scaling of a merge: a compact record of each observation merged, and the scaled
merge made from it ("linear": one least-squares factor per crystal; "gb": a factor and a B per
crystal, iterated against a geometric-mean reference).

Both scalings fit a crystal over its observations of the reflections that the unscaled merge
keeps (within ``d_min`` / ``d_max`` and with a σ(I)), and only a crystal with at least
``min_observations`` (``MIN_OBSERVATIONS``) observations that its fit would use: a factor (and
a B) fitted to a handful of observations matches them exactly, and the merge of such crystals
agrees with itself by construction. A crystal left out takes all its observations out of the
merge, counted as ``too_few_to_scale`` when it had too few to fit, else as ``scale_rejected``.
A ``ScalingWarning`` says when scaling leaves out more than half of the crystals, or when the
merged reflections rest on a median of fewer than two observations. Every sum is taken over the
observations in file order, so the record of a file read piece by piece gives the same result
as the whole file's."""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .cell import median
from .figures import summed
from .keys import unpack_keys
from .merged import Merged

#: The scalings ``merge(..., scale=)`` takes.
SCALES = ("linear", "gb")
#: The most passes of "gb" scaling.
MAX_PASSES = 1000
#: "gb" stops once no G changes by more than this share and no B by more than this times
#: max(1, |B|) Å² in a pass.
TOLERANCE = 1e-6
#: A crystal whose |B| (Å², twice the conventional intensity B) exceeds this after a pass leaves
#: the reference and the merge.
MAX_B = 100.0
#: "gb" takes an observation into the reference and the fits above this I/σ(I).
MIN_I_OVER_SIGMA = 3.0
#: The fewest observations a crystal is fitted to (``merge(..., min_observations=)``): "linear"
#: counts its observations of the reflections merged, "gb" those above ``MIN_I_OVER_SIGMA``
#: whose reflection has a reference.
MIN_OBSERVATIONS = 10
#: The end of the warning on a scaled merge that rests on too little.
NOT_MEANINGFUL = "figures after scaling are not meaningful here"


class ScalingWarning(UserWarning):
    """Scaling went wrong or rests on too little: "gb" did not converge within ``MAX_PASSES``
    passes, more than half of the crystals were left out, or the merged reflections rest on a
    median of fewer than two observations."""


@dataclass(frozen=True, eq=False)
class Observations:
    """The observations a merge took, one 20-byte entry each, in file order: ``index``, the
    position of its unique reflection in ``unique`` (the sorted keys of the merge it was taken
    from), I and σ(I) as read, the file-wide crystal number; and per crystal of the Stream its
    file-wide number and reciprocal vectors a*, b*, c* (Å⁻¹)."""

    unique: npt.NDArray[np.int64]
    index: npt.NDArray[np.int32]
    intensity: npt.NDArray[np.floating[Any]]
    sigma: npt.NDArray[np.floating[Any]]
    crystal: npt.NDArray[np.int64]
    crystals: npt.NDArray[np.int64]
    vectors: npt.NDArray[np.float32]


def joined(parts: Sequence[Observations]) -> Observations:
    """The record of consecutive pieces of a file, in their order."""
    unique = np.unique(np.concatenate([p.unique for p in parts]))
    # each piece's few unique keys are found among all of them, and its observations follow
    index = np.concatenate([np.searchsorted(unique, p.unique).astype(np.int32)[p.index]
                            for p in parts])
    return Observations(unique, index, *(np.concatenate([getattr(p, name) for p in parts])
                                         for name in ("intensity", "sigma", "crystal", "crystals",
                                                      "vectors")))


@dataclass(frozen=True, eq=False)
class Scales:
    """Each crystal's scale, one entry per crystal with observations merged, by file-wide crystal
    number (``crystal``): its observations (``n``), the factor ``g`` (linear: s, the observation
    multiplied by it; gb: G, the observation divided by G·exp(-B·s²)), ``b`` (gb: B in Å², twice
    the conventional intensity B; NaN for linear), ``left_out`` (out of the merge),
    ``too_few`` (left out for fewer than ``min_observations`` observations to fit; its ``g`` and
    ``b`` are those it had then, 1 and 0 for gb, NaN for linear), and for the half-set merge
    ``half_g`` and ``half_left_out`` (linear: against its half-set's own reference; gb: the full
    run's). A crystal that gb leaves out keeps the G and B it had when it was left out.
    ``passes`` is the number of passes (1 for linear) and ``converged`` whether gb converged
    within them; ``min_observations`` the fewest observations a crystal was fitted to."""

    method: str
    crystal: npt.NDArray[np.int64]
    n: npt.NDArray[np.int64]
    g: npt.NDArray[np.float64]
    b: npt.NDArray[np.float64]
    left_out: npt.NDArray[np.bool_]
    half_g: npt.NDArray[np.float64]
    half_left_out: npt.NDArray[np.bool_]
    passes: int
    converged: bool
    too_few: npt.NDArray[np.bool_]
    min_observations: int = MIN_OBSERVATIONS

    def __post_init__(self) -> None:
        for array in (self.crystal, self.n, self.g, self.b, self.left_out, self.half_g,
                      self.half_left_out, self.too_few):
            array.flags.writeable = False

    def summary(self) -> str:
        """One line on the spread: crystals scaled and left out, min/median/max of the factor
        (and of B) over the crystals merged."""
        kept = ~self.left_out
        text = (f"{self.method} scaling of {len(self.crystal):,} crystals"
                f"{'' if self.method == 'linear' else f' in {self.passes} passes'}: "
                f"{int(np.count_nonzero(self.left_out)):,} left out "
                f"({int(self.n[self.left_out].sum()):,} observations"
                + (f"; {int(np.count_nonzero(self.too_few)):,} crystals with fewer than "
                   f"{self.min_observations} to fit" if self.too_few.any() else "") + ")")
        if kept.any():
            name = "s" if self.method == "linear" else "G"
            text += f"; {name} {_spread(self.g[kept])}"
            if self.method == "gb":
                text += f", B {_spread(self.b[kept])} Å^2"
        return text


def _spread(values: npt.NDArray[np.float64]) -> str:
    low, middle, high = float(values.min()), float(median(values)), float(values.max())
    return f"{low:.3g}/{middle:.3g}/{high:.3g} (min/median/max)"


def check_min_observations(value: object) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"min_observations must be a whole number, not {value!r}")
    if value < 1:
        raise ValueError(f"min_observations must be at least 1, not {value!r}")
    return int(value)


def check_scale(scale: object) -> str | None:
    if scale is None:
        return None
    if not isinstance(scale, str) or scale not in SCALES:
        raise ValueError(f"scale must be None, \"linear\" or \"gb\", not {scale!r}")
    return scale


def scaled_merge(merged: Merged, observed: Observations, method: str, *,
                 min_observations: int = MIN_OBSERVATIONS) -> Merged:
    """The merge of ``observed`` (the record of the observations of the unscaled ``merged``)
    with each crystal scaled by ``method``, a crystal fitted only with at least
    ``min_observations`` observations to fit; see the module's description. ValueError when
    every crystal is left out."""
    method = check_scale(method) or "linear"
    least = check_min_observations(min_observations)
    with np.errstate(all="ignore"):  # a fit without a finite value leaves its crystal out
        return _scaled_merge(merged, observed, method, least)


def _scaled_merge(merged: Merged, observed: Observations, method: str, least: int) -> Merged:
    idx = _positions(merged.keys, observed)
    size = len(merged.keys)
    crystals, of = _numbered(observed.crystal)
    m = len(crystals)
    intensity = observed.intensity.astype(np.float64)
    sigma = observed.sigma.astype(np.float64)
    half = (crystals & 1).astype(np.intp)[of]
    kept = merged.kept()
    fit = None if kept.all() else kept[idx]
    b: npt.NDArray[np.float64]
    if method == "linear":
        few = np.bincount(of if fit is None else of[fit], minlength=m) < least
        factor, out, half_factor, half_out = _linear(idx, of, half, intensity, fit, few, size, m)
        b = np.full(m, np.nan)
        passes, converged = 1, True
        scaled = factor[of] * intensity
        half_value = half_factor[of] * intensity
        one_sigma = factor[of] * sigma
        value, weight, half_weight = scaled, None, None
        # merged I is the mean of s·Iⱼ: its numerator's terms have σ s·σⱼ
        term_sigma = one_sigma
    else:
        hkl = unpack_keys(merged.keys)[0]
        s2 = _s_squared(hkl, idx, of, crystals, observed)
        factor, b, out, few, passes, converged = _gb(idx, of, intensity, sigma, s2, fit, size, m,
                                                     least)
        half_out = out
        half_factor = factor
        model = factor[of] * np.exp(-b[of] * s2)
        value, weight = intensity, model
        half_value, half_weight = intensity, model
        scaled = intensity / model
        one_sigma = sigma / model
        # merged I is Σ Iⱼ / Σ cⱼ: its numerator's terms are the observations as read
        term_sigma = sigma
    observations = np.bincount(of, minlength=m).astype(np.int64)
    if m and out.all():
        raise ValueError(f"scaling left out every crystal ({int(np.count_nonzero(few)):,} with "
                         f"fewer than {least} observations to fit, "
                         f"{int(np.count_nonzero(out & ~few)):,} rejected by the fit): nothing to merge")
    every = not out.any()
    take = None if every else ~out[of]

    def taken(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return values if take is None else values[take]

    g = taken(idx)
    n = np.bincount(g, minlength=size)
    total = n if weight is None else summed(g, taken(weight), size)
    mean = summed(g, taken(value), size) / total
    m2 = summed(g, (taken(scaled) - mean[g]) ** 2, size)
    sigma_squares = summed(g, taken(term_sigma) ** 2, size)
    sigma_one = np.full(size, np.nan)
    sigma_one[g] = taken(one_sigma)  # the only observation where n = 1
    on_half = None if not half_out.any() else ~half_out[of]

    def halved(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return values if on_half is None else values[on_half]

    by_half = halved(idx) * 2 + halved(half)
    half_n = np.bincount(by_half, minlength=2 * size).reshape(-1, 2)
    half_sum = summed(by_half, halved(half_value), 2 * size).reshape(-1, 2)
    half_w = None if half_weight is None else summed(by_half, halved(half_weight), 2 * size).reshape(-1, 2)
    counts = dict(merged.counts)
    counts["too_few_to_scale"] = int(observations[few].sum())
    counts["scale_rejected"] = int(observations[out & ~few].sum())
    left = n > 0  # a reflection seen only by crystals left out is no longer merged
    scales = Scales(method, crystals.astype(np.int64), observations, factor, b, out, half_factor,
                    half_out, passes, converged, few, least)
    _warn_meaningless(scales, n[kept & left])
    return Merged(merged.spacegroup, merged.anomalous, merged.keys[left], n[left].astype(np.int64),
                  mean[left], m2[left], np.where(n[left] == 1, sigma_one[left], np.nan),
                  half_n[left].astype(np.int64), half_sum[left], merged.crystal_cells,
                  merged.given_cell, merged.d_min, merged.d_max, counts, merged.crystal_limit,
                  half_weight=None if half_w is None else half_w[left], scales=scales,
                  sigma_squares=sigma_squares[left],
                  weight=None if weight is None else np.asarray(total, dtype=np.float64)[left],
                  sigma_from=merged.sigma_from)


def _warn_meaningless(scales: Scales, n: npt.NDArray[np.intp]) -> None:
    """Warn when a scaled merge rests on too little: more than half of the crystals left out, or
    a median of fewer than two observations per merged reflection (``n``, those kept)."""
    out, crystals = int(np.count_nonzero(scales.left_out)), len(scales.crystal)
    if 2 * out > crystals:
        few = int(np.count_nonzero(scales.too_few))
        warnings.warn(f"{scales.method} scaling left out {out:,} of {crystals:,} crystals ({few:,} "
                      f"with fewer than {scales.min_observations} observations to fit): "
                      f"{NOT_MEANINGFUL}", ScalingWarning, stacklevel=6)
    if len(n):
        middle = float(np.median(n))
        if middle < 2:
            warnings.warn(f"the reflections merged after {scales.method} scaling rest on a median "
                          f"of {middle:g} observations each, so their agreement says little: "
                          f"{NOT_MEANINGFUL}", ScalingWarning, stacklevel=6)


def _positions(keys: npt.NDArray[np.int64], observed: Observations) -> npt.NDArray[np.intp]:
    """The position in ``keys`` of each observation's unique reflection."""
    where = np.searchsorted(keys, observed.unique)
    if len(where) and (where.max() >= len(keys) or (keys[where] != observed.unique).any()):
        raise ValueError("the observations are not those of the merge")
    positions: npt.NDArray[np.intp] = where[observed.index]
    return positions


def _numbered(crystal: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.intp]]:
    """The distinct crystal numbers, sorted, and the position of each observation's among them;
    without a sort where they come in order, as they do from a file."""
    if len(crystal) and bool((crystal[1:] >= crystal[:-1]).all()):
        first = np.empty(len(crystal), dtype=bool)
        first[0] = True
        np.not_equal(crystal[1:], crystal[:-1], out=first[1:])
        of = np.cumsum(first, dtype=np.intp)
        of -= 1
        return crystal[first], of
    crystals, of = np.unique(crystal, return_inverse=True)
    return crystals, of.astype(np.intp, copy=False)


def _linear(idx: npt.NDArray[np.intp], of: npt.NDArray[np.intp], half: npt.NDArray[np.intp],
            intensity: npt.NDArray[np.float64], fit: npt.NDArray[np.bool_] | None,
            few: npt.NDArray[np.bool_], size: int,
            m: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_],
                             npt.NDArray[np.float64], npt.NDArray[np.bool_]]:
    """s = Σ R·I / Σ I² per crystal over its observations that ``fit`` (None: all), R the
    unscaled mean of the full merge of the crystals not ``few`` (too few observations to fit:
    left out, with s NaN); and the same with R each half-set's own mean."""
    if few.any():
        fit = ~few[of] if fit is None else fit & ~few[of]
    if fit is None:
        g, c, values, by_half = idx, of, intensity, idx * 2 + half
    else:
        g, c, values, by_half = idx[fit], of[fit], intensity[fit], idx[fit] * 2 + half[fit]
    squares = summed(c, values * values, m)
    reference = summed(g, values, size) / np.maximum(np.bincount(g, minlength=size), 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        factor = summed(c, reference[g] * values, m) / squares
    half_reference = (summed(by_half, values, 2 * size)
                      / np.maximum(np.bincount(by_half, minlength=2 * size), 1))
    with np.errstate(invalid="ignore", divide="ignore"):
        half_factor = summed(c, half_reference[by_half] * values, m) / squares
    factor[few] = np.nan
    half_factor[few] = np.nan
    return factor, ~(np.isfinite(factor) & (factor > 0)), half_factor, ~(np.isfinite(half_factor) & (half_factor > 0))


def _s_squared(hkl: npt.NDArray[np.int32], idx: npt.NDArray[np.intp], of: npt.NDArray[np.intp],
               crystals: npt.NDArray[np.int64], observed: Observations) -> npt.NDArray[np.float64]:
    """s² = 1/(2d)² of each observation, d from its crystal's reciprocal vectors at its
    asymmetric-unit indices (``hkl`` of the unique reflections, ``idx`` each one's); NaN for a
    crystal whose vectors are missing or not finite."""
    where = np.searchsorted(observed.crystals, crystals)
    found = where < len(observed.crystals)
    found[found] &= observed.crystals[where[found]] == crystals[found]
    vectors = np.full((len(crystals), 3, 3), np.nan)
    vectors[found] = observed.vectors[where[found]]
    # |h a* + k b* + l c*|² through each crystal's metric (a*·a*, ..., 2 b*·c*) and each unique
    # reflection's products (h², ..., k·l): a few gathers per observation
    metric = np.einsum("cik,cjk->cij", vectors, vectors)
    h = hkl.astype(np.float64)
    pairs = [(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]
    s2 = np.zeros(len(idx))
    for i, j in pairs:
        term = metric[:, i, j][of] * (h[:, i] * h[:, j])[idx]
        if i != j:
            term *= 2
        s2 += term
    s2 /= 4
    return s2


class _Segments:
    """Sums per crystal of values in rows that come crystal by crystal, ``n[i]`` rows of crystal
    i: one pass along the rows, where a sum by label would add to each crystal's total in turn."""

    def __init__(self, n: npt.NDArray[np.intp]) -> None:
        self.size = len(n)
        self.have = np.flatnonzero(n)
        self.starts = (np.cumsum(n) - n)[self.have]

    def sums(self, values: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        total = np.zeros(self.size)
        if len(self.have):
            total[self.have] = np.add.reduceat(values, self.starts)
        return total


def _gb(idx: npt.NDArray[np.intp], of: npt.NDArray[np.intp], intensity: npt.NDArray[np.float64],
        sigma: npt.NDArray[np.float64], s2: npt.NDArray[np.float64], fit: npt.NDArray[np.bool_] | None,
        size: int, m: int, least: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64],
                                                npt.NDArray[np.bool_], npt.NDArray[np.bool_], int,
                                                bool]:
    """G and B per crystal, iterated to convergence; which crystals are left out, and which of
    them for fewer than ``least`` observations to fit; the passes taken and whether they
    converged. A crystal once left out is fitted no more and keeps its G and B."""
    finite = np.isfinite(s2)
    # a crystal without a reciprocal basis has no s², so no model: it is left out
    out = np.bincount(of[~finite], minlength=m) > 0
    if fit is not None:
        finite &= fit
    with np.errstate(invalid="ignore", divide="ignore"):
        strong = finite & (intensity > 0) & (intensity >= MIN_I_OVER_SIGMA * sigma)
        above = strong & (intensity > MIN_I_OVER_SIGMA * sigma)
    rows = np.flatnonzero(strong)
    if len(rows) and not bool((of[rows][1:] >= of[rows][:-1]).all()):
        rows = rows[np.argsort(of[rows], kind="stable")]  # each crystal's rows together
    g_all, c_all, x_all = idx[rows], of[rows], s2[rows]
    log_i = np.log(intensity[rows])
    above_rows = above[rows]
    ln_g, b = np.zeros(m), np.zeros(m)
    too_few = np.zeros(m, dtype=bool)
    converged, passes = False, 0
    # Rows and sums that change only when a crystal leaves the reference (the rows of the
    # reference) or a reflection's reference comes or goes (the rows of each crystal's line, and
    # its sums over s² alone), taken again only then.
    taken_out: npt.NDArray[np.bool_] | None = None
    have: npt.NDArray[np.bool_] | None = None
    for passes in range(1, MAX_PASSES + 1):  # noqa: B007 (the passes taken are reported)
        if taken_out is None or bool((out != taken_out).any()):
            taken_out = out.copy()
            ref = ~out[c_all]
            g, c_ref, x_ref, i_ref = ((g_all, c_all, x_all, log_i) if ref.all() else
                                      (g_all[ref], c_all[ref], x_all[ref], log_i[ref]))
            few = np.bincount(g, minlength=size) < 2
        log_c = b[c_ref]
        log_c *= x_ref
        np.subtract(ln_g[c_ref], log_c, out=log_c)
        model = np.exp(log_c)
        np.subtract(i_ref, log_c, out=log_c)
        log_c *= model
        with np.errstate(invalid="ignore", divide="ignore"):
            log_r = summed(g, log_c, size) / summed(g, model, size)
        log_r[few] = np.nan
        finite_r = np.isfinite(log_r)
        if have is None or bool((finite_r != have).any()):
            have = finite_r
            use = above_rows & finite_r[g_all]
            c, x, g_use, i_use = c_all[use], x_all[use], g_all[use], log_i[use]
            n = np.bincount(c, minlength=m)
            line = _Segments(n)
            with np.errstate(invalid="ignore", divide="ignore"):
                mx = line.sums(x) / n
                dx = x - mx[c]
                sxx = line.sums(dx * dx)
        # a crystal whose rows with a reference are too few leaves before its fit: a line through
        # a handful of points matches them whatever they are
        newly_few = ~out & (n < least)
        too_few |= newly_few
        out |= newly_few
        y = i_use - log_r[g_use]
        with np.errstate(invalid="ignore", divide="ignore"):
            my = line.sums(y) / n
            y -= my[c]
            y *= dx
            slope = line.sums(y) / sxx
        inside = ~out
        fitted = inside & (n >= 2) & (sxx > 0)
        new_ln_g = np.where(fitted, my - slope * mx, ln_g)
        new_b = np.where(fitted, -slope, b)
        if inside.any():
            new_ln_g[inside] -= np.log(median(np.exp(new_ln_g[inside])))
            new_b[inside] -= median(new_b[inside])
        newly = inside & (np.abs(new_b) > MAX_B)
        out |= newly
        old_g, new_g = np.exp(ln_g), np.exp(new_ln_g)
        steady = (np.all(np.abs(new_g - old_g) <= TOLERANCE * old_g)
                  and np.all(np.abs(new_b - b) <= TOLERANCE * np.maximum(1.0, np.abs(b))))
        ln_g, b = new_ln_g, new_b
        if steady and not newly.any() and not newly_few.any():
            converged = True
            break
    if not converged:
        warnings.warn(f"gb scaling did not converge in {MAX_PASSES} passes; the last pass's G and "
                      f"B are used", ScalingWarning, stacklevel=6)
    return np.exp(ln_g), b, out, too_few, passes, converged
