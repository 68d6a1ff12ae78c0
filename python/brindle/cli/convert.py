"""brindle convert: stream files to Parquet, CSV, MTZ, npz or one stream file."""

from __future__ import annotations

import argparse
import importlib
import os
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor, wait
from typing import Any, cast

import numpy as np

from .._extras import require
from ..frames import numeric_array, text_array
from ..read import index_stream, read_stream
from ..frames import Level
from ..stream import Stream, concat
from ..writer import HeaderMismatchError, StreamWriter
from ._common import (UI, CliError, Formatter, about, atomic_output, check_output, check_stream_file,
                      describe, output_file, pieces, shown_output, stream_target)

HELP = "convert stream files to Parquet, CSV, MTZ, npz or one stream file"
FORMATS = ("parquet", "csv", "mtz", "npz", "stream")
SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".mtz": "mtz", ".npz": "npz",
            ".stream": "stream"}
LEVELS = ("reflections", "crystals", "images", "peaks")
DESCRIPTION = """\
Converts the stream FILEs into one output OUT, in the format that --format names or, without it,
that OUT's suffix names (.parquet or .pq, .csv, .mtz, .npz, .stream).

parquet, csv  one table of the chosen --level (reflections, crystals, images or peaks), with
              the columns of brindle's frames (crystal and image keys that join the levels, h k
              l, ..., panel) plus 'file', the input path as given. The keys count on from one
              input to the next, so they are unique over the whole output. Written piece by
              piece as the files are read, so memory stays at about two pieces (--batch-size)
              whatever the size.
              --peaks (the same as --level peaks) writes the peak search's lists: one row per
              peak line with image, fs, ss, inverse_d (1/d in nm^-1, as written), intensity,
              panel and file. A peak line that does not read, or that names a panel the file's
              geometry does not list (its panel is left empty), is counted in a warning.
              A 'file' whose name is not UTF-8 is written with those bytes as \\xNN (warned).
stream        the inputs' chunks as they stand, one file after another, under the first file's
              header (a copy of FILE when there is one input). The headers must agree, line
              endings aside; otherwise the first differing line is named, unless --first-header.
              Serial numbers stay as in each file unless --renumber-serials (only when several
              files are joined). Written piece by piece.
mtz           unmerged MTZ (H K L M/ISYM BATCH I SIGI XDET YDET) for merging programs; needs
              --spacegroup. Batches are numbered by image (or --mtz-batches crystal) from 1 on,
              continuing from one input to the next.
npz           the 23 columns of brindle's Stream under their names, with filenames, events,
              panels and input_file (each image's input path).

mtz and npz are built in memory: they hold the arrays of all inputs at once, not one piece.

With --scheduler ADDRESS (a Dask scheduler, or 'local' for a cluster of this machine's cores)
the files are converted by the cluster into a Parquet dataset: OUT is a folder and the format
must be parquet. This needs brindle's dask support (pip install 'brindle[dask]').

The output is written beside OUT under a temporary name and renamed at the end, so an interrupted
or failed run leaves no partial output (beside the file a symbolic link leads to, for a link).
A FIFO or device is written straight through. -o - writes stream and csv output to standard
output; parquet, mtz and npz, which are read by seeking to their index, need a file. OUT may
not be one of the FILEs."""
EPILOG = """\
examples:
  brindle convert run0085.stream -o run0085.parquet
  brindle convert runs/*.stream -o crystals.csv --level crystals
  brindle convert run0085.stream -o peaks.parquet --peaks
  brindle convert run0085.stream -o run0085.mtz --spacegroup "C 2 2 21"
  brindle convert runs/*.stream -o all.stream
  brindle convert run0085.stream -o - --format csv --level crystals | head
  brindle convert runs/*.stream -o dataset/ --format parquet --scheduler tcp://head:8786"""

