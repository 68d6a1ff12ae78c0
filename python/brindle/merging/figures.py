"""Figures of merit per resolution shell from the sums of a merge."""

from __future__ import annotations

import math
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt

#: Figures of one shell (or of all), in the order of ``Merged.stats``'s columns.
FIGURES = ("d_max", "d_min", "n_observations", "n_unique", "n_possible", "completeness",
           "multiplicity", "i_over_sigma", "cc_half", "cc_star", "r_split")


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


def summed(labels: npt.NDArray[np.intp], weights: npt.NDArray[Any], size: int) -> npt.NDArray[np.float64]:
    """Sum of ``weights`` per label, as float64."""
    return np.bincount(labels, weights=weights, minlength=size).astype(np.float64, copy=False)


def shell_figures(shell: npt.NDArray[np.intp], shells: int, n: npt.NDArray[np.int64],
             mean: npt.NDArray[np.float64], sigma: npt.NDArray[np.float64],
             half_mean: npt.NDArray[np.float64], possible: npt.NDArray[np.int64]) -> dict[str, npt.NDArray[np.float64]]:
    """Each figure per group of ``shell`` labels, as float arrays of length ``shells``, from each
    unique reflection's observations ``n``, merged ``mean`` and ``sigma`` and the mean of each
    half-set ``half_mean`` (NaN for a half without observations)."""

    def total(labels: npt.NDArray[np.intp], weights: npt.NDArray[Any] | None = None) -> npt.NDArray[np.float64]:
        if weights is None:
            return np.bincount(labels, minlength=shells).astype(np.float64)
        return summed(labels, weights, shells)

    n_unique = total(shell)
    n_obs = total(shell, n)
    n_possible = possible.astype(np.float64)
    positive = sigma > 0
    ratio_sum = total(shell[positive], mean[positive] / sigma[positive])
    ratio_count = total(shell[positive])
    both = np.isfinite(half_mean).all(axis=1)
    group = shell[both]
    first, second = half_mean[both, 0], half_mean[both, 1]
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


def figures_row(figures: dict[str, npt.NDArray[np.float64]], i: int, d_max: float, d_min: float) -> Figures:
    def number(name: str) -> float:
        value = float(figures[name][i])
        return value if math.isfinite(value) else math.nan  # a zero denominator: undefined

    return {"d_max": d_max, "d_min": d_min, "n_observations": int(figures["n_observations"][i]),
            "n_unique": int(figures["n_unique"][i]), "n_possible": int(figures["n_possible"][i]),
            "completeness": number("completeness"), "multiplicity": number("multiplicity"),
            "i_over_sigma": number("i_over_sigma"), "cc_half": number("cc_half"),
            "cc_star": number("cc_star"), "r_split": number("r_split")}
