"""Figures of merit per resolution shell from the sums of a merge."""

from __future__ import annotations

import math
from typing import Any, NotRequired, TypedDict

import numpy as np
import numpy.typing as npt

#: Figures of one shell (or of all), in the order of ``Merged.stats``'s columns.
FIGURES = ("d_max", "d_min", "n_observations", "n_unique", "n_possible", "completeness",
           "multiplicity", "i_over_sigma", "cc_half", "cc_star", "r_split")
#: The anomalous figures, after ``FIGURES`` in a row of an anomalous merge (and only there).
ANOMALOUS_FIGURES = ("cc_ano", "crd_ano", "r_ano", "rano_over_rsplit", "n_pairs")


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
    # present exactly when the merge is anomalous
    cc_ano: NotRequired[float]
    crd_ano: NotRequired[float]
    r_ano: NotRequired[float]
    rano_over_rsplit: NotRequired[float]
    n_pairs: NotRequired[int]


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
    cc = correlation(group, shells, first, second)
    with np.errstate(invalid="ignore", divide="ignore"):
        # CC* is defined where CC1/2 is not negative
        cc_star = np.where(cc >= 0, np.sqrt(np.maximum(2 * cc / (1 + cc), 0)), np.nan)
        r_split = total(group, np.abs(first - second)) / (0.5 * total(group, first + second)) / math.sqrt(2)
        r_split[pairs == 0] = np.nan
        return {"n_observations": n_obs, "n_unique": n_unique, "n_possible": n_possible,
                "completeness": n_unique / n_possible, "multiplicity": n_obs / n_unique,
                "i_over_sigma": ratio_sum / ratio_count, "cc_half": cc, "cc_star": cc_star,
                "r_split": r_split}


def correlation(group: npt.NDArray[np.intp], shells: int, x: npt.NDArray[np.float64],
                y: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Pearson's correlation of ``x`` and ``y`` per ``group`` label, within [-1, 1]; NaN for a
    label with fewer than two values or without spread."""
    count = np.bincount(group, minlength=shells).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        # centred sums, each mean per shell taken first, keep the correlation accurate; rounding
        # can still carry it a hair past ±1
        dx = x - (summed(group, x, shells) / count)[group]
        dy = y - (summed(group, y, shells) / count)[group]
        cc = np.clip(summed(group, dx * dy, shells)
                     / np.sqrt(summed(group, dx * dx, shells) * summed(group, dy * dy, shells)),
                     -1.0, 1.0)
    cc[count < 2] = np.nan
    return cc


def anomalous_figures(shell: npt.NDArray[np.intp], shells: int, plus: npt.NDArray[np.float64],
                      minus: npt.NDArray[np.float64]) -> dict[str, npt.NDArray[np.float64]]:
    """The anomalous figures per group of ``shell`` labels, from the half-set means (k, 2) of the
    I(+) and I(-) of each candidate Bijvoet pair, ``shell`` being the pair's label. A pair counts
    where both mates are measured in both halves; a figure without pairs, or with fewer than two
    for a correlation, or with a zero denominator, is NaN."""
    both = np.isfinite(plus).all(axis=1) & np.isfinite(minus).all(axis=1)
    group, plus, minus = shell[both], plus[both], minus[both]
    n_pairs = np.bincount(group, minlength=shells).astype(np.float64)
    delta_1 = plus[:, 0] - minus[:, 0]
    delta_2 = plus[:, 1] - minus[:, 1]
    cc_ano = correlation(group, shells, delta_1, delta_2)
    with np.errstate(invalid="ignore", divide="ignore"):
        crd_ano = np.sqrt(summed(group, (delta_1 + delta_2) ** 2, shells)
                          / summed(group, (delta_1 - delta_2) ** 2, shells))
        crd_ano[n_pairs < 2] = np.nan
        mean_plus, mean_minus = plus.mean(axis=1), minus.mean(axis=1)
        r_ano = (2 * summed(group, np.abs(mean_plus - mean_minus), shells)
                 / summed(group, mean_plus + mean_minus, shells))
        # Rsplit of the I(-) mates alone: the noise r_ano is held against
        r_split_minus = (summed(group, np.abs(minus[:, 0] - minus[:, 1]), shells)
                         / (0.5 * summed(group, minus[:, 0] + minus[:, 1], shells)) / math.sqrt(2))
        ratio = r_ano / r_split_minus
    figures = {"cc_ano": cc_ano, "crd_ano": crd_ano, "r_ano": r_ano, "rano_over_rsplit": ratio}
    for values in figures.values():
        values[(n_pairs == 0) | ~np.isfinite(values)] = np.nan
    return {**figures, "n_pairs": n_pairs}


def figures_row(figures: dict[str, npt.NDArray[np.float64]], i: int, d_max: float, d_min: float) -> Figures:
    """Row ``i`` of ``figures`` as plain numbers, with the anomalous figures where ``figures``
    holds them."""
    def number(name: str) -> float:
        value = float(figures[name][i])
        return value if math.isfinite(value) else math.nan  # a zero denominator: undefined

    row: Figures = {"d_max": d_max, "d_min": d_min, "n_observations": int(figures["n_observations"][i]),
                    "n_unique": int(figures["n_unique"][i]), "n_possible": int(figures["n_possible"][i]),
                    "completeness": number("completeness"), "multiplicity": number("multiplicity"),
                    "i_over_sigma": number("i_over_sigma"), "cc_half": number("cc_half"),
                    "cc_star": number("cc_star"), "r_split": number("r_split")}
    if "n_pairs" in figures:
        row["cc_ano"] = number("cc_ano")
        row["crd_ano"] = number("crd_ano")
        row["r_ano"] = number("r_ano")
        row["rano_over_rsplit"] = number("rano_over_rsplit")
        row["n_pairs"] = int(figures["n_pairs"][i])
    return row
