"""What the subcommands share: options, errors, progress, reading files piece by piece, output
written beside its target and renamed into place at the end."""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import io
import math
import os
import stat
import sys
import tempfile
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import IO, Any, NoReturn

from .._stamp import StreamChangedError
from .._threads import MAX_THREADS_PER_CORE, default_threads, max_threads
from .._files import (CountingWriter, Target, copy_to, open_straight, output_target, printable,
                      put_in_place, remove, same_file, signals_deferred, sync_straight, temp_beside)
from ..read import iter_stream
from ..stream import Stream

#: Default piece size of the reading commands: memory holds about one piece's arrays.
DEFAULT_BATCH = 64 * 2**20
#: The largest piece size that --batch-size takes.
MAX_SIZE = 2**40
#: Files smaller than this are read without a progress bar.
PROGRESS_MIN_BYTES = 4 * 10**6
#: With a bar, a file is read in at least this many pieces so that the bar moves.
PROGRESS_STEPS = 50
#: How much of a file is looked at to tell whether it is a stream file.
SNIFF_BYTES = 2**20
STREAM_FORMAT_LINE = b"CrystFEL stream format"
BEGIN_CHUNK = b"----- Begin chunk -----"


class CliError(Exception):
    """A failure to report as one line on standard error, with exit status 2."""


class Interrupted(BaseException):
    """SIGINT or SIGTERM arrived; raised from the signal handler so that cleanup runs."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line, like every other error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see '{self.prog} --help')\n")


class Formatter(argparse.RawDescriptionHelpFormatter):
    """Keeps the description and the examples in the epilog as written."""


# Options --------------------------------------------------------------------------------------


def size_bytes(text: str) -> int:
    """A byte count such as 1048576, 64K, 64M or 1G (binary multiples)."""
    units = {"": 1, "K": 2**10, "M": 2**20, "G": 2**30}
    body = text.strip().upper().removesuffix("B").removesuffix("I")
    unit = body[-1:] if body[-1:] in units else ""
    try:
        value = float(body[: len(body) - len(unit)])
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (use e.g. 64M)") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (use e.g. 64M)")
    if value * units[unit] > MAX_SIZE:  # a piece is held in memory: no machine holds more
        raise argparse.ArgumentTypeError(f"size must be at most {MAX_SIZE // 2**30}G, not {text!r}")
    count = int(value * units[unit])
    if count < 1:
        raise argparse.ArgumentTypeError(f"size must be at least 1 byte, not {text!r}")
    return count


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def quiet_parent() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar, notes or warnings on standard error (errors still show)")
    return parent


def reading_parent() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--threads", type=positive_int, default=default_threads(), metavar="N",
                        help="worker threads for reading (default: the cores this process may use, "
                             f"here %(default)s); more than {MAX_THREADS_PER_CORE} per core (here "
                             f"{max_threads()}) are cut to that, and a piece of the file is read "
                             "on no more threads than it has chunks")
    parent.add_argument("--batch-size", type=size_bytes, metavar="SIZE",
                        help="read the file in pieces of about SIZE bytes, which bounds memory "
                             "(default 64M; K, M and G are binary multiples)")
    return parent


# Terminal -------------------------------------------------------------------------------------


@dataclass
class UI:
    """Where text goes: results to stdout; progress, notes and warnings to stderr."""

    prog: str
    quiet: bool = False
    out: IO[str] = field(default_factory=lambda: sys.stdout)
    err: IO[str] = field(default_factory=lambda: sys.stderr)
    #: the names that were not UTF-8 and have been warned about
    escaped: set[str] = field(default_factory=set)

    def note(self, text: str) -> None:
        if not self.quiet:
            print(printable(f"{self.prog}: {text}"), file=self.err, flush=True)

    def warn(self, where: str, text: str) -> None:
        if not self.quiet:
            print(printable(f"{self.prog}: {where}: warning: {text}"), file=self.err, flush=True)

    def error(self, text: str) -> None:
        print(printable(f"{self.prog}: {text}"), file=self.err, flush=True)

    def name(self, path: str) -> str:
        """A file name as it goes into results and output files (tables, JSON, Parquet and CSV
        columns, plot titles): as given, with the bytes that are not UTF-8 shown as \\xNN and
        one warning per such name."""
        shown = printable(path)
        if shown != path and path not in self.escaped:
            self.escaped.add(path)
            self.warn(shown, "the name is not UTF-8; it is shown and written with \\xNN for each byte that is not")
        return shown

    def wants_progress(self, size: int) -> bool:
        """A bar for files of a few MB or more, when stderr is a terminal and tqdm is installed."""
        return (not self.quiet and size >= PROGRESS_MIN_BYTES and _isatty(self.err)
                and importlib.util.find_spec("tqdm") is not None)

    @contextlib.contextmanager
    def warnings_of(self, where: str, keep: Callable[[Warning], bool] = lambda w: True,
                    words: dict[str, str] | None = None) -> Iterator[None]:
        """Show the warnings raised inside as one line each (or not at all with --quiet); ``words``
        replaces the library's words (a keyword argument) by the command's (an option)."""
        with warnings.catch_warnings():
            warnings.simplefilter("always")

            def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                     file: IO[str] | None = None, line: str | None = None) -> None:
                if isinstance(message, Warning) and not keep(message):
                    return
                text = str(message)
                for library, command in (words or {}).items():
                    text = text.replace(library, command)
                self.warn(where, text)

            warnings.showwarning = show
            yield


def _isatty(stream: IO[str]) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


# Input files ----------------------------------------------------------------------------------


def describe(err: BaseException) -> str:
    """The cause of an error in a few words: the system's text for OS errors, else the message."""
    if isinstance(err, OSError) and err.strerror:
        return err.strerror
    text = str(err).strip() or type(err).__name__
    return text.splitlines()[0]


