"""brindle select: write chosen images, crystals and reflections of a stream file to a new one."""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..origin import chunk_numbers
from ..read import index_stream
from ..stream import Stream
from ..writer import StreamWriter
from ._common import (UI, Formatter, about, check_output, check_stream_file, pieces, positive_int,
                      shown_output, stream_target)
from ._summary import NO_LIMIT

HELP = "write chosen chunks of a stream file, as they stand, to a new stream file"
DESCRIPTION = """\
Writes the chosen images of FILE to OUT.stream from FILE's own bytes: the header and each kept
chunk byte for byte, with the block of every dropped crystal ("--- Begin crystal" through
"--- End crystal") cut out of its chunk. Nothing is re-formatted; order, serial numbers, peak
lists and every key line stay as in FILE. Without a selection, OUT.stream is a copy of FILE.
The selections combine:

  --images START:STOP   chunks START up to but not including STOP, counted from 0 over the
                        chunks of the file (each chunk is one image in the files indexamajig
                        writes); either may be left out: 100: or :500
  --indexed-only        drop images left without crystals. Alone or with --images it keeps the
                        chunks that hold a crystal block, as the index counts them, without
                        parsing, at the speed of the disk; with the crystal selections below,
                        the images that keep a crystal
  --min-resolution D    keep only crystals whose resolution limit is D Å or better (a limit
                        d <= D); crystals without a resolution limit are dropped
  --cell-near a,b,c,al,be,ga
                        keep only crystals whose six cell parameters (Å and degrees) are each
                        within --tolerance percent of these
  --max-crystals N      stop after the first N crystals that the other selections keep; the
                        image of the N-th keeps only its crystals up to it
  --indexed-by NAME     keep only images whose "indexed_by" line says exactly NAME (as
                        written, e.g. xgandalf-nolatt-cell, or none); give it again to accept
                        several names. Images without the line are dropped
  --hit-only            keep only images whose "hit" line says 1 (images without a hit line,
                        as in files of older versions, are dropped)

The crystal selections, --indexed-by and --hit-only parse FILE piece by piece (memory holds
about one piece, --batch-size); a crystal block that cannot be read (counted by 'brindle
check') stays in its chunk. A NAME that no image read carries, and --hit-only on images
without any hit line, are warned about. A dropped crystal takes its detector shift with it,
since a stream file holds the shift inside the crystal block. The output is written beside
OUT.stream under a temporary name and renamed at the end, so an interrupted run leaves no
partial file (beside the file a symbolic link leads to, for a link). A FIFO or device is
written straight through, and -o - writes to standard output. OUT.stream may not be FILE."""
EPILOG = """\
examples:
  brindle select run0085.stream -o indexed.stream --indexed-only
  brindle select run0085.stream -o first1000.stream --max-crystals 1000
  brindle select run0085.stream -o - --images 0:10 | less
  brindle select run0085.stream -o xgandalf.stream --hit-only \\
      --indexed-by xgandalf-nolatt-cell --indexed-by xgandalf-nolatt-nocell
  brindle select run0085.stream -o sharp.stream --indexed-only --min-resolution 2.0 \\
      --cell-near 61.4,122.6,168,90,90,90 --tolerance 2"""


@dataclass(frozen=True)
class ImageRange:
    start: int
    stop: int | None


