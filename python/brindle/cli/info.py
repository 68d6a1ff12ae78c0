"""brindle info: what a stream file holds, and what was left out of it and where."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import tempfile
from collections.abc import Iterator
from typing import Any

from ..read import UnknownPanelWarning
from . import sample
from ._common import UI, CliError, Formatter, about, line_numbers, pieces
from ._summary import (CELL_NAMES, REASONS, Summary, cell_stats, finite_or_none, header_facts,
                       resolution_stats)

HELP = "what a stream file holds: counts, rates, indexers, format, cells, resolution, what was left out"
DESCRIPTION = """\
For each FILE: the number of images (and of those with crystals), crystals, reflections and
detector panels, the hit rate, the indexing rate and the images per indexer, the stream format
version and the program that wrote the file, the median unit cell with its interquartile range,
the range of the crystals' resolution limits, and each reason something was left out or
flagged, with its count and the byte offset and line number of its first occurrence. Without
FILE, a small sample stream made by brindle's own generator is read.

The hit rate is the share of images whose "hit" line says 1 among the images that have a hit
line (a hit line that says neither 0 nor 1 counts as none); files written without hit lines say
so. The indexing rate is the share of all images that have at least one crystal. The images are
counted per "indexed_by" value as written (so "none" is a value like any other), most common
first, with the images that have no indexed_by line as "(no indexed_by line)".