@contextlib.contextmanager
def about(path: str) -> Iterator[None]:
    """Turn the errors of reading or writing ``path`` into a CliError naming it."""
    try:
        yield
    except CliError:
        raise
    except StreamChangedError as err:  # its message names the file
        raise CliError(describe(err)) from err
    except BrokenPipeError as err:
        if path in (STDOUT, shown_output(STDOUT)):
            raise  # the reader of standard output went away ('| head'): not an error to report
        raise CliError(f"{path}: {describe(err)}") from err
    except (OSError, ValueError, ImportError) as err:
        raise CliError(f"{path}: {describe(err)}") from err


def not_regular(mode: int) -> str:
    """Why a file of this kind is refused, in the words of the native module's refusal."""
    kinds = ((stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISCHR, "a character device"),
             (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))
    what = next((name for test, name in kinds if test(mode)), "a special file")
    return (f"cannot read {what} as a stream file: stream files are read by byte ranges, and only a "
            "regular file has a fixed size and offsets to read them at")


def check_stream_file(path: str) -> int:
    """Raise CliError unless ``path`` is a readable stream file; return its size.

    A stream file starts with its format line, or holds a chunk start line within its first MiB
    (a stream without its header, or streams joined end to end).
    """
    with about(path):
        # Opened without waiting: a FIFO without a writer would hold a plain open forever.
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
        try:
            info = os.fstat(fd)
            if stat.S_ISDIR(info.st_mode):
                raise IsADirectoryError(21, "Is a directory")
            if not stat.S_ISREG(info.st_mode):
                raise CliError(f"{path}: {not_regular(info.st_mode)}")
            head = os.read(fd, SNIFF_BYTES)
        finally:
            os.close(fd)
        size = info.st_size
    if head.startswith(STREAM_FORMAT_LINE) or head.startswith(BEGIN_CHUNK) or b"\n" + BEGIN_CHUNK in head:
        return size
    if not head:
        raise CliError(f"{path}: not a stream file (it is empty)")
    raise CliError(f"{path}: not a stream file (no stream format line and no chunk in its first MiB)")


