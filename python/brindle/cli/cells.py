"""brindle cells: the distribution of the unit-cell parameters over all crystals, as a table and
as a figure of six histograms."""

from __future__ import annotations

import argparse
import json
import os
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from .._extras import require
from ..read import UnknownPanelWarning
from ._common import UI, CliError, Formatter, about, check_output, output_file, pieces
from ._summary import CELL_NAMES, CELL_UNITS, CellStats, cell_stats

HELP = "median and interquartile range of the six cell parameters; histograms with --plot"
DESCRIPTION = """\
Reads the unit cells of all crystals of all FILEs and prints, for a, b, c (Å) and alpha, beta,
gamma (degrees), the median, the first and third quartiles and the interquartile range. With
--plot, also draws a histogram of each parameter with its median marked into OUT.png (or .pdf,
.svg: the suffix gives the format); values more than four interquartile ranges beyond the
quartiles are counted in the panel's title but not drawn. --plot needs matplotlib
(pip install 'brindle[plot]'). OUT.png is written beside its target and renamed at the end
(beside the file a symbolic link leads to, for a link); a FIFO is written straight through.
Standard output carries the table, so --plot takes a file name, not -."""
EPILOG = """\
examples:
  brindle cells run0085.stream
  brindle cells runs/*.stream --plot cells.png
  brindle cells --json run0085.stream"""

LABELS = ("a", "b", "c", "α", "β", "γ")
#: Histograms reach this many interquartile ranges beyond the quartiles, so that a few wild
#: cells (misindexed lattices) do not squash the rest; values beyond are counted, not drawn.
FENCE = 4.0
MAX_BINS = 100


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("cells", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="stream files")
    parser.add_argument("--plot", metavar="OUT.png", help="write a figure of six histograms")
    parser.add_argument("--bins", type=int, metavar="N",
                        help=f"histogram bins (default: chosen from the data, at most {MAX_BINS})")
    parser.add_argument("--json", action="store_true",
                        help="print the table as one JSON object (median, q1, q3, iqr per parameter)")
    parser.set_defaults(run=run)


def gather(args: argparse.Namespace, ui: UI) -> npt.NDArray[np.float64]:
    """The cells of every crystal of every file, (n, 6) float64."""
    cells: list[npt.NDArray[np.float32]] = [np.zeros((0, 6), np.float32)]
    for path in args.files:
        with ui.warnings_of(path, keep=lambda w: not isinstance(w, UnknownPanelWarning)):
            for piece in pieces(ui, path, args, label=len(args.files) > 1):
                cells.append(piece.columns["cell"].copy())
    return np.concatenate(cells).astype(np.float64)


def table(stats: CellStats) -> str:
    lines = [f"{stats.n:,} crystals", f"{'':<8}{'median':>10}{'q1':>10}{'q3':>10}{'IQR':>10}"]
    for i, (label, unit) in enumerate(zip(LABELS, CELL_UNITS, strict=True)):
        lines.append(f"{label + ' (' + unit + ')':<8}{stats.median[i]:>10.3f}{stats.q1[i]:>10.3f}"
                     f"{stats.q3[i]:>10.3f}{stats.iqr[i]:>10.3f}")
    return "\n".join(lines)


def as_json(stats: CellStats) -> dict[str, Any]:
    def clean(v: float) -> float | None:
        return float(v) if np.isfinite(v) else None

    return {"crystals": stats.n, **{
        name: {"median": clean(stats.median[i]), "q1": clean(stats.q1[i]), "q3": clean(stats.q3[i]),
               "iqr": clean(stats.iqr[i])} for i, name in enumerate(CELL_NAMES)}}


def shown_range(values: npt.NDArray[np.float64], q1: float, q3: float) -> tuple[float, float]:
    """The range a histogram covers: the values, at most FENCE interquartile ranges beyond the
    quartiles; never empty."""
    spread = FENCE * (q3 - q1)
    lo, hi = max(float(values.min()), q1 - spread), min(float(values.max()), q3 + spread)
    if hi <= lo:  # all (nearly) equal: a narrow window around the value
        lo, hi = lo - 0.5, hi + 0.5
    return lo, hi


def plot(cells: npt.NDArray[np.float64], stats: CellStats, path: str | IO[bytes], fmt: str,
         bins: int | None, title: str) -> None:
    """Six histograms in a 2 x 3 grid, drawn with the Agg canvas (no display needed)."""
    require("matplotlib", "plot", "cells --plot")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(12, 7), layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.subplots(2, 3)
    for i, ax in enumerate(axes.flat):
        values = cells[:, i]
        lo, hi = shown_range(values, float(stats.q1[i]), float(stats.q3[i]))
        outside = int(np.count_nonzero((values < lo) | (values > hi)))
        inside = values[(values >= lo) & (values <= hi)]
        edges = np.histogram_bin_edges(inside, bins=bins or "auto", range=(lo, hi))
        if bins is None and len(edges) > MAX_BINS + 1:
            edges = np.linspace(lo, hi, MAX_BINS + 1)
        ax.hist(inside, bins=edges, color="#3b6ea8", edgecolor="white", linewidth=0.3)
        ax.axvline(stats.median[i], color="#c0392b", linewidth=1.2)
        ax.set_xlabel(f"{LABELS[i]} ({CELL_UNITS[i]})")
        ax.set_ylabel("crystals")
        note = f"median {stats.median[i]:.3f}, IQR {stats.iqr[i]:.3f}"
        if outside:
            note += f"\n{outside:,} outside the range shown"
        ax.set_title(note, fontsize=9)
    figure.suptitle(title)
    figure.savefig(path, format=fmt, dpi=100)


def run(args: argparse.Namespace, ui: UI) -> int:
    if args.bins is not None and args.bins < 1:
        raise CliError(f"--bins must be at least 1, not {args.bins}")
    if args.plot:
        check_output(args.plot, args.files, no_stdout="standard output carries the table")
        require("matplotlib", "plot", "cells --plot")
    cells = gather(args, ui)
    stats = cell_stats(cells)
    if args.json:
        print(json.dumps(as_json(stats)), file=ui.out, flush=True)
    else:
        print(table(stats), file=ui.out, flush=True)
    if args.plot:
        if not len(cells):
            raise CliError(f"{args.plot}: no crystals, so nothing to plot")
        title = (f"{ui.name(os.path.basename(args.files[0]))}" if len(args.files) == 1
                 else f"{len(args.files)} files") + f": unit cells of {stats.n:,} crystals"
        with output_file(args.plot, inputs=args.files) as output, about(args.plot):
            plot(cells, stats, output.where(), os.path.splitext(args.plot)[1].lstrip(".").lower() or "png",
                 args.bins, title)
        ui.note(f"wrote {args.plot}")
    return 0
