"""What 'brindle stats' and 'brindle merge' share: the merge options and the merge of a file
read piece by piece."""

from __future__ import annotations

import argparse
import warnings
from collections.abc import Iterable, Iterator

from ..merging import (MIN_OBSERVATIONS, SCALES, SIGMAS, CellSymmetryWarning, Merged, check_cell,
                       combine, merge)
from ..merging.cell import warn_unfitting
from ..merging.scaling import Observations, joined, scaled_merge
from ..merging.sums import merge_observed
from ..stream import Stream, concat
from ._common import UI, CliError, pieces, positive_int
from .ambiguity import add_resolution_options, resolved
from .select import Selection, add_selection, cell_values, positive_float, selection_of

#: Pieces merged before their results are combined into one, which bounds the memory they hold.
COMBINE_EVERY = 8
#: The library's words in warnings, as the commands' options.
WORDS = {"d_min=": "--d-min", "cell=": "--cell"}


def add_merge_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="stream file to read")
    parser.add_argument("--symmetry", required=True, metavar="SYM",
                        help='space group, by name or number as gemmi reads it: "P 43 21 2", 96')
    parser.add_argument("--anomalous", action="store_true",
                        help="keep Friedel mates apart (I(+) and I(-)); stats adds the anomalous figures")
    parser.add_argument("--cell", type=cell_values, metavar="a,b,c,al,be,ga",
                        help="reference cell for d (Å, degrees), used as given; default: the median "
                             "cell of the crystals merged, made to obey the lattice of SYM")
    parser.add_argument("--d-min", type=positive_float, metavar="D",
                        help="leave out reflections with d below D Å (by the reference cell)")
    parser.add_argument("--d-max", type=positive_float, metavar="D",
                        help="leave out reflections with d above D Å")
    parser.add_argument("--scale", choices=SCALES,
                        help="scale each crystal first: linear (one factor per crystal against "
                             "the unscaled merge) or gb (a factor and a B, iterated)")
    parser.add_argument("--min-observations", type=positive_int, default=MIN_OBSERVATIONS, metavar="N",
                        help="with --scale, fit only crystals with at least N observations to fit; "
                             "the others are left out (default %(default)s)")
    parser.add_argument("--sigma", choices=SIGMAS, default=SIGMAS[0],
                        help="sigma(I) of a merged reflection: propagated (the larger of the spread "
                             "of its observations and the sigma propagated from their own sigma(I)) "
                             "or spread (the spread alone, as merging programs give it) "
                             "(default %(default)s)")
    parser.add_argument("--ambiguity", metavar="OP|auto",
                        help="resolve an indexing ambiguity first, as 'brindle ambiguity' does: the "
                             "ambiguity of the operator OP (e.g. k,h,-l; --ambiguity=-h,k,-l when it "
                             "starts with a minus), or auto for every setting of the lattice of SYM; "
                             "the chosen crystals are then read whole")
    add_resolution_options(parser, limits=False)
    add_selection(parser)