# Parquet columns worth dictionary encoding (few distinct values); floats are written plain,
# where trying a dictionary first costs more time than it saves space.
DICTIONARY_COLUMNS = ("file", "panel", "crystal", "image", "h", "k", "l", "crystal_in_image",
                      "n_refl", "filename", "event", "n_peaks")


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("convert", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="stream files to read")
    parser.add_argument("-o", "--output", required=True, metavar="OUT", help="file (or folder) to write")
    parser.add_argument("--format", choices=FORMATS, help="output format (default: from OUT's suffix)")
    parser.add_argument("--level", choices=LEVELS,
                        help="parquet and csv: one row per reflection, crystal, image or peak "
                             "(default reflections)")
    parser.add_argument("--peaks", action="store_true",
                        help="parquet and csv: the peak lists, one row per peak (--level peaks)")
    parser.add_argument("--spacegroup", metavar="SG",
                        help="mtz: the space group, a name such as 'P 43 21 2' or a number")
    parser.add_argument("--mtz-batches", choices=("image", "crystal"), default="image",
                        help="mtz: one batch per image or per crystal (default %(default)s)")
    parser.add_argument("--first-header", action="store_true",
                        help="stream: keep the first file's header even where the others' differ")
    parser.add_argument("--renumber-serials", action="store_true",
                        help="stream, several inputs: number the images 1, 2, 3, ... over the output "
                             "(default: each chunk keeps its own serial number)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="convert on a Dask cluster (a scheduler address, or 'local') into a "
                             "Parquet dataset folder")
    parser.set_defaults(run=run)


def output_format(args: argparse.Namespace) -> str:
    if args.format:
        return str(args.format)
    suffix = os.path.splitext(args.output.rstrip("/" + os.sep))[1].lower()
    if args.scheduler and suffix in ("", ".parquet", ".pq"):
        return "parquet"
    if suffix not in SUFFIXES:
        raise CliError(f"{args.output}: unknown output format {suffix or '(no suffix)'!r}; "
                       f"give --format ({', '.join(FORMATS)})")
    return SUFFIXES[suffix]


def chosen_level(args: argparse.Namespace) -> str | None:
    """The level that --level or --peaks names, or None when neither is given."""
    if args.peaks and args.level not in (None, "peaks"):
        raise CliError(f"--peaks is --level peaks; it does not go with --level {args.level}")
    return "peaks" if args.peaks else args.level


def run(args: argparse.Namespace, ui: UI) -> int:
    fmt = output_format(args)
    given = chosen_level(args)
    if given and fmt not in ("parquet", "csv"):
        option = "--peaks" if args.peaks else "--level"
        raise CliError(f"{option} applies to parquet and csv output, not {fmt}")
    if args.spacegroup is not None and fmt != "mtz":
        raise CliError(f"--spacegroup applies to mtz output, not {fmt}")
    if (args.first_header or args.renumber_serials) and fmt != "stream":
        raise CliError(f"--first-header and --renumber-serials apply to stream output, not {fmt}")
    level = given or "reflections"
    check_output(args.output, args.files, no_stdout=no_stdout(fmt, args.scheduler))
    if args.scheduler:
        if fmt != "parquet":
            raise CliError(f"with --scheduler the output is a Parquet dataset folder; "
                           f"--format must be parquet, not {fmt}")
        return on_cluster(args, ui, level)
    if fmt in ("parquet", "csv"):
        require("pyarrow", "arrow", f"{fmt} output")
        write_tables(args, ui, fmt, level)
    elif fmt == "stream":
        write_streams(args, ui)
    elif fmt == "mtz":
        write_mtz(args, ui)
    else:
        write_npz(args, ui)
    return 0


def no_stdout(fmt: str, scheduler: str | None) -> str | None:
    """Why the output cannot go to standard output, or None when it can (text written in order)."""
    if scheduler:
        return "with --scheduler the output is a folder"
    if fmt in ("stream", "csv"):
        return None
    return f"{fmt} output is read by seeking to its index, so it needs a file"


def each_piece(args: argparse.Namespace, ui: UI, *, peaks: bool = False) -> Iterator[tuple[str, Stream]]:
    """(input path, piece) of every input in turn, with its warnings shown as one line each;
    ``peaks`` reads the peak lists too.

    The pieces' file-wide crystal and image numbers count on from one input to the next, so the
    keys of the output are unique over all inputs and join its levels on their own.
    """
    crystals = images = 0  # of the inputs before this one
    for path in args.files:
        file_crystals = file_images = 0
        with ui.warnings_of(path):
            for piece in pieces(ui, path, args, label=len(args.files) > 1, peaks=peaks):
                file_crystals = piece.first_crystal + piece.n_crystals
                file_images = piece.first_image + piece.n_images
                piece.first_crystal += crystals
                piece.first_image += images
                yield path, piece
        crystals += file_crystals
        images += file_images