def pieces(ui: UI, path: str, args: argparse.Namespace, *, label: bool = False,
           peaks: bool = False) -> Iterator[Stream]:
    """The pieces of one stream file from ``iter_stream``, with a progress bar when wanted.

    ``label`` prints the file name above its bar (when several files are read one after another);
    ``peaks`` reads the peak lists too (into each piece's ``details.peaks``).
    """
    size = check_stream_file(path)
    batch: int = args.batch_size or DEFAULT_BATCH
    progress = ui.wants_progress(size)
    if progress:
        batch = min(batch, max(size // PROGRESS_STEPS, 2**20))
        if label:
            print(printable(path), file=ui.err, flush=True)
    with about(path):
        yield from iter_stream(path, batch_bytes=batch, n_threads=args.threads, progress=progress,
                               peaks=peaks)


def line_numbers(path: str, offsets: Iterable[int], block: int = 8 * 2**20) -> dict[int, int]:
    """The 1-based number of the line holding each byte offset, by counting line feeds before it.

    Reads the file once in blocks, up to the largest offset.
    """
    wanted = sorted(set(offsets))
    found: dict[int, int] = {}
    if not wanted:
        return found
    buffer = bytearray(block)
    view = memoryview(buffer)
    position = 0
    lines = 1
    with open(path, "rb") as f:
        for offset in wanted:
            while position < offset:
                n = f.readinto(view[: min(block, offset - position)])
                if not n:
                    break  # past the end of the file: count what is there
                lines += buffer.count(b"\n", 0, n)
                position += n
            found[offset] = lines
    return found


def line_at(path: str, offset: int, width: int = 100) -> str:
    """The line that starts at ``offset``, decoded, cut to ``width`` characters."""
    with open(path, "rb") as f:
        f.seek(offset)
        raw = f.read(4 * width + 4)
    text = raw.split(b"\n", 1)[0].rstrip(b"\r").decode("utf-8", "replace")
    return text if len(text) <= width else text[: width - 1] + "…"


# Output files ---------------------------------------------------------------------------------

#: The output name that means standard output.
STDOUT = "-"


def check_output(target: str, inputs: Sequence[str] = (), *, no_stdout: str | None = None) -> None:
    """Refuse, before anything is read, an output that would destroy an input (the same file by
    any name: a link, a hard link, or standard output redirected to it) and ``-`` where
    ``no_stdout`` says why standard output cannot take this output."""
    if target == STDOUT:
        if no_stdout is not None:
            raise CliError(f"-: {no_stdout}; give a file name")
        source = same_file(_stdout_fd(), inputs)
        if source is not None:
            raise CliError(f"-: standard output is the input {source}; writing to it would destroy "
                           "what is being read")
        return
    source = same_file(target, inputs)
    if source is not None:
        what = "the input" if os.path.abspath(source) == os.path.abspath(target) else f"the input {source}"
        raise CliError(f"{target}: is {what} (the same file); write the output to another file, "
                       "the input would be lost")


def _stdout_fd() -> int:
    """Standard output's descriptor, with what Python buffered for it written first."""
    sys.stdout.flush()
    return sys.stdout.fileno()


def stream_target(target: str) -> str | int:
    """What StreamWriter takes for an output name: standard output's descriptor for ``-``."""
    return _stdout_fd() if target == STDOUT else target


def shown_output(target: str) -> str:
    """The output's name in notes."""
    return "standard output" if target == STDOUT else target


class Output:
    """Where a command writes its output: ``path`` is a temporary file beside the target, to be
    opened by name, or None when the output goes straight to a FIFO, device, socket or standard
    output, through ``stream()`` (which never seeks, and tells writers where it is)."""

    def __init__(self, path: str | None, fd: int = -1) -> None:
        self.path = path
        self.fd = fd
        self._stream: io.BufferedWriter | None = None

    def stream(self) -> IO[bytes]:
        if self._stream is None:
            if self.path is not None:
                raise ValueError("an output file beside its target is opened by its name")
            self._stream = io.BufferedWriter(CountingWriter(self.fd), buffer_size=2**20)
        return self._stream

    def where(self) -> str | IO[bytes]:
        """A name or a file: what writers that take either (Arrow's, NumPy's, Matplotlib's) get."""
        return self.path if self.path is not None else self.stream()

    def finish(self) -> None:
        if self._stream is not None:
            self._stream.flush()
        if self.fd >= 0:
            sync_straight(self.fd)


@contextlib.contextmanager
def output_file(target: str, *, inputs: Sequence[str] = ()) -> Iterator[Output]:
    """The output of a command that writes through a name or a file object.

    A new path or a regular file (the one a symbolic link leads to, for a link) is written beside
    it under a temporary name, flushed to disk and renamed over it at the end; on any failure,
    Ctrl-C or SIGTERM the temporary file is removed and the target is left as it was. A FIFO,
    device or socket, and ``-`` (standard output), are written straight through.
    """
    check_output(target, inputs)
    if target == STDOUT:
        output = Output(None, _stdout_fd())
        yield output
        with about(shown_output(target)):
            output.finish()
        return
    with about(target):
        resolved = output_target(target)
    if not resolved.special:
        with atomic_output(target, inputs=inputs) as temp:
            yield Output(temp)
        return
    with about(target):
        fd = open_straight(resolved)  # a FIFO waits here for its reader
    try:
        output = Output(None, fd)
        yield output
        with about(target):
            output.finish()
    finally:
        os.close(fd)


@contextlib.contextmanager
def atomic_output(target: str, *, directory: bool = False, inputs: Sequence[str] = ()) -> Iterator[str]:
    """A path to write the output to, by name.

    For a new path or a regular file, a temporary path beside the target (for a symbolic link,
    beside the file the link leads to), renamed over it at the end; the link stays a link. The
    file is flushed to disk before the rename. On any failure, Ctrl-C or SIGTERM, the temporary
    file (or folder) is removed and the target is left as it was. A FIFO or device is the path
    itself: it is written straight through. For ``-`` (standard output) and a socket, which
    cannot be opened by name, the file is written to a temporary file in the system's
    temporary folder and its bytes sent there when it is complete.
    """
    check_output(target, inputs)
    if directory:
        if os.path.isdir(target) and os.listdir(target):
            raise CliError(f"{target}: the output folder exists and is not empty; remove it or "
                           "choose another name")
        if os.path.exists(target) and not os.path.isdir(target):
            raise CliError(f"{target}: exists and is not a folder")
        resolved = Target(target, target, None)
    elif target == STDOUT:
        yield from _sent_when_complete(Target(target, target, None))
        return
    else:
        with about(target):
            resolved = output_target(target)
    if resolved.special:
        if resolved.mode is not None and stat.S_ISSOCK(resolved.mode):
            yield from _sent_when_complete(resolved)
        else:
            yield resolved.path  # the writer opens it: written straight through, nothing to rename
        return
    folder = os.path.dirname(os.path.abspath(resolved.path))
    temp = None
    try:
        with about(target):
            if not os.path.isdir(folder):
                raise CliError(f"{target}: the folder {folder} does not exist")
            with signals_deferred():
                temp = temp_beside(resolved.path, directory=directory)
        yield temp
        with about(target):
            put_in_place(temp, resolved.path, directory=directory)
    except BaseException:
        if temp is not None:
            remove(temp)
        raise


def _sent_when_complete(target: Target) -> Iterator[str]:
    """A private temporary file whose bytes go to standard output or the socket at the end."""
    temp = None
    try:
        with signals_deferred():
            fd, temp = tempfile.mkstemp(prefix="brindle-", suffix=".tmp")
            os.close(fd)
        yield temp
        with about(shown_output(target.given)):
            if target.given == STDOUT:
                copy_to(temp, _stdout_fd())
            else:
                out = open_straight(target)
                try:
                    copy_to(temp, out)
                finally:
                    os.close(out)
    finally:
        if temp is not None:
            remove(temp)
