"""brindle ambiguity: find each crystal's setting under an indexing ambiguity and write the stream
reindexed, from the input's own bytes."""

from __future__ import annotations

import argparse
import contextlib
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from ..merging import Ambiguity
from ..stream import Stream, concat
from ..writer import HeaderMismatchError, StreamWriter
from ._common import (STDOUT, UI, CliError, Formatter, about, atomic_output, check_output, describe,
                      positive_int, shown_output, stream_target)
from .convert import whole
from .select import positive_float

HELP = "resolve an indexing ambiguity (P 63, P 4, P 3, ...) and write the stream reindexed"
DESCRIPTION = """\
Reads the files FILE (several are joined in order, as one run) and finds for each crystal the
setting of its indices that agrees with the other crystals, where the lattice has more symmetry
than the space group SYM: the crystals' lists are correlated with each other and each crystal is
moved, sweep by sweep, to the setting in which it agrees best with the rest (Brehm & Diederichs,
Acta Cryst. D70 (2014) 101-109). The ambiguity is that of --operator (e.g. k,h,-l for P 63), or
that of SYM in the apparent Laue group --apparent; without either, in the holohedry of the
lattice of SYM (every setting the lattice allows).

For each sweep, standard error shows the mean f (each crystal's mean correlation with the others
in its setting), the mean g (the best mean correlation in another setting) and how many crystals
changed setting; then one line sums up the settings found.

OUT.stream is the input's bytes with the crystals found in another setting reindexed: in each
such crystal only the Miller indices of the reflection rows, the three reciprocal basis lines
(astar, bstar, cstar: every scattering vector stays as it was) and, where it prints otherwise,
the cell line change; every other byte, chunk and crystal is copied as it stands, and one line
of the header records what was done. Files whose headers differ are refused unless
--first-header keeps the first one.

--assignments FILE writes one line per crystal, in the order of the input: the number of its
setting (0: as indexed, 1: the first operator, ...). --fg FILE writes, for each sweep in turn,
one line per crystal in the order of the input: its f and g in that sweep ("nan" where the
crystal had no partner). Every output is written beside its target and renamed at the end (an
interrupted run leaves none of them); a FIFO or device is written straight through, and - is
standard output. No output may be an input. Needs gemmi: pip install 'brindle[mtz]'."""
EPILOG = """\
examples:
  brindle ambiguity run0085.stream --symmetry "P 63" -o resolved.stream
  brindle ambiguity run*.stream --symmetry "P 63" --operator k,h,-l -o resolved.stream \\
      --first-header --assignments settings.txt
  brindle ambiguity run0085.stream --symmetry "P 3" --apparent 6/mmm --iterations 10 \\
      --d-min 2.5 -o resolved.stream --fg fg.txt"""


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("ambiguity", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="stream files to read, joined in order")
    parser.add_argument("--symmetry", required=True, metavar="SYM",
                        help='space group of the crystals, by name or number as gemmi reads it: "P 63", 173')
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--operator", metavar="OP",
                       help='the ambiguity\'s operator on indices, e.g. "k,h,-l" (one that starts with '
                            'a minus goes after "=": --operator=-h,k,-l)')
    which.add_argument("--apparent", metavar="G",
                       help="the apparent Laue group, e.g. 6/mmm (default: the holohedry of the lattice)")
    add_resolution_options(parser)
    parser.add_argument("-o", "--output", required=True, metavar="OUT.stream", help="stream file to write")
    parser.add_argument("--assignments", metavar="FILE", help="write each crystal's setting number, one a line")
    parser.add_argument("--fg", metavar="FILE", help="write f and g of each crystal, sweep after sweep")
    parser.add_argument("--first-header", action="store_true",
                        help="several files whose headers differ: write the first file's header")
    parser.set_defaults(run=run)


def add_resolution_options(parser: argparse.ArgumentParser, *, limits: bool = True) -> None:
    """The options of the sweeps (and, with ``limits``, of the rows taken)."""
    if limits:
        parser.add_argument("--d-min", type=positive_float, metavar="D",
                            help="leave out rows with d below D Å (d from each crystal's own basis)")
        parser.add_argument("--d-max", type=positive_float, metavar="D", help="leave out rows with d above D Å")
    parser.add_argument("--iterations", type=positive_int, default=6, metavar="N",
                        help="sweeps over the crystals (default %(default)s)")
    parser.add_argument("--n-corr", type=positive_int, default=1000, metavar="N",
                        help="the most other crystals each crystal is correlated with, drawn at random "
                             "(default %(default)s)")
    parser.add_argument("--seed", type=int, default=0, metavar="N",
                        help="seed of the draw of partners (default %(default)s)")