--json prints one JSON object per file per line, with the keys file, bytes, format_version,
program, command, images, indexed_images, crystals, reflections, hit_lines (images with a hit
line), hits (of those, the images whose line says 1), hit_rate (hits / hit_lines, or null
without hit lines), indexing_rate (indexed_images / images, or null without images), indexed_by
(value -> images, most common first), no_indexed_by_line (images without that line), panels
(a count), panel_names, cell ({"median": {...}, "iqr": {...}} in Å and degrees, or null),
resolution ({"best", "worst", "median", "without_limit"} in Å) and excluded (reason -> [count,
byte offset, line number]). A file name that is not UTF-8 is shown with \\xNN for each byte
that is not (with a warning), so the output is always valid UTF-8.
Exit status: 0, or 2 when a file could not be read (the others are still shown)."""
EPILOG = """\
examples:
  brindle info                          # the embedded sample
  brindle info run0085.stream
  brindle info --json runs/*.stream > summary.jsonl"""

SAMPLE_LABEL = "<embedded sample>"


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("info", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("files", nargs="*", metavar="FILE", help="stream files (default: the sample)")
    parser.add_argument("--json", action="store_true", help="one JSON object per file, one per line")
    parser.set_defaults(run=run)


def summarise(ui: UI, path: str, args: argparse.Namespace, *, label: bool = False) -> Summary:
    """Read ``path`` piece by piece into a Summary (unknown panels are counted, not warned about)."""
    summary = Summary()
    with ui.warnings_of(path, keep=lambda w: not isinstance(w, UnknownPanelWarning)):
        for piece in pieces(ui, path, args, label=label):
            summary.add(piece)
    return summary


def excluded(path: str, summary: Summary) -> dict[str, list[int]]:
    """reason -> [count, byte offset of the first, its line number]."""
    with about(path):
        lines = line_numbers(path, (offset for _, offset in summary.report.values()))
    return {reason: [count, offset, lines[offset]] for reason, (count, offset) in summary.report.items()}


def record(path: str, label: str, summary: Summary) -> dict[str, Any]:
    """The facts of one file as a JSON-ready dict."""
    facts = header_facts(summary.header)
    stats = cell_stats(summary.cell_array())
    limits = resolution_stats(summary.resolution_array())
    return {
        "file": label,
        "bytes": os.path.getsize(path),
        "format_version": facts.version,
        "program": facts.program,
        "command": facts.command,
        "images": summary.images,
        "indexed_images": summary.indexed_images,
        "crystals": summary.crystals,
        "reflections": summary.reflections,
        "hit_lines": summary.hit_lines,
        "hits": summary.hits,
        "hit_rate": summary.hits / summary.hit_lines if summary.hit_lines else None,
        "indexing_rate": summary.indexed_images / summary.images if summary.images else None,
        "indexed_by": dict(summary.indexed_by.most_common()),
        "no_indexed_by_line": summary.no_indexed_by,
        "panels": len(summary.panels),
        "panel_names": summary.panels,
        "cell": None if not stats.n else {
            "median": {name: finite_or_none(v) for name, v in zip(CELL_NAMES, stats.median, strict=True)},
            "iqr": {name: finite_or_none(v) for name, v in zip(CELL_NAMES, stats.iqr, strict=True)},
        },
        "resolution": {"best": limits.best, "worst": limits.worst, "median": limits.median,
                       "without_limit": limits.without_limit},
        "excluded": excluded(path, summary),
    }


def _plural(n: int, word: str) -> str:
    return f"{n:,} {word}" + ("" if n == 1 else "s")


def _number(value: float | None, digits: int = 2) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def percent(part: int, whole: int) -> str:
    """``part`` of ``whole`` in percent, to a tenth; never rounded to 0 or 100 unless it is that."""
    share = 100.0 * part / whole
    if 0 < part and share < 0.05:
        return "<0.1%"
    if part < whole and share >= 99.95:
        return ">99.9%"
    return f"{share:.1f}%"


#: How the images without an indexed_by line are named among the indexers in the text.
NO_INDEXED_BY = "(no indexed_by line)"


def text(info: dict[str, Any]) -> str:
    """The facts of one file for people."""
    out = [info["file"]]

    def row(name: str, value: str) -> None:
        out.append(f"  {name:<13}{value}")

    version = f"stream format {info['format_version']}" if info["format_version"] else "no format line"
    row("format", version + (f", written by {info['program']}" if info["program"] else ""))
    if info["command"]:
        command = info["command"]
        row("command", command if len(command) <= 100 else command[:99] + "…")
    row("size", f"{info['bytes']:,} bytes")
    row("images", f"{info['images']:,} ({info['indexed_images']:,} with crystals)")
    row("crystals", f"{info['crystals']:,}")
    row("reflections", f"{info['reflections']:,}")
    if info["hit_lines"]:
        row("hit rate", f"{percent(info['hits'], info['hit_lines'])} (hit = 1 in {info['hits']:,} of "
                        f"{info['hit_lines']:,} images with a hit line)")
    else:
        row("hit rate", "no hit lines")
    if info["images"]:
        row("indexing", f"{percent(info['indexed_images'], info['images'])} ({info['indexed_images']:,} "
                        f"of {info['images']:,} images with crystals)")
    else:
        row("indexing", "no images")
    indexers = [(name or '""', count) for name, count in info["indexed_by"].items()]  # an empty value shows
    if info["no_indexed_by_line"]:
        indexers.append((NO_INDEXED_BY, info["no_indexed_by_line"]))
        indexers.sort(key=lambda pair: -pair[1])  # stable: ties keep the order of first appearance
    if not indexers:
        row("indexed_by", "no images")
    width = max((len(name) for name, _ in indexers), default=0)
    digits = max((len(f"{count:,}") for _, count in indexers), default=0)
    for i, (name, count) in enumerate(indexers):
        row("indexed_by" if i == 0 else "", f"{name:<{width}}  {count:>{digits},} images")
    names = info["panel_names"]
    shown = " ".join(names[:4]) + (" …" if len(names) > 4 else "")
    row("panels", f"{info['panels']}" + (f" ({shown})" if names else ""))
    cell = info["cell"]
    if cell is None:
        row("cell", "no crystals")
    else:
        median, iqr = cell["median"], cell["iqr"]
        parts = [f"{label} {_number(median[name])} ({_number(iqr[name])})"
                 for label, name in zip(("a", "b", "c", "al", "be", "ga"), CELL_NAMES, strict=True)]
        row("cell", "  ".join(parts[:3]) + " Å   median (IQR)")
        row("", "  ".join(parts[3:]) + " °")
    limits = info["resolution"]
    if limits["best"] is None:
        row("resolution", "no crystal gives a limit" if info["crystals"] else "no crystals")
    else:
        row("resolution", f"{_number(limits['best'])} to {_number(limits['worst'])} Å "
                          f"(median {_number(limits['median'])} Å) crystal limits"
            + (f"; {_plural(limits['without_limit'], 'crystal')} without one"
               if limits["without_limit"] else ""))
    if not info["excluded"]:
        row("left out", "nothing")
    for i, (reason, (count, offset, line)) in enumerate(info["excluded"].items()):
        row("left out" if i == 0 else "",
            f"{reason}: {count:,} ({REASONS.get(reason, reason)}); first at byte {offset:,}, line {line:,}")
    return "\n".join(out)


@contextlib.contextmanager
def sample_stream() -> Iterator[str]:
    """The embedded sample, written to a temporary folder for as long as it is read."""
    with tempfile.TemporaryDirectory(prefix="brindle-sample-") as folder:
        path = os.path.join(folder, "sample.stream")
        sample.write(path, sample.DEFAULT_IMAGES)
        yield path


def run(args: argparse.Namespace, ui: UI) -> int:
    status = 0
    with contextlib.ExitStack() as stack:
        files = [(path, path) for path in args.files]
        if not files:
            files = [(stack.enter_context(sample_stream()), SAMPLE_LABEL)]
        for i, (path, label) in enumerate(files):
            try:
                info = record(path, ui.name(label), summarise(ui, path, args, label=len(files) > 1))
            except CliError as err:
                ui.error(str(err))
                status = 2
                continue
            if not args.files:
                info["sample"] = True
            if args.json:
                print(json.dumps(info), file=ui.out, flush=True)
                continue
            if i:
                print(file=ui.out)
            if not args.files:
                info["file"] += (f" ({sample.DEFAULT_IMAGES} images from brindle's generator; "
                                 f"'brindle sample -o FILE' writes it)")
            print(text(info), file=ui.out, flush=True)
    return status
