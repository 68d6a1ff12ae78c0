"""Merging a Stream: each observation's indices moved into the asymmetric unit, and the sums per
unique reflection that the merged values and figures need; sums of pieces combine exactly."""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .._extras import require
from ..details import CRYSTAL_RESOLUTION
from ..mtz import spacegroup_of
from .cell import check_cell, warn_unfitting
from .figures import summed
from .keys import distinct_rows, pack_keys, to_asu
from .merged import LEFT_OUT, SIGMAS, Merged
from .scaling import MIN_OBSERVATIONS, Observations, check_min_observations, check_scale, scaled_merge

if TYPE_CHECKING:
    from ..stream import Stream
    from .ambiguity import Ambiguity

#: The resolution a crystal's limit line gives when the indexer found none.
NO_LIMIT = 999.0


def merge(stream: Stream, symmetry: object, *, anomalous: bool = False,
          cell: Sequence[float] | None = None, d_min: float | None = None,
          d_max: float | None = None, scale: str | None = None, sigma: str = "propagated",
          min_observations: int = MIN_OBSERVATIONS, ambiguity: Ambiguity | None = None) -> Merged:
    """Merge the reflections of ``stream`` in the space group ``symmetry`` (a name or number as
    gemmi reads it, or a ``gemmi.SpaceGroup``); see the module's description. ``scale``
    ("linear" or "gb") scales each crystal first (see ``brindle.merging.scaling``), fitting only
    the crystals with at least ``min_observations`` observations to fit. ``sigma`` is what a
    merged σ(I) is (``SIGMAS``; see ``Merged.sigma``). ``ambiguity`` (a ``resolve_ambiguity``
    result) merges ``ambiguity.apply(stream)``. Needs ``brindle[mtz]`` (gemmi).
    ValueError for an unknown group, a bad cell, resolution limit, scaling or σ(I), and when
    scaling leaves out every crystal; TypeError for a ``min_observations`` that is no whole
    number."""
    if ambiguity is not None:
        from .ambiguity import Ambiguity

        if not isinstance(ambiguity, Ambiguity):
            raise TypeError(f"ambiguity must be what resolve_ambiguity gives, not "
                            f"{type(ambiguity).__name__}")
        stream = ambiguity.apply(stream)
    method = check_scale(scale)
    least = check_min_observations(min_observations)
    merged, observed = merge_observed(stream, symmetry, anomalous=anomalous, cell=cell,
                                      d_min=d_min, d_max=d_max, observations=method is not None,
                                      sigma_from=sigma)
    if method is None or observed is None:
        return merged
    return scaled_merge(merged, observed, method, min_observations=least)


