"""brindle sample: write a small realistic stream file to try the other subcommands on."""

from __future__ import annotations

import argparse
import os
from typing import Any

from .. import _sample
from ._common import UI, Formatter, about, atomic_output, positive_int, shown_output

HELP = "write a small realistic stream file with an embedded geometry"
DESCRIPTION = """\
Writes a synthetic stream file made by brindle's own generator: the header of a 64-panel CSPAD-like
detector (format line, program line, command line, geometry block, unit-cell block), then N
chunks with multi-event file names, peak lists and 0 to 3 orthorhombic C crystals each, with a few
hundred reflections per crystal. The same seed always gives the same bytes, and a smaller file is
a prefix of a larger one. -o - writes it to standard output."""
EPILOG = """\
examples:
  brindle sample -o sample.stream
  brindle sample -o big.stream --images 20000
  brindle sample -o - --images 5 | less
  brindle info sample.stream"""

DEFAULT_IMAGES = 200


def write(path: str | os.PathLike[str], n_images: int, seed: int = _sample.DEFAULT_SEED) -> int:
    """Write the sample of ``n_images`` images to ``path``; return its size in bytes."""
    return _sample.write_images(path, n_images, seed)


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("sample", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("-o", "--output", required=True, metavar="OUT.stream", help="file to write")
    parser.add_argument("--images", type=positive_int, default=DEFAULT_IMAGES, metavar="N",
                        help="number of images (default %(default)s)")
    parser.add_argument("--seed", type=int, default=_sample.DEFAULT_SEED,
                        help="random seed (default %(default)s)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace, ui: UI) -> int:
    with atomic_output(args.output) as temp, about(args.output):
        size = write(temp, args.images, args.seed)
    ui.note(f"wrote {shown_output(args.output)}: {args.images:,} images, {size:,} bytes")
    return 0
