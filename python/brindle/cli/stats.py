"""brindle stats: figures of merit per resolution shell of the merged reflections of a file."""

from __future__ import annotations

import argparse
import json
import math
import os
from typing import Any

from .._extras import require
from ..merging import ANOMALOUS_FIGURES, FIGURES, MAX_SHELLS, Figures, Statistics
from ..merging.plot import plot_statistics
from ._common import UI, CliError, Formatter, about, check_output, output_file, positive_int
from ._merged import WORDS, add_merge_options, merged

HELP = "completeness, multiplicity, I/sigma, CC1/2, Rsplit (and anomalous figures) per resolution shell"
DESCRIPTION = """\
Merges the reflections of FILE in the space group SYM and prints, per resolution shell and over
all shells: the shell's d range (Å), observations, unique reflections, possible reflections,
completeness, multiplicity, mean I/sigma(I), CC1/2, CC* and Rsplit (the half-sets are the
crystals with even and with odd numbers in the file). Unscaled, unless --scale: linear gives
each crystal one least-squares factor against the unscaled merge (each half-set against its
own); gb fits a factor G and a B per crystal, iterated against a geometric-mean reference (B
twice the conventional intensity B); a crystal is fitted only with at least
--min-observations (10) observations to fit (gb: above I/sigma 3, of reflections with a
reference), else left out as too few to scale; crystals whose factor is not positive, or whose
|B| exceeds 100 A^2, are left out too, all counted, and a line on standard error gives the
spread of the factors. A warning says when scaling leaves out more than half of the crystals
or the merged reflections rest on a median of fewer than two observations; scaling that leaves
out every crystal is an error. Shells hold equal volumes of
reciprocal space between the largest and smallest d of the merged reflections, by the
reference cell (the median cell of the crystals made to obey the lattice of SYM, or --cell as
given; a warning says when --cell does not fit that lattice, or when the median is far from it).
A warning says when the merged
reflections reach past the best resolution limit the crystals give (their
diffraction_resolution_limit lines): the shells out there count possible reflections no crystal
diffracted to; --d-min leaves them out. Possible reflections are counted by going through the
rows of the reciprocal lattice to the smallest d merged; a d so small that this means more than
2e8 lattice points and row ends is refused.

Merged I is the mean of a reflection's observations and sigma(I) the larger of their standard
error and the sigma propagated from their own sigma(I), sqrt(sum sigma_j^2) / n (the one
observation's own sigma when there is one); --sigma spread takes the standard error alone, as
merging programs do, though observations that agree by repetition then read as exact. Rows with an intensity that is not finite, of
0 0 0 or of systematically absent reflections, and observations whose sigma(I) is negative or
not finite, or 0 on a reflection's one observation, are left out and counted on standard error. The
choices of 'brindle select' narrow the crystals merged. The file is read piece by piece
(--batch-size bounds the memory). Needs gemmi: pip install 'brindle[mtz]'.

With --anomalous the figures of the Bijvoet pairs follow (a pair: an acentric reflection whose
I(+) and I(-) are both measured in both half-sets; D1, D2 the I(+) - I(-) of each half-set,
<I(+/-)> the mean of the two half-sets' means): cc_ano, the correlation of D1 and D2; crd_ano =
sqrt(sum (D1 + D2)^2 / sum (D1 - D2)^2); r_ano = 2 sum |<I(+)> - <I(-)>| / sum (<I(+)> +
<I(-)>); rano/rsplit (rano_over_rsplit in JSON), r_ano over the Rsplit of the pairs' I(-) alone;
n_pairs. cc_ano and crd_ano need two pairs, the others one (else "-", null in JSON).

With --json the output is {"shells": [...], "overall": {...}} with the names of the table's
columns; a figure that cannot be computed (no reflection measured in both halves, a zero
denominator) is null. CC1/2 lies within [-1, 1]; Rsplit divides by the sum of the half-set
means, so it can be negative in a weak shell.

With --plot, also draws CC1/2, CC*, CCano (with --anomalous) and completeness (left axis) and
mean I/sigma(I) (right axis) per shell against resolution into OUT.png (or .pdf, .svg: the suffix gives the format);
needs matplotlib (pip install 'brindle[plot]'). OUT.png is written beside its target and
renamed at the end (beside the file a symbolic link leads to, for a link); a FIFO is written
straight through. Standard output carries the table, so --plot takes a file name, not -. The
figure is written before the table is printed: a failure leaves neither."""
EPILOG = """\
examples:
  brindle stats run0085.stream --symmetry "P 43 21 2"
  brindle stats run0085.stream --symmetry 96 --shells 20 --json > stats.json
  brindle stats run0085.stream --symmetry "P 43 21 2" --anomalous
  brindle stats run0085.stream --symmetry "P 43 21 2" --plot stats.png
  brindle stats run0085.stream --symmetry "P 43 21 2" --scale gb
  brindle stats run0085.stream --symmetry "C 2 2 21" --indexed-by xgandalf-nolatt-cell \\
      --cell-near 61.4,122.6,168,90,90,90 --tolerance 2"""