def merge_observed(stream: Stream, symmetry: object, *, anomalous: bool = False,
                   cell: Sequence[float] | None = None, d_min: float | None = None,
                   d_max: float | None = None,
                   observations: bool = True,
                   sigma_from: str = "propagated") -> tuple[Merged, Observations | None]:
    """The unscaled ``merge`` and, with ``observations``, the record of the observations it
    took, which ``scaling.scaled_merge`` scales (also after joining the records of pieces)."""
    sigma_from = check_sigma(sigma_from)
    require("gemmi", "mtz", "merge")
    import gemmi

    group = spacegroup_of(symmetry)
    given = None if cell is None else check_cell(cell)
    warn_unfitting(group, given)
    d_min, d_max = checked_limits(d_min, d_max)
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
    raw, raw_of_row = distinct_rows(take(cols["hkl"]))
    hkl, isym = to_asu(gemmi, group, raw)
    ops = group.operations()
    origin = ~hkl.any(axis=1)
    absent = ops.systematic_absences(hkl) & ~origin
    raw_count = np.bincount(raw_of_row, minlength=len(raw))
    counts["systematically_absent"] = int(raw_count[absent].sum())
    counts["origin"] = int(raw_count[origin].sum())
    use = ~(absent | origin)
    minus = (isym % 2 == 0) & ~ops.centric_flag_array(hkl) if anomalous else np.zeros(len(hkl), bool)
    keys, key_of_used = np.unique(pack_keys(hkl[use], minus[use]), return_inverse=True)
    size = len(keys)
    # rows of absent reflections and of 0 0 0 go to one more group, dropped at the end
    key_of_raw = np.full(len(raw), size, dtype=np.intp)
    key_of_raw[use] = key_of_used
    group_of_row = key_of_raw[raw_of_row]
    values = take(intensity).astype(np.float64)
    n = np.bincount(group_of_row, minlength=size + 1)
    mean = summed(group_of_row, values, size + 1) / np.maximum(n, 1)
    m2 = summed(group_of_row, (values - mean[group_of_row]) ** 2, size + 1)
    squares = take(sigma).astype(np.float64)
    squares *= squares
    sigma_squares = summed(group_of_row, squares, size + 1)
    # the one observation's σ where n = 1: of float32 values (as read) the square root of the
    # square, which is exact in float64; else taken from the row
    if sigma.dtype == np.float32:
        sigma_one = np.sqrt(sigma_squares)
    else:
        sigma_one = np.full(size + 1, np.nan)
        sigma_one[group_of_row] = take(sigma)
    # the half-set of a row: the parity of its file-wide crystal number
    half = (take(cols["crystal_id"]) & 1) ^ (stream.first_crystal & 1)
    by_half = group_of_row * 2 + half
    half_n = np.bincount(by_half, minlength=2 * size + 2).reshape(-1, 2)
    half_sum = summed(by_half, values, 2 * size + 2).reshape(-1, 2)
    merged = Merged(group, bool(anomalous), keys, n[:size].astype(np.int64), mean[:size], m2[:size],
                    np.where(n[:size] == 1, sigma_one[:size], np.nan), half_n[:size].astype(np.int64),
                    half_sum[:size], cols["cell"].astype(np.float64), given, d_min, d_max, counts,
                    crystal_limit(stream), sigma_squares=sigma_squares[:size], sigma_from=sigma_from)
    if not observations:
        return merged, None
    taken = group_of_row < size
    every = bool(taken.all())

    def kept(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return take(values) if every else take(values)[taken]

    crystals = np.arange(stream.first_crystal, stream.first_crystal + len(cols["cell"]), dtype=np.int64)
    vectors = np.stack([cols["astar"], cols["bstar"], cols["cstar"]], axis=1).astype(np.float32)
    index = (group_of_row if every else group_of_row[taken]).astype(np.int32)
    crystal = kept(cols["crystal_id"]).astype(np.int64)
    crystal += stream.first_crystal
    return merged, Observations(keys, index, kept(intensity), kept(cols["sigma"]), crystal, crystals,
                                vectors)


def crystal_limit(stream: Stream) -> float | None:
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
    if any(p.scales is not None for p in parts):
        raise ValueError("scaled merges do not combine: a crystal's scale depends on every "
                         "crystal merged; combine the unscaled merges (or scale the whole)")
    for part in parts[1:]:
        if (part.spacegroup.xhm() != first.spacegroup.xhm() or part.anomalous != first.anomalous
                or part.given_cell != first.given_cell or part.d_min != first.d_min
                or part.d_max != first.d_max or part.sigma_from != first.sigma_from):
            raise ValueError("only results merged with the same symmetry, anomalous flag, cell, "
                             "resolution limits and sigma combine")
    keys, inverse = np.unique(np.concatenate([p.keys for p in parts]), return_inverse=True)
    size = len(keys)

    def total(values: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        return summed(inverse, values, size)

    part_n = np.concatenate([p.n for p in parts])
    part_mean = np.concatenate([p.mean for p in parts])
    n = np.bincount(inverse, weights=part_n, minlength=size).astype(np.int64)
    mean = total(part_n * part_mean) / n
    # Chan's update: each part's own spread, plus its mean's distance from the joint mean
    m2 = total(np.concatenate([p.m2 for p in parts]) + part_n * (part_mean - mean[inverse]) ** 2)
    one = np.concatenate([np.where(p.n == 1, p.sigma_one, 0.0) for p in parts])
    half_n = np.stack([total(np.concatenate([p.half_n[:, i] for p in parts])) for i in (0, 1)],
                      axis=1).astype(np.int64)
    half_sum = np.stack([total(np.concatenate([p.half_sum[:, i] for p in parts])) for i in (0, 1)],
                        axis=1)
    counts = {reason: sum(p.counts.get(reason, 0) for p in parts) for reason in LEFT_OUT}
    limits = [p.crystal_limit for p in parts if p.crystal_limit is not None]
    return Merged(first.spacegroup, first.anomalous, keys, n, mean, m2,
                  np.where(n == 1, total(one), np.nan), half_n, half_sum,
                  np.concatenate([p.crystal_cells for p in parts]), first.given_cell,
                  first.d_min, first.d_max, counts, min(limits) if limits else None,
                  sigma_squares=total(np.concatenate([p.sigma_squares for p in parts])),
                  sigma_from=first.sigma_from)


def checked_limits(d_min: float | None, d_max: float | None) -> tuple[float | None, float | None]:
    for name, value in (("d_min", d_min), ("d_max", d_max)):
        if value is not None and not (isinstance(value, (int, float, np.floating))
                                      and not isinstance(value, bool)
                                      and math.isfinite(value) and value > 0):
            raise ValueError(f"{name} must be a positive number of ångström, not {value!r}")
    if d_min is not None and d_max is not None and d_min > d_max:
        raise ValueError(f"d_min ({d_min}) is larger than d_max ({d_max})")
    return (None if d_min is None else float(d_min)), (None if d_max is None else float(d_max))


def check_sigma(sigma: object) -> str:
    if not isinstance(sigma, str) or sigma not in SIGMAS:
        raise ValueError(f"sigma must be \"propagated\" or \"spread\", not {sigma!r}")
    return sigma