# Parquet and CSV ------------------------------------------------------------------------------


def _table(piece: Stream, level: str, name: str) -> Any:
    """The piece's table of ``level`` with the column 'file' (``name``, the input as shown)."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    table = piece.to_arrow(cast(Level, level))
    n = table.num_rows
    file_column = pa.DictionaryArray.from_arrays(numeric_array(np.zeros(n, dtype=np.int32)),
                                                 text_array([name]))
    return table.append_column("file", file_column)


class Behind:
    """Runs one write at a time on a worker thread, so that the next piece is read meanwhile.

    At most two pieces are held: the one being written and the one being read. A failed write
    raises at the next ``submit`` or at ``wait``.
    """

    def __init__(self) -> None:
        self.pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="brindle-write")
        self.pending: Future[None] | None = None

    def submit(self, write: Callable[..., None], *args: Any) -> None:
        self.wait()
        self.pending = self.pool.submit(write, *args)

    def wait(self) -> None:
        pending, self.pending = self.pending, None
        if pending is not None:
            pending.result()

    def close(self) -> None:
        """Let a running write end (after a failure too: the file is closed after it)."""
        try:
            if self.pending is not None:
                wait([self.pending])
        finally:
            self.pool.shutdown(wait=True)


def write_tables(args: argparse.Namespace, ui: UI, fmt: str, level: str) -> None:
    import pyarrow.csv as pcsv  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    rows = 0
    lost: dict[str, PeakLosses] = {}
    with output_file(args.output, inputs=args.files) as output:
        writer: Any = None
        behind = Behind()
        try:
            for path, piece in each_piece(args, ui, peaks=level == "peaks"):
                if level == "peaks":
                    lost.setdefault(path, PeakLosses()).add(piece)
                table = _table(piece, level, ui.name(path))
                del piece  # the table holds the columns it needs
                with about(args.output):
                    if writer is None:
                        if fmt == "parquet":
                            names = [n for n in DICTIONARY_COLUMNS if n in table.schema.names]
                            writer = pq.ParquetWriter(output.where(), table.schema, use_dictionary=names)
                        else:
                            writer = pcsv.CSVWriter(output.where(), table.schema)
                    if table.num_rows:
                        behind.submit(writer.write_table, table)
                rows += table.num_rows
                del table
            with about(args.output):
                behind.wait()
        finally:
            behind.close()
            if writer is not None:
                writer.close()
    for path, losses in lost.items():
        losses.warn(ui, path)
    ui.note(f"wrote {shown_output(args.output)}: {rows:,} rows ({level})")


class PeakLosses:
    """What the peak table of one file lacks: peak lines that did not read, and peaks whose panel
    is not among the file's panel names (kept, with an empty panel)."""

    def __init__(self) -> None:
        self.unread = 0
        self.first_unread: int | None = None
        self.unknown_panel = 0

    def add(self, piece: Stream) -> None:
        count, offset = piece.report.get("peak_line", (0, 0))
        if count:
            self.unread += count
            self.first_unread = offset if self.first_unread is None else min(self.first_unread, offset)
        if piece.details is not None and piece.details.peaks is not None:
            self.unknown_panel += int(np.count_nonzero(piece.details.peaks["panel_id"] < 0))

    def warn(self, ui: UI, path: str) -> None:
        if self.unread:
            ui.warn(path, f"{self.unread:,} peak lines do not read and are left out, the first at "
                          f"byte {self.first_unread:,}")
        if self.unknown_panel:
            ui.warn(path, f"{self.unknown_panel:,} peaks name a panel that is not among the file's panel "
                          "names; they are kept with an empty panel")


# Stream ---------------------------------------------------------------------------------------


def write_streams(args: argparse.Namespace, ui: UI) -> None:
    if args.renumber_serials and len(args.files) < 2:
        raise CliError("--renumber-serials applies when several files are joined into one stream")
    # Nothing is chosen, so nothing needs a parse: each file's chunks are copied as the index
    # finds them.
    with about(args.output), StreamWriter(stream_target(args.output), n_threads=args.threads,
                                          first_header=args.first_header,
                                          renumber_serials=args.renumber_serials) as writer:
        for path in args.files:
            check_stream_file(path)
            with about(path):
                index = index_stream(path, n_threads=args.threads)
            try:
                writer.append_chunks(index)
            except HeaderMismatchError as err:
                raise CliError(describe(err)) from None
    ui.note(f"wrote {shown_output(args.output)}: {writer.images:,} chunks from {len(args.files)} file(s)")


