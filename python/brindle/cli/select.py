"""brindle select: write chosen images, crystals and reflections of a stream file to a new one."""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import tempfile
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ..stream import COLUMN_NAMES, CRYSTAL_COLUMNS, REFLECTION_COLUMNS, Stream
from ._common import UI, CliError, Formatter, about, atomic_output, pieces, positive_int
from ._summary import NO_LIMIT

HELP = "write chosen images (and their crystals and reflections) to a new stream file"
DESCRIPTION = """\
Reads FILE piece by piece and writes the chosen images, with their crystals and reflections, to
OUT.stream, header kept. The selections combine; they apply in this order, in file order:

  --images START:STOP   image numbers START up to but not including STOP, counted from 0 over
                        the images of the file (either may be left out: 100: or :500)
  --min-resolution D    keep only crystals whose resolution limit is D Å or better (a limit
                        d <= D); crystals without a resolution limit are dropped
  --cell-near a,b,c,al,be,ga
                        keep only crystals whose six cell parameters (Å and degrees) are each
                        within --tolerance percent of these
  --max-crystals N      stop after the first N crystals that the other selections keep; the
                        image of the N-th keeps only its crystals up to it
  --indexed-only        drop images left without crystals

A crystal that is dropped takes its reflections with it; its image stays unless --indexed-only.
An image whose crystals are all dropped loses its detector shift (a stream file holds it in the
crystal blocks; it reads back as 0).
The output is written beside OUT.stream under a temporary name and renamed at the end, so an
interrupted run leaves no partial file. Memory holds about one piece (--batch-size) at a time."""
EPILOG = """\
examples:
  brindle select run0085.stream -o indexed.stream --indexed-only
  brindle select run0085.stream -o first1000.stream --max-crystals 1000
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
    parser.add_argument("--indexed-only", action="store_true", help="drop images without crystals")
    parser.add_argument("--images", type=image_range, metavar="START:STOP",
                        help="image numbers from START up to but not including STOP, from 0")
    parser.add_argument("--max-crystals", type=positive_int, metavar="N", help="the first N crystals")
    parser.add_argument("--min-resolution", type=positive_float, metavar="D",
                        help="crystals with a resolution limit of D Å or better")
    parser.add_argument("--cell-near", type=cell_values, metavar="a,b,c,al,be,ga",
                        help="crystals whose cell is near this one (Å, degrees)")
    parser.add_argument("--tolerance", type=positive_float, default=5.0, metavar="PCT",
                        help="percent that each cell parameter may differ for --cell-near "
                             "(default %(default)s)")
    parser.set_defaults(run=run)


@dataclass
class Selection:
    """The choices, and how far a file has got through them."""

    images: ImageRange
    indexed_only: bool
    max_crystals: int | None
    min_resolution: float | None
    cell_near: tuple[float, ...] | None
    tolerance: float
    kept_crystals: int = 0
    finished: bool = False

    def choose(self, piece: Stream) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.bool_]]:
        """The image and crystal rows of ``piece`` to keep; sets ``finished`` when nothing after
        this piece can be kept."""
        cols = piece.columns
        numbers = np.arange(piece.first_image, piece.first_image + piece.n_images)
        stop = self.images.stop
        image_keep = numbers >= self.images.start
        if stop is not None:
            image_keep &= numbers < stop
            if piece.first_image + piece.n_images >= stop:
                self.finished = True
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


def subset(piece: Stream, image_keep: npt.NDArray[np.bool_], crystal_keep: npt.NDArray[np.bool_]) -> Stream:
    """The kept images and crystals of ``piece`` with the reflections of the kept crystals.

    ``crystal_keep`` must keep no crystal of an image that ``image_keep`` drops.
    """
    if image_keep.all() and crystal_keep.all():
        return piece
    cols = piece.columns
    crystal_id, image_id = cols["crystal_id"], cols["image_id"]
    obs_keep = crystal_keep[crystal_id]
    new_crystal = (np.cumsum(crystal_keep) - 1).astype(np.int32)
    new_image = (np.cumsum(image_keep) - 1).astype(np.int32)
    out: dict[str, npt.NDArray[Any]] = {}
    for name in COLUMN_NAMES:
        mask = (obs_keep if name in REFLECTION_COLUMNS else
                crystal_keep if name in CRYSTAL_COLUMNS else image_keep)
        out[name] = cols[name][mask]
    out["crystal_id"] = new_crystal[crystal_id[obs_keep]]
    kept_image_id = new_image[image_id[crystal_keep]]
    out["image_id"] = kept_image_id
    # the crystal's position among the kept crystals of its image
    first_of_image = np.searchsorted(kept_image_id, kept_image_id, side="left")
    out["crystal_in_image"] = (np.arange(len(kept_image_id)) - first_of_image).astype(np.int32)
    rows = np.flatnonzero(image_keep).tolist()
    return Stream(out, [piece.filenames[i] for i in rows], [piece.events[i] for i in rows],
                  dict(piece.report), piece.header, list(piece.panels), piece.path)


SERIAL = b"\nImage serial number: "
COPY_BLOCK = 16 * 2**20


def renumbered(data: bytes, base: int) -> list[bytes]:
    """``data`` (whole lines of chunks) with ``base`` added to each image serial number."""
    out: list[bytes] = []
    pos = 0
    while (at := data.find(SERIAL, pos)) >= 0:
        start = at + len(SERIAL)
        end = data.find(b"\n", start)
        end = len(data) if end < 0 else end
        out += [data[pos:start], b"%d" % (int(data[start:end]) + base)]
        pos = end
    out.append(data[pos:])
    return out


class PieceWriter:
    """Appends Streams to one open stream file: the header once, then each Stream's chunks.

    Each Stream is written by ``Stream.write`` to a scratch file beside the output, and its bytes
    after the header are appended, with the image serial numbers (which ``write_stream`` counts
    from 0 in each call) moved on by the images written before, so the result equals one
    ``Stream.write`` of all the Streams joined.
    """

    def __init__(self, out_path: str, threads: int) -> None:
        self.threads = threads
        self.header: bytes | None = None
        self.images = 0
        self.folder = os.path.dirname(os.path.abspath(out_path))

    def append(self, stream: Stream, out: Any) -> None:
        fd, scratch = tempfile.mkstemp(prefix=".brindle-piece.", suffix=".tmp", dir=self.folder)
        os.close(fd)
        try:
            stream.write(scratch, n_threads=self.threads, atomic=False)
            header = stream.header.encode()
            with open(scratch, "rb") as f:
                if f.read(len(header)) != header:
                    raise RuntimeError("Stream.write did not start the file with the header")
                if self.header is None:
                    self.header = header
                    out.write(header)
                elif header != self.header:
                    raise RuntimeError("pieces of one output with different headers")
                self._copy_chunks(f, out)
            self.images += stream.n_images
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(scratch)

    def _copy_chunks(self, f: Any, out: Any) -> None:
        if not self.images:
            shutil.copyfileobj(f, out, COPY_BLOCK)
            return
        carry = b""
        while block := f.read(COPY_BLOCK):
            data = carry + block
            cut = data.rfind(b"\n")  # keep the last line feed with the rest, as a serial line's start
            cut = 0 if cut < 0 else cut
            out.writelines(renumbered(data[:cut], self.images))
            carry = data[cut:]
        out.writelines(renumbered(carry, self.images))


def run(args: argparse.Namespace, ui: UI) -> int:
    choice = Selection(args.images or ImageRange(0, None), args.indexed_only, args.max_crystals,
                       args.min_resolution, args.cell_near, args.tolerance)
    images = crystals = reflections = 0
    with atomic_output(args.output) as temp, open(temp, "wb") as out:
        writer = PieceWriter(temp, args.threads)
        with ui.warnings_of(args.file):
            for piece in pieces(ui, args.file, args):
                chosen = subset(piece, *choice.choose(piece))
                if writer.header is None or chosen.n_images:
                    unknown = int(np.count_nonzero(chosen.columns["panel_id"] < 0))
                    if unknown:
                        raise CliError(f"{args.file}: {unknown:,} chosen reflections name a panel that "
                                       f"the geometry does not list (see 'brindle check'); a stream "
                                       f"file cannot hold them")
                    with about(args.output):
                        writer.append(chosen, out)
                images += chosen.n_images
                crystals += chosen.n_crystals
                reflections += chosen.n_reflections
                if choice.finished:
                    break
    ui.note(f"wrote {args.output}: {images:,} images, {crystals:,} crystals, {reflections:,} reflections")
    return 0