def image_range(text: str) -> ImageRange:
    parts = text.split(":")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"expected START:STOP, not {text!r}")
    try:
        start, stop = (int(p) if p.strip() else None for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected whole numbers in START:STOP, not {text!r}") from None
    if (start is not None and start < 0) or (stop is not None and stop < 0):
        raise argparse.ArgumentTypeError(f"image numbers count from 0 at the start of the file; "
                                         f"negative numbers are not taken: {text!r}")
    return ImageRange(start or 0, stop)


def cell_values(text: str) -> tuple[float, ...]:
    try:
        values = tuple(float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected six numbers a,b,c,al,be,ga, not {text!r}") from None
    if len(values) != 6 or not all(np.isfinite(v) and v > 0 for v in values):
        raise argparse.ArgumentTypeError(f"expected six positive numbers a,b,c,al,be,ga, not {text!r}")
    return values


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (np.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text!r}")
    return value


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("select", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("file", metavar="FILE", help="stream file to read")
    parser.add_argument("-o", "--output", required=True, metavar="OUT.stream", help="stream file to write")
    add_selection(parser)
    parser.set_defaults(run=run)


def add_selection(parser: argparse.ArgumentParser) -> None:
    """The options that choose images and crystals (``selection_of`` reads them)."""
    parser.add_argument("--indexed-only", action="store_true",
                        help="drop images without crystals (alone: chunks without a crystal block)")
    parser.add_argument("--images", type=image_range, metavar="START:STOP",
                        help="chunks from START up to but not including STOP, counted from 0")
    parser.add_argument("--max-crystals", type=positive_int, metavar="N", help="the first N crystals")
    parser.add_argument("--min-resolution", type=positive_float, metavar="D",
                        help="crystals with a resolution limit of D Å or better")
    parser.add_argument("--cell-near", type=cell_values, metavar="a,b,c,al,be,ga",
                        help="crystals whose cell is near this one (Å, degrees)")
    parser.add_argument("--indexed-by", action="append", metavar="NAME",
                        help="images whose indexed_by line says exactly NAME (repeat for several names)")
    parser.add_argument("--hit-only", action="store_true", help="images whose hit line says 1")
    parser.add_argument("--tolerance", type=positive_float, default=5.0, metavar="PCT",
                        help="percent that each cell parameter may differ for --cell-near "
                             "(default %(default)s)")


def selection_of(args: argparse.Namespace) -> Selection:
    """The choice the options of ``add_selection`` made."""
    return Selection(args.images or ImageRange(0, None), args.indexed_only, args.max_crystals,
                     args.min_resolution, args.cell_near, args.tolerance,
                     frozenset(args.indexed_by) if args.indexed_by else None, args.hit_only)


@dataclass
class Selection:
    """The choices, and how far a file has got through them."""

    images: ImageRange
    indexed_only: bool
    max_crystals: int | None
    min_resolution: float | None
    cell_near: tuple[float, ...] | None
    tolerance: float
    indexed_by: frozenset[str] | None = None
    hit_only: bool = False
    kept_crystals: int = 0
    finished: bool = False
    #: indexed_by values of the images looked at, and how many of those had a hit line
    seen_indexers: set[str | None] = field(default_factory=set)
    hit_lines: int = 0

    def needs_parse(self) -> bool:
        """Whether the choice looks at crystals' values or image lines (else chunk numbers and
        the index's crystal counts decide it)."""
        return (self.max_crystals is not None or self.min_resolution is not None
                or self.cell_near is not None or self.indexed_by is not None or self.hit_only)

    def choose(self, piece: Stream) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.bool_]]:
        """The image and crystal rows of ``piece`` to keep; sets ``finished`` when nothing after
        this piece can be kept."""
        cols = piece.columns
        if piece.origin is None:
            raise ValueError("a piece of a stream file has its origin")
        numbers = chunk_numbers(piece.origin)
        stop = self.images.stop
        image_keep = numbers >= self.images.start
        if stop is not None:
            image_keep &= numbers < stop
            if piece.n_images and numbers[-1] >= stop - 1:
                self.finished = True
        self._by_image_lines(piece, image_keep)
        image_id = cols["image_id"]
        crystal_keep = image_keep[image_id]
        if self.min_resolution is not None:
            resolution = cols["resolution"]
            crystal_keep &= (resolution <= self.min_resolution) & (resolution != NO_LIMIT)
        if self.cell_near is not None:
            target = np.asarray(self.cell_near, dtype=np.float64)
            off = np.abs(cols["cell"].astype(np.float64) - target) / target * 100.0
            crystal_keep &= (off <= self.tolerance).all(axis=1)
        if self.max_crystals is not None:
            room = self.max_crystals - self.kept_crystals
            running = np.cumsum(crystal_keep)
            if len(running) and running[-1] >= room:
                last = int(np.searchsorted(running, room))  # the room-th kept crystal
                crystal_keep[last + 1:] = False
                image_keep[int(image_id[last]) + 1:] = False
                self.finished = True
        if self.indexed_only:
            image_keep &= np.bincount(image_id[crystal_keep], minlength=piece.n_images) > 0
        crystal_keep &= image_keep[image_id]
        self.kept_crystals += int(np.count_nonzero(crystal_keep))
        return image_keep, crystal_keep

    def _by_image_lines(self, piece: Stream, image_keep: npt.NDArray[np.bool_]) -> None:
        """Narrow ``image_keep`` by the indexed_by and hit lines, before crystals are counted."""
        if self.indexed_by is None and not self.hit_only:
            return
        if piece.details is None:
            raise ValueError("a piece of a stream file carries its details")
        images = piece.details.images
        looked_at = np.flatnonzero(image_keep)  # only the images in range count as seen
        if self.indexed_by is not None:
            names: list[str | None] = images["indexed_by"]
            self.seen_indexers.update(names[i] for i in looked_at.tolist())
            image_keep &= np.fromiter((name in self.indexed_by for name in names), dtype=bool,
                                      count=len(names))
        if self.hit_only:
            hit = images["hit"]
            self.hit_lines += int(np.count_nonzero(hit[looked_at] >= 0))
            image_keep &= hit == 1

    def unmatched(self) -> list[str]:
        """Warnings about names and flags that no image looked at carried."""
        out = []
        if self.indexed_by is not None:
            seen = sorted(f"{name!r}" for name in self.seen_indexers if name is not None)
            if None in self.seen_indexers:
                seen.append("(no indexed_by line)")
            for name in sorted(self.indexed_by - self.seen_indexers):
                out.append(f"--indexed-by {name!r}: no image read has that indexer; "
                           + (f"they have {', '.join(seen)}" if seen else "no image was read"))
        if self.hit_only and not self.hit_lines:
            out.append("--hit-only: no image read has a hit line, so none is kept")
        return out


def run(args: argparse.Namespace, ui: UI) -> int:
    check_output(args.output, [args.file])
    choice = selection_of(args)
    if choice.needs_parse():
        images, crystals, reflections = by_parsing(args, ui, choice)
        counted = f"{images:,} images, {crystals:,} crystals, {reflections:,} reflections"
    else:
        images, crystals = by_index(args, ui, choice)
        counted = f"{images:,} chunks, {crystals:,} crystal blocks"
    ui.note(f"wrote {shown_output(args.output)}: {counted}")
    return 0


def by_index(args: argparse.Namespace, ui: UI, choice: Selection) -> tuple[int, int]:
    """Chunks chosen by number and by the index's crystal counts, copied without a parse."""
    check_stream_file(args.file)
    with about(args.file):
        index = index_stream(args.file, n_threads=args.threads)
    rows = index.rows
    numbers = np.arange(len(rows))
    keep = numbers >= choice.images.start
    if choice.images.stop is not None:
        keep &= numbers < choice.images.stop
    if choice.indexed_only:
        keep &= rows[:, 2] > 0
    with about(args.output), StreamWriter(stream_target(args.output), n_threads=args.threads) as writer:
        writer.append_chunks(index, keep)
    return int(keep.sum()), int(rows[keep, 2].sum())


def by_parsing(args: argparse.Namespace, ui: UI, choice: Selection) -> tuple[int, int, int]:
    images = crystals = reflections = 0
    with about(args.output), StreamWriter(stream_target(args.output), n_threads=args.threads) as writer:
        with ui.warnings_of(args.file):
            for piece in pieces(ui, args.file, args):
                image_keep, crystal_keep = choice.choose(piece)
                chosen = piece if image_keep.all() and crystal_keep.all() else \
                    piece.select(image_keep, crystals=crystal_keep)
                writer.append(chosen)
                images += chosen.n_images
                crystals += chosen.n_crystals
                reflections += chosen.n_reflections
                if choice.finished:
                    break
    for text in choice.unmatched():
        ui.warn(args.file, text)
    return images, crystals, reflections