def merged(args: argparse.Namespace, ui: UI) -> Merged:
    """The merge of the chosen crystals of ``args.file``, read and merged piece by piece."""
    from ..mtz import spacegroup_of

    if not args.symmetry.strip():
        raise CliError("--symmetry: empty; give a space group by name or number, e.g. \"P 43 21 2\" or 96")
    try:
        group = spacegroup_of(_symmetry(args.symmetry))
    except (ValueError, TypeError) as err:
        raise CliError(f"--symmetry: {err}") from None
    if args.cell is not None:
        try:
            check_cell(args.cell)
        except ValueError as err:
            raise CliError(f"--cell: {err}") from None
    if args.d_min is not None and args.d_max is not None and args.d_min > args.d_max:
        raise CliError(f"--d-min {args.d_min} is larger than --d-max {args.d_max}")
    choice = selection_of(args)
    scale = getattr(args, "scale", None)
    parts: list[Merged] = []
    # with --scale, each piece's observations as a compact record, scaled once at the end
    records: list[Observations] = []
    with ui.warnings_of(args.file):
        warn_unfitting(group, args.cell)  # once here: every piece's merge would say it again
        warnings.filterwarnings("ignore", category=CellSymmetryWarning)
        source: Iterable[Stream] = _chosen(args, ui, choice)
        if args.ambiguity is not None:
            source = _resolved(list(source), group, args, ui)
        for piece in source:
            if scale is None:
                parts.append(merge(piece, group, anomalous=args.anomalous, cell=args.cell,
                                   d_min=args.d_min, d_max=args.d_max, sigma=args.sigma))
            else:
                part, record = merge_observed(piece, group, anomalous=args.anomalous,
                                              cell=args.cell, d_min=args.d_min, d_max=args.d_max,
                                              sigma_from=args.sigma)
                parts.append(part)
                if record is not None:
                    records.append(record)
            if len(parts) >= COMBINE_EVERY:
                parts = [combine(parts)]
    for text in choice.unmatched():
        ui.warn(args.file, text)
    if not parts:
        raise CliError(f"{args.file}: no chunk to merge")
    result = combine(parts)
    if not len(result.keys):
        raise CliError(f"{args.file}: no reflection to merge (no crystal chosen has one with a "
                       f"finite intensity that is not systematically absent)")
    try:
        reference = result.cell
    except ValueError:
        raise CliError(f"{args.file}: no crystal chosen has a unit cell; give --cell") from None
    try:
        check_cell(reference)
    except ValueError as err:
        raise CliError(f"{args.file}: the median cell of the crystals is no cell to merge by "
                       f"({err}); give --cell") from None
    if scale is not None:
        with ui.warnings_of(args.file):
            try:
                result = scaled_merge(result, joined(records), scale,
                                      min_observations=args.min_observations)
            except ValueError as err:
                raise CliError(f"{args.file}: {err}") from None
    cell = ", ".join(f"{v:.2f}" for v in reference)
    left = {reason: count for reason, count in result.left_out.items() if count}
    ui.note(f"{int(result.n.sum()):,} observations of {len(result.keys):,} unique reflections in "
            f"{group.xhm()}, reference cell {cell}"
            + ("; left out: " + ", ".join(f"{n:,} {r.replace('_', ' ')}" for r, n in left.items())
               if left else ""))
    if result.scales is not None:
        ui.note(result.scales.summary())
    if not result.n_unique:
        raise CliError(f"{args.file}: no merged reflection is left: {_emptied(args, result)}")
    return result


def _chosen(args: argparse.Namespace, ui: UI, choice: Selection) -> Iterator[Stream]:
    """The pieces of ``args.file`` narrowed to the chosen images and crystals."""
    for piece in pieces(ui, args.file, args):
        image_keep, crystal_keep = choice.choose(piece)
        if not (image_keep.all() and crystal_keep.all()):
            piece = piece.select(image_keep, crystals=crystal_keep)
        yield piece
        if choice.finished:
            break


def _resolved(chosen: list[Stream], group: object, args: argparse.Namespace, ui: UI) -> list[Stream]:
    """The chosen crystals as one Stream, reindexed in the settings that resolve the ambiguity."""
    if not chosen:
        return chosen
    stream = chosen[0] if len(chosen) == 1 else concat(chosen)
    if not stream.n_crystals:
        return [stream]
    auto = args.ambiguity.strip().lower() == "auto"
    result = resolved(stream, group, args, ui, operator=None if auto else args.ambiguity,
                      d_min=args.d_min, d_max=args.d_max, operator_option="--ambiguity")
    try:
        return [result.apply(stream)]
    except ValueError as err:
        raise CliError(f"{args.file}: {err}") from None


def _emptied(args: argparse.Namespace, result: Merged) -> str:
    """Why nothing is left of a merge whose observations all were left out after merging."""
    left = result.left_out
    cuts = " and ".join(f"{option} {value:g}" for option, value in (("--d-min", args.d_min),
                                                                     ("--d-max", args.d_max))
                        if value is not None)
    if cuts and left["outside_resolution"]:
        hkl_d = result.unique_d()
        return (f"{cuts} leave{'s' if ' and ' not in cuts else ''} out all of them (their d by the "
                f"reference cell runs from {hkl_d.min():.3g} to {hkl_d.max():.3g} Å)")
    return "every reflection's one observation has sigma(I) = 0"


def _symmetry(text: str) -> str | int:
    stripped = text.strip()
    return int(stripped) if stripped.isdigit() else text
