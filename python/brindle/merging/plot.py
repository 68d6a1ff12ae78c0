"""A figure of the figures of merit per resolution shell: correlations and completeness on a
0-to-1 axis, mean I/σ(I) on a second axis, against resolution."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .._extras import require

if TYPE_CHECKING:
    from matplotlib.axes import Axes

#: What the left axis shows, if the rows carry it: key, label, colour, marker. ``cc_ano`` is
#: there for anomalous merges.
SHARE_LINES = (("cc_half", "CC½", "#1f5fa8", "o"), ("cc_star", "CC*", "#6aa5e0", "s"),
               ("cc_ano", "CCano", "#c0392b", "^"), ("completeness", "completeness", "#2e8b57", "D"))
#: The right axis: mean I/σ(I).
RATIO_LINE = ("i_over_sigma", "⟨I/σ(I)⟩", "#8e6c1e", "v")
#: Round resolutions (Å) for the ticks, as mantissas of each power of ten.
NICE_D = (1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0)
#: The most ticks on the resolution axis.
MAX_TICKS = 8


def shell_positions(rows: Sequence[Mapping[str, Any]]) -> npt.NDArray[np.float64]:
    """Where each shell is drawn: the middle of its d range in 1/d² (Å⁻²)."""
    return np.array([(row["d_max"] ** -2.0 + row["d_min"] ** -2.0) / 2 for row in rows])


def resolution_ticks(low: float, high: float) -> list[float]:
    """Round d values (Å) whose 1/d² lies within [``low``, ``high``] (Å⁻²), at most
    ``MAX_TICKS`` of them and no two closer than a tenth of the range."""
    if not (math.isfinite(low) and math.isfinite(high)) or high <= low or high <= 0:
        return []
    d_small, d_large = high ** -0.5, (low ** -0.5 if low > 0 else math.inf)
    first = math.floor(math.log10(d_small))
    last = math.ceil(math.log10(min(d_large, d_small * 1e4)))
    candidates = sorted({round(m * 10.0 ** p, 6) for p in range(first, last + 1) for m in NICE_D},
                        reverse=True)
    ticks: list[float] = []
    gap = (high - low) / 10
    for d in candidates:  # from low resolution to high
        x = d ** -2.0
        if low <= x <= high and (not ticks or x - ticks[-1] ** -2.0 >= gap):
            ticks.append(d)
    while len(ticks) > MAX_TICKS:
        ticks = ticks[::2]
    return ticks


def plot_statistics(rows: Sequence[Mapping[str, Any]], ax: Axes | None = None,
                    title: str | None = None) -> Axes:
    """Draw the figures of merit of ``rows`` (the ``"shells"`` of ``Merged.statistics``) against
    resolution: CC½, CC*, CCano (when the rows carry ``cc_ano`` with a value) and completeness on
    the left axis (0 to 1, lower if a figure is negative), mean I/σ(I) on a twin axis at the
    right. Each shell is a point at the middle of its d range in 1/d²; the axis is labelled in
    d (Å). An undefined figure (NaN) leaves a gap. Draws into ``ax``, or into a new Figure with
    the Agg canvas (no pyplot, no change to the backend) when ``ax`` is None; returns the left
    axes (the I/σ(I) axes is its twin, in ``ax.figure.axes``). Needs ``brindle[plot]``."""
    require("matplotlib", "plot", "plot_statistics")
    if not rows:
        raise ValueError("no shells to plot")
    if ax is None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        figure = Figure(figsize=(8, 5), layout="constrained")
        FigureCanvasAgg(figure)
        ax = figure.add_subplot()
    x = shell_positions(rows)
    right = ax.twinx()
    handles = []
    lowest = 0.0
    for key, label, colour, marker in SHARE_LINES:
        if not any(key in row for row in rows):
            continue
        values = np.array([row.get(key, math.nan) for row in rows], dtype=np.float64)
        if key == "cc_ano" and not np.isfinite(values).any():
            continue
        handles += ax.plot(x, values, color=colour, marker=marker, markersize=4, label=label)
        if np.isfinite(values).any():
            lowest = min(lowest, float(np.nanmin(values)))
    key, label, colour, marker = RATIO_LINE
    ratio = np.array([row[key] for row in rows], dtype=np.float64)
    handles += right.plot(x, ratio, color=colour, marker=marker, markersize=4, linestyle="--",
                          label=label)
    ax.set_ylim(lowest - 0.05 if lowest < 0 else 0.0, 1.05)
    top = float(np.nanmax(ratio)) if np.isfinite(ratio).any() else 1.0
    bottom = min(0.0, float(np.nanmin(ratio))) if np.isfinite(ratio).any() else 0.0
    right.set_ylim(bottom * 1.05, max(top, 1e-9) * 1.1)
    low = float(max(row["d_max"] for row in rows)) ** -2.0
    high = float(min(row["d_min"] for row in rows)) ** -2.0
    ax.set_xlim(low, high)
    ticks = resolution_ticks(low, high)
    ax.set_xticks([d ** -2.0 for d in ticks], [f"{d:g}" for d in ticks])
    ax.set_xlabel("resolution d (Å), spaced in 1/d²")
    ax.set_ylabel("CC, completeness")
    right.set_ylabel("⟨I/σ(I)⟩")
    ax.axhline(0.0, color="0.6", linewidth=0.6)
    ax.grid(True, color="0.9", linewidth=0.6)
    ax.legend(handles=handles, loc="best", fontsize=9)
    if title:
        ax.set_title(title)
    return ax
