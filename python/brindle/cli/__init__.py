"""The ``brindle`` command: look at, check, cut, plot, convert, merge and reindex stream files.

``main(argv)`` runs one subcommand and returns its exit status: 0 done, 1 problems found (check),
2 an error (reported as one line on standard error), 128 + the signal number when interrupted by
SIGINT or SIGTERM (no partial output file is left).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import traceback
from collections.abc import Iterator
from types import FrameType

from . import ambiguity, cells, check, convert, info, merge, sample, select, stats
from ._common import UI, CliError, Formatter, Interrupted, Parser, describe, quiet_parent, reading_parent

COMMANDS = (info, check, select, convert, cells, stats, merge, ambiguity, sample)
READING = {info, check, select, convert, cells, stats, merge, ambiguity}

DESCRIPTION = """\
Look at, check, cut, plot, convert, merge and reindex serial-crystallography stream files.
Run 'brindle COMMAND --help' for the options and examples of each command."""
EPILOG = """\
examples:
  brindle info                                  # what the embedded sample holds
  brindle sample -o sample.stream               # write it, to try the others on
  brindle check sample.stream
  brindle select sample.stream -o indexed.stream --indexed-only
  brindle convert sample.stream -o sample.parquet
  brindle cells sample.stream --plot cells.png
  brindle stats sample.stream --symmetry "C 2 2 21"
  brindle merge sample.stream --symmetry "C 2 2 21" -o sample.mtz
  brindle ambiguity run.stream --symmetry "P 63" -o resolved.stream"""


def version() -> str:
    from importlib import metadata

    try:
        return metadata.version("brindle")
    except metadata.PackageNotFoundError:
        return "(not installed)"


class _Version(argparse.Action):
    """--version, which looks the version up only when asked (the metadata's import is slow)."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        print(f"brindle {version()}")
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="brindle", description=DESCRIPTION, epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("--version", action=_Version, nargs=0, help="show the version and exit")
    parser.add_argument("--traceback", action="store_true",
                        help="on an unexpected failure, print the Python traceback")
    subparsers = parser.add_subparsers(title="commands", metavar="COMMAND", required=True,
                                       dest="command_name",
                                       parser_class=Parser)
    for command in COMMANDS:
        parents = [quiet_parent()] + ([reading_parent()] if command in READING else [])
        command.add(subparsers, parents)
    return parser


def _raise_interrupted(signum: int, frame: FrameType | None) -> None:
    # A second signal while the first one's cleanup runs is ignored, so cleanup finishes.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Interrupted(signum)


@contextlib.contextmanager
def _signals_interrupt() -> Iterator[None]:
    """SIGINT and SIGTERM raise Interrupted for the time of the command (main thread only)."""
    try:
        previous = {s: signal.signal(s, _raise_interrupted) for s in (signal.SIGINT, signal.SIGTERM)}
    except ValueError:  # not the main thread: signals cannot be handled here
        yield
        return
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def main(argv: list[str] | None = None) -> int:
    """Run the ``brindle`` command with ``argv`` (default: the process's arguments)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as done:  # --help, --version or a usage error, already printed
        return done.code if isinstance(done.code, int) else 2
    prog = f"brindle {args.command_name}"
    ui = UI(prog=prog, quiet=args.quiet)
    try:
        with _signals_interrupt():
            status: int = args.run(args, ui)
            return status
    except CliError as err:
        ui.error(str(err))
        return 2
    except ImportError as err:  # a missing extra: the message names it
        ui.error(describe(err))
        return 2
    except Interrupted as stop:
        print(f"{prog}: interrupted by {signal.Signals(stop.signum).name}",
              file=sys.stderr, flush=True)
        return 128 + stop.signum
    except KeyboardInterrupt:  # outside the handler's time, or when it could not be installed
        print(f"{prog}: interrupted", file=sys.stderr, flush=True)
        return 128 + signal.SIGINT
    except BrokenPipeError:  # the reader of standard output went away (e.g. '| head')
        _silence_stdout()
        return 1
    except Exception as err:  # an unexpected failure: one line, unless --traceback
        if args.traceback:
            traceback.print_exc()
        else:
            ui.error(f"unexpected {type(err).__name__}: {describe(err)} "
                     f"(run with 'brindle --traceback' for details)")
        return 2


def _silence_stdout() -> None:
    """Point standard output at /dev/null so the interpreter's final flush does not fail again."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