def symmetry_of(text: str) -> Any:
    """The space group that --symmetry names (a gemmi.SpaceGroup); CliError when it names none."""
    from ..mtz import spacegroup_of

    stripped = text.strip()
    if not stripped:
        raise CliError("--symmetry: empty; give a space group by name or number, e.g. \"P 63\" or 173")
    try:
        return spacegroup_of(int(stripped) if stripped.isdigit() else stripped)
    except (ValueError, TypeError) as err:
        raise CliError(f"--symmetry: {describe(err)}") from None


def resolved(stream: Stream, symmetry: Any, args: argparse.Namespace, ui: UI, *, operator: str | None = None,
             apparent: str | None = None, d_min: float | None = None, d_max: float | None = None,
             operator_option: str = "--operator") -> Ambiguity:
    """The ambiguity of ``stream`` resolved with the options' sweeps, each sweep and the summary
    shown on standard error; a refused argument as a CliError naming its option (the operator's
    is ``operator_option``)."""
    options = {"operator": operator_option, "apparent": "--apparent", "d_min": "--d-min", "d_max": "--d-max",
               "n_corr": "--n-corr", "iterations": "--iterations", "seed": "--seed", "symmetry": "--symmetry"}
    try:
        result = stream.resolve_ambiguity(symmetry, operator=operator, apparent=apparent, d_min=d_min, d_max=d_max,
                                          n_corr=args.n_corr, iterations=args.iterations, seed=args.seed,
                                          n_threads=args.threads)
    except (ValueError, TypeError) as err:
        text = describe(err)
        for name, option in options.items():
            if text.startswith(f"{name} "):
                text = option + text[len(name):]
                break
        raise CliError(text) from None
    for sweep, (f, g, changed) in enumerate(zip(result.f, result.g, result.changed, strict=True), 1):
        ui.note(f"sweep {sweep}: mean f {_mean(f)}, mean g {_mean(g)}, {int(changed):,} changed")
    ui.note(result.summary())
    return result


def _mean(values: npt.NDArray[np.float64]) -> str:
    present = values[np.isfinite(values)]
    return f"{float(present.mean()):.4f}" if len(present) else "-"


def run(args: argparse.Namespace, ui: UI) -> int:
    symmetry = symmetry_of(args.symmetry)
    outputs = [args.output] + [name for name in (args.assignments, args.fg) if name is not None]
    for target in outputs:
        check_output(target, args.files)
    _distinct(outputs)
    streams = whole(args, ui)
    stream = streams[0][1] if len(streams) == 1 else concat([s for _, s in streams])
    if not stream.n_crystals:
        raise CliError(f"{_inputs(args)}: no crystal to resolve")
    result = resolved(stream, symmetry, args, ui, operator=args.operator, apparent=args.apparent,
                      d_min=args.d_min, d_max=args.d_max)
    where = _inputs(args)
    with about(where):
        reindexed = result.apply(stream)
    with contextlib.ExitStack() as outputs_open:
        # The side files first, each beside its target; all are put in place only when the stream
        # is written too (an error or Ctrl-C anywhere removes every one).
        if args.assignments is not None:
            temp = outputs_open.enter_context(atomic_output(args.assignments, inputs=args.files))
            with about(args.assignments), open(temp, "w", encoding="ascii") as out:
                out.writelines(f"{a}\n" for a in result.assignments.tolist())
        if args.fg is not None:
            temp = outputs_open.enter_context(atomic_output(args.fg, inputs=args.files))
            with about(args.fg), open(temp, "w", encoding="ascii") as out:
                for f, g in zip(result.f, result.g, strict=True):
                    out.writelines(f"{a:.6f} {b:.6f}\n" for a, b in zip(f.tolist(), g.tolist(), strict=True))
        with about(args.output), StreamWriter(stream_target(args.output), n_threads=args.threads,
                                              first_header=args.first_header) as writer:
            try:
                writer.append(reindexed)
            except HeaderMismatchError as err:
                raise CliError(describe(err)) from None
    changed = int(np.count_nonzero(result.assignments))
    ui.note(f"wrote {shown_output(args.output)}: {writer.crystals:,} crystals, {changed:,} of them reindexed")
    return 0


def _inputs(args: argparse.Namespace) -> str:
    return args.files[0] if len(args.files) == 1 else f"{len(args.files)} files"


def _distinct(outputs: list[str]) -> None:
    """Refuse two outputs that are one file (or standard output twice)."""
    seen: dict[tuple[int, int] | str, str] = {}
    for target in outputs:
        key: tuple[int, int] | str = target if target == STDOUT else os.path.realpath(target)
        with contextlib.suppress(OSError):
            info = os.stat(target)
            key = (info.st_dev, info.st_ino)
        if key in seen:
            raise CliError(f"{target}: is also the output {seen[key]}; give each output its own file")
        seen[key] = target