#: Heading and format of each column of the table.
COLUMNS = {"d_max": ("d_max", "{:.2f}"), "d_min": ("d_min", "{:.2f}"),
           "n_observations": ("n_obs", "{:,}"), "n_unique": ("n_unique", "{:,}"),
           "n_possible": ("n_possible", "{:,}"), "completeness": ("completeness", "{:.4f}"),
           "multiplicity": ("multiplicity", "{:.2f}"), "i_over_sigma": ("i_over_sigma", "{:.2f}"),
           "cc_half": ("cc_half", "{:.4f}"), "cc_star": ("cc_star", "{:.4f}"),
           "r_split": ("r_split", "{:.4f}"), "cc_ano": ("cc_ano", "{:.4f}"),
           "crd_ano": ("crd_ano", "{:.3f}"), "r_ano": ("r_ano", "{:.4f}"),
           "rano_over_rsplit": ("rano/rsplit", "{:.3f}"), "n_pairs": ("n_pairs", "{:,}")}


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("stats", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    add_merge_options(parser)
    parser.add_argument("--shells", type=shell_count, default=10, metavar="N",
                        help=f"resolution shells, 1 to {MAX_SHELLS} (default %(default)s)")
    parser.add_argument("--json", action="store_true", help="print JSON instead of a table")
    parser.add_argument("--plot", metavar="OUT.png",
                        help="also draw the figures per shell against resolution into OUT.png")
    parser.set_defaults(run=run)


def shell_count(text: str) -> int:
    value = positive_int(text)
    if value > MAX_SHELLS:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_SHELLS}, not {text}")
    return value


def run(args: argparse.Namespace, ui: UI) -> int:
    if args.plot:
        check_output(args.plot, [args.file], no_stdout="standard output carries the table")
        require("matplotlib", "plot", "stats --plot")
        plot_format(args.plot)
    result = merged(args, ui)
    with ui.warnings_of(args.file, words=WORDS):
        try:
            table = result.statistics(args.shells)
        except ValueError as err:
            raise CliError(f"{args.file}: {err}".replace("d_min=", "--d-min")) from None
    if args.plot:
        title = (f"{ui.name(os.path.basename(args.file))}: {result.spacegroup.xhm()}"
                 f"{' anomalous' if result.anomalous else ''}, "
                 f"{table['overall']['n_unique']:,} unique reflections")
        write_plot(args.plot, [args.file], table, title)
        ui.note(f"wrote {args.plot}")
    if args.json:
        # allow_nan=False: a figure that is not a number must have become null above
        print(json.dumps({"shells": [_plain(row) for row in table["shells"]],
                          "overall": _plain(table["overall"])}, indent=1, allow_nan=False),
              file=ui.out)
    else:
        print(_text(table["shells"], table["overall"], result.anomalous), file=ui.out)
    return 0


def plot_format(target: str) -> str:
    """The figure's format by the suffix of its name (PNG without one); CliError for a format
    matplotlib does not write."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fmt = os.path.splitext(target)[1].lstrip(".").lower() or "png"
    known = FigureCanvasAgg(Figure()).get_supported_filetypes()
    if fmt not in known:
        raise CliError(f"{target}: cannot draw a figure as .{fmt}; use one of "
                       + ", ".join(f".{name}" for name in sorted(known)))
    return fmt


def write_plot(target: str, inputs: list[str], table: Statistics, title: str) -> None:
    """The figure of ``table`` drawn with the Agg canvas (no display, the backend untouched)
    and written to ``target`` whole or not at all."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(8, 5), layout="constrained")
    FigureCanvasAgg(figure)
    plot_statistics(table["shells"], figure.add_subplot(), title)
    with output_file(target, inputs=inputs) as output, about(target):
        figure.savefig(output.where(), format=plot_format(target), dpi=100)


def _plain(row: Figures) -> dict[str, Any]:
    """A row for JSON: a figure that is not finite (undefined) as null."""
    return {name: (None if isinstance(v, float) and not math.isfinite(v) else v)
            for name, v in row.items()}


def _text(shells: list[Figures], overall: Figures, anomalous: bool) -> str:
    names = [*FIGURES, *ANOMALOUS_FIGURES] if anomalous else list(FIGURES)
    rows = [["shell", *(COLUMNS[n][0] for n in names)]]
    for label, row in [*((str(i), r) for i, r in enumerate(shells, 1)), ("overall", overall)]:
        values: dict[str, Any] = dict(row)
        rows.append([label, *("-" if isinstance(values[n], float) and not math.isfinite(values[n])
                              else COLUMNS[n][1].format(values[n]) for n in names)])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(cell.rjust(w) for cell, w in zip(r, widths, strict=True))
                     for r in rows)
