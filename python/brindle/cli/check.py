"""brindle check: exit status 0 for a stream file that reads whole, 1 when anything was left out."""

from __future__ import annotations

import argparse
from typing import Any

from ._common import UI, CliError, Formatter, about, line_at
from ._summary import REASONS
from .info import excluded, summarise

HELP = "exit 0 when a stream file reads whole, 1 when something was left out or flagged"
DESCRIPTION = """\
Reads each FILE and lists each kind of problem the reader met: records left out as malformed,
values that did not read, and reflections on panels that the geometry does not name. For each
kind: how many, and the first one's byte offset, line number and line (cut to 100 characters).
The reader gives only the first occurrence of each kind, with the count of all.

Exit status: 0 when no file has a problem, 1 when any has, 2 when a file could not be read."""
EPILOG = """\
examples:
  brindle check run0085.stream
  brindle check -q runs/*.stream && echo "all clean"
  brindle check run0085.stream || brindle info run0085.stream"""


def add(subparsers: Any, parents: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser("check", parents=parents, help=HELP, description=DESCRIPTION,
                                   epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="stream files")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace, ui: UI) -> int:
    status = 0
    for path in args.files:
        try:
            summary = summarise(ui, path, args, label=len(args.files) > 1)
            problems = excluded(path, summary)
            with about(path):
                lines = {offset: line_at(path, offset) for _, offset, _ in problems.values()}
        except CliError as err:
            ui.error(str(err))
            status = 2
            continue
        name = ui.name(path)
        if not problems:
            if not ui.quiet:
                print(f"{name}: ok ({summary.images:,} images, {summary.crystals:,} crystals, "
                      f"{summary.reflections:,} reflections)", file=ui.out, flush=True)
            continue
        status = max(status, 1)
        kinds = len(problems)
        print(f"{name}: {kinds} kind{'s' if kinds > 1 else ''} of problem", file=ui.out)
        for reason, (count, offset, line) in problems.items():
            meaning = f" ({REASONS[reason]})" if reason in REASONS else ""
            print(f"  {reason}{meaning}: {count:,}\n"
                  f"    first at byte {offset:,}, line {line:,}: {lines[offset]!r}", file=ui.out)
        ui.out.flush()
    return status