# MTZ and npz: whole files in memory -------------------------------------------------------------


def whole(args: argparse.Namespace, ui: UI) -> list[tuple[str, Stream]]:
    """Each input read whole, with its warnings shown."""
    out: list[tuple[str, Stream]] = []
    for path in args.files:
        size = check_stream_file(path)
        with ui.warnings_of(path):
            if ui.wants_progress(size):
                out.append((path, concat(list(pieces(ui, path, args, label=len(args.files) > 1)))))
            else:
                with about(path):
                    out.append((path, read_stream(path, n_threads=args.threads)))
    return out


def _joined(streams: list[tuple[str, Stream]]) -> Stream:
    return streams[0][1] if len(streams) == 1 else concat([s for _, s in streams])


def write_mtz(args: argparse.Namespace, ui: UI) -> None:
    if args.spacegroup is None:
        raise CliError(f"{args.output}: MTZ output needs --spacegroup (a name such as 'P 43 21 2' "
                       f"or a number)")
    require("gemmi", "mtz", "MTZ output")
    from ..mtz import spacegroup_of

    spacegroup: Any = args.spacegroup.strip()
    try:
        group = spacegroup_of(int(spacegroup) if spacegroup.isdigit() else spacegroup)
    except (ValueError, TypeError) as err:
        raise CliError(f"--spacegroup: {describe(err)}") from None
    streams = whole(args, ui)
    stream = _joined(streams)
    words = {"batch='crystal'": "--mtz-batches crystal"}
    with atomic_output(args.output, inputs=args.files) as temp, about(args.output), \
            ui.warnings_of(args.output, words=words):
        stream.to_mtz(temp, group, batch=args.mtz_batches)
    if len(streams) > 1:
        first = 1
        for path, s in streams:
            count = s.n_images if args.mtz_batches == "image" else s.n_crystals
            ui.note(f"{path}: batches {first} to {first + count - 1}")
            first += count
    ui.note(f"wrote {args.output}: {stream.n_reflections:,} reflections in batches of "
            f"{args.mtz_batches}s, space group {group.hm}")


def write_npz(args: argparse.Namespace, ui: UI) -> None:
    streams = whole(args, ui)
    stream = _joined(streams)
    arrays: dict[str, Any] = dict(stream.columns)
    arrays["filenames"] = np.array(stream.filenames, dtype=str)
    arrays["events"] = np.array(stream.events, dtype=str)
    arrays["panels"] = np.array(stream.panels, dtype=str)
    arrays["input_file"] = np.array([ui.name(path) for path, s in streams for _ in range(s.n_images)], dtype=str)
    with output_file(args.output, inputs=args.files) as output, about(args.output):
        if output.path is None:
            np.savez(output.stream(), **arrays)
        else:
            with open(output.path, "wb") as f:
                np.savez(f, **arrays)
    ui.note(f"wrote {args.output}: {stream.n_images:,} images, {stream.n_crystals:,} crystals, "
            f"{stream.n_reflections:,} reflections")


# Dask -------------------------------------------------------------------------------------------


def _dask_module() -> Any:
    try:
        return importlib.import_module("brindle.dask")
    except ImportError as err:
        if err.name == "brindle.dask":
            raise CliError("--scheduler: this brindle has no Dask support (no brindle.dask module)") from None
        raise CliError(f"--scheduler: {describe(err)}") from None


def on_cluster(args: argparse.Namespace, ui: UI, level: str) -> int:
    convert: Callable[..., None] = _dask_module().convert_to_parquet
    total = sum(check_stream_file(path) for path in args.files)
    with atomic_output(args.output, directory=True, inputs=args.files) as temp, about(args.output):
        convert([os.path.abspath(p) for p in args.files], temp, scheduler=args.scheduler, level=level,
                partition_bytes=args.batch_size, progress=ui.wants_progress(total))
    ui.note(f"wrote the Parquet dataset {args.output}")
    return 0
