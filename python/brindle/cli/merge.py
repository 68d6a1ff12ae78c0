"""brindle merge: the merged reflections of a file as an MTZ file or a CrystFEL reflection list."""

from __future__ import annotations

import argparse
import os
from typing import Any

from ._common import UI, CliError, Formatter, about, atomic_output, check_output
from ._merged import WORDS, add_merge_options, merged

HELP = "merge the reflections of a stream file into an MTZ file or a .hkl reflection list"
DESCRIPTION = """\
Merges the reflections of FILE in the space group SYM and writes one record per unique
reflection to OUT, by its extension:

  .mtz   a merged MTZ file: H K L I SIGI N (with --anomalous: I(+) SIGI(+) N(+) I(-) SIGI(-)
         N(-)), with the space group and the reference cell
  .hkl   a CrystFEL reflection list (version 2.0) with the point group of the merge

Merged I is the mean of a reflection's observations and SIGI the larger of their standard
error and the sigma propagated from their own sigma(I) (the one observation's own sigma when
there is one; --sigma spread: the standard error alone); N counts the observations. --scale scales each
crystal first, as in 'brindle stats' (see its --help). Indices go to the
reciprocal asymmetric unit of SYM as gemmi defines it. Rows with an intensity that is not
finite, of 0 0 0 or of systematically absent reflections, and observations whose sigma(I) is
negative or not finite, or 0 on a reflection's one observation, are left out and counted on
standard error; none of them reaches OUT. A warning says when the merged reflections reach past
the best resolution limit the crystals give; --d-min leaves those out. The choices of 'brindle select' narrow the crystals merged. OUT is written under a
temporary name and renamed at the end. Needs gemmi: pip install 'brindle[mtz]'."""
EPILOG = """\
examples:
  brindle merge run0085.stream --symmetry "P 43 21 2" -o run0085.mtz
  brindle merge run0085.stream --symmetry 96 --anomalous -o run0085.hkl
  brindle merge run0085.stream --symmetry "P 43 21 2" --scale linear -o scaled.mtz
  brindle merge run0085.stream --symmetry "P 43 21 2" -o sharp.mtz --min-resolution 2.0"""

FORMATS = (".mtz", ".hkl")


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("merge", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    add_merge_options(parser)
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="file to write: .mtz or .hkl")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace, ui: UI) -> int:
    kind = os.path.splitext(args.output)[1].lower()
    if kind not in FORMATS:
        raise CliError(f"{args.output}: the output must end in .mtz or .hkl")
    check_output(args.output, [args.file])  # before the merge, not after it
    result = merged(args, ui)
    with ui.warnings_of(args.file, words=WORDS):
        result.check_resolution()
        result.check_cell()
    with atomic_output(args.output, inputs=[args.file]) as temp, about(args.output):
        if kind == ".mtz":
            result.to_mtz(temp)
        else:
            result.to_hkl(temp)
    ui.note(f"wrote {args.output}: {result.n_unique:,} merged reflections")
    return 0
