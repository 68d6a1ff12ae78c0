"""StreamWriter: one stream file written from Streams and chunks appended in order, from the
source files' own bytes wherever a Stream still is what was read, beside its target and renamed
into place at the end."""

from __future__ import annotations

import errno
import os
import re
import tempfile
import warnings
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import TYPE_CHECKING, Any

import brindle_native as bn
import numpy as np
import numpy.typing as npt

from ._files import (Target, open_straight, output_target, put_in_place, remove, same_file,
                     signals_deferred, sync_straight, temp_beside)
from ._stamp import FileStamp, StreamChangedError
from ._threads import resolve_threads
from ._write import cell_strings, check
from .details import key_lines
from ._remap import inverse_transpose, remap_block
from .origin import Rewrites, StreamIndex, copy_plan, rewrite_plan, touching_joined

if TYPE_CHECKING:
    from .stream import Stream

#: The lines that a Stream written from its columns carries with fixed values, whatever the
#: file it was read from said (its arrays hold no such values).
FIXED_LINES = ("Image serial number (counted from 0)", "hit = 1", "indexed_by", "n_indexing_tries = 1",
               "beam_divergence", "beam_bandwidth", "predict_refine/initial_residual",
               "predict_refine/final_residual", "predict_refine/total_shifts",
               "num_saturated_reflections = 0", "num_implausible_reflections = 0")
FIXED_NOTE = (f"lines with fixed values: {', '.join(FIXED_LINES)}; empty peak lists; every crystal's "
              "lattice_type, centering and unique_axis from the header's unit cell; one detector "
              "shift per image; no other key lines")
# A Stream with its details (read from a file) is written with each image's and crystal's own
# values; what neither its columns nor its details hold is left out.
DETAILS_OWN = "its own serial numbers, hit flags, indexers, lattices and detector shifts"
LEFT_WITHOUT_KEYS = ("the lines that neither its columns nor its details hold (n_indexing_tries, beam_divergence, "
                     "beam_bandwidth, the predict_refine residuals and shifts, the saturated and implausible counts "
                     "and every other key line; read it with keys=True to keep them)")
LEFT_WITHOUT_PEAKS = "peak lists (read it with peaks=True to keep them)"


def details_note(stream: Stream) -> str:
    """What a Stream with details carries when it is written from its columns, and what it lacks."""
    details = stream.details
    keys = details is not None and details.image_keys is not None and details.crystal_keys is not None
    left = [] if keys else [LEFT_WITHOUT_KEYS]
    if details is None or details.peaks is None:
        left.append(LEFT_WITHOUT_PEAKS)
    note = DETAILS_OWN + (" and every key line as read" if keys else "")
    return note + (", but without " + " and without ".join(left) if left else "")


COPY_BLOCK = 64 * 2**20
# Written data is handed to the disk every this many bytes, so that the flush before the rename
# overlaps the copy instead of following it.
FLUSH_EVERY = 64 * 2**20
# The line's text without its line end, so that a CRLF line stays one.
SERIAL_LINE = re.compile(rb"^Image serial number:[^\r\n]*", re.MULTILINE)
# copy_file_range is refused for these; the bytes are then read and written.
NO_COPY_RANGE = {errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EBADF, errno.EPERM,
                 errno.ETXTBSY}


class FixedValuesWarning(UserWarning):
    """A Stream whose columns are not (or no longer) those read from its file was written from its
    columns, so some lines of its chunks carry fixed values instead of the file's."""


class HeaderMismatchError(ValueError):
    """Streams of files whose headers differ would be written under one header."""


def _normalised(header: bytes) -> list[bytes]:
    return header.replace(b"\r\n", b"\n").split(b"\n")


def first_difference(ours: bytes, theirs: bytes) -> tuple[int, bytes, bytes] | None:
    """(line number from 1, our line, their line) of the first line where two headers differ,
    line endings aside; None when they agree."""
    a, b = _normalised(ours), _normalised(theirs)
    for number in range(max(len(a), len(b))):
        line_a = a[number] if number < len(a) else b""
        line_b = b[number] if number < len(b) else b""
        if line_a != line_b or (number < len(a)) != (number < len(b)):
            return number + 1, line_a, line_b
    return None


class StreamWriter:
    """Writes one stream file: a header once, then the chunks of each Stream appended, in order.

    A Stream read from a file (``read_stream``, ``iter_stream``, and their ``select`` and
    ``concat``) is written from that file's own bytes: its chunks verbatim, with the blocks of
    crystals that a selection dropped cut out. A Stream built from arrays, or whose columns,
    texts, header or panels changed since it was read, is written from its columns by the
    formatter, with a ``FixedValuesWarning`` naming the lines that then carry fixed values.

    ``header`` (str or bytes) is written verbatim; by default it is the first appended Stream's
    (the file's own header bytes for a Stream read from a file). Every appended Stream's header
    must agree with it, line endings aside; otherwise ``HeaderMismatchError`` names the first
    differing line, unless ``first_header`` is true, which keeps the writer's header. With
    ``renumber_serials`` the "Image serial number" lines are renumbered 1, 2, 3, ... over the
    whole output (for files joined into one); otherwise every chunk keeps its own.

    ``images``, ``crystals`` and ``reflections`` count what was appended (``append_chunks``
    counts chunks as images and the index's crystal blocks, and no reflections).

    Used as a context manager: the file is written beside ``path`` under a temporary name and
    renamed over it when the block ends without an exception; on any exception (Ctrl-C too) the
    temporary file is removed and ``path`` is left as it was. With ``atomic=False`` it is
    written in place. A symbolic link (or a chain of them, or a dangling one) is followed: the
    file it leads to is written beside and replaced, and the link stays a link. A FIFO, device
    or socket is written straight through (opening a FIFO waits for its reader), and ``path``
    may be an open file descriptor (such as 1, standard output), written to and left open;
    what was written to either before a failure cannot be taken back.
    """

    def __init__(self, path: str | os.PathLike[str] | int, header: str | bytes | None = None, *,
                 n_threads: int | None = None, first_header: bool = False, renumber_serials: bool = False,
                 atomic: bool = True) -> None:
        # An open descriptor (standard output, a pipe) is written to as it stands and left open.
        self._given_fd = path if isinstance(path, int) else -1
        self.path = (("<standard output>" if path == 1 else f"<file descriptor {path}>")
                     if isinstance(path, int) else os.fspath(path))
        self.header: bytes | None = header.encode() if isinstance(header, str) else header
        self.threads = resolve_threads(n_threads)
        self.first_header = first_header
        self.renumber_serials = renumber_serials
        self.atomic = atomic
        self.images = self.crystals = self.reflections = 0
        self.serials = 0
        self._header_written = False
        self._temp: str | None = None
        self._target: Target | None = None
        self._fd = -1
        self._open = False
        self._written = self._flushed = 0
        self._sources: dict[str, int] = {}
        self._warned = False
        # The line end still owed when the last bytes written ended a file without one: it is
        # written before anything that follows, so that no two lines are joined.
        self._owed = b""

    # The file's lifetime --------------------------------------------------------------------

    def __enter__(self) -> StreamWriter:
        self.open()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()

    def open(self) -> None:
        if self._open:
            raise ValueError(f"{self.path}: the writer is already open")
        if self._given_fd >= 0:
            self._open = True
            return
        # A symbolic link is followed: the file it leads to is replaced and the link stays; a
        # FIFO, device or socket is written straight through, without a temporary file.
        self._target = output_target(self.path)
        self._open = True
        if self.atomic and not self._target.special:
            try:
                with signals_deferred():
                    self._temp = temp_beside(self._target.path)
                self._output()
            except BaseException:
                self.abort()  # a with block does not call __exit__ when __enter__ fails
                raise

    @property
    def _straight(self) -> bool:
        """Written straight to a descriptor or a special file: nothing to rename or remove."""
        return self._given_fd >= 0 or (self._target is not None and self._target.special)

    def _output(self) -> int:
        """The output file, created at the first write when not atomic (so that a Stream refused
        before anything is written leaves the target as it was); a special file is opened at the
        first write too (a FIFO waits there for its reader)."""
        if self._fd < 0:
            self._ensure_open()
            if self._given_fd >= 0:
                self._fd = self._given_fd
            elif self._target is not None and self._target.special:
                self._fd = open_straight(self._target)
            else:
                target = self._temp if self._temp is not None else self.path
                self._fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0),
                                   0o666)
        return self._fd

    def close(self) -> None:
        """Finish the file: the header if nothing was appended, then put it in place."""
        try:
            self._ensure_open()
            if not self._header_written:
                self._write_header(self.header or b"")
            if self._straight and self._fd >= 0:
                sync_straight(self._fd)
            self._close_fds()
            self._open = False
            if self._temp is not None and self._target is not None:
                put_in_place(self._temp, self._target.path)
                self._temp = None
        except BaseException:
            self.abort()
            raise

    def abort(self) -> None:
        """Give up: close everything and remove the temporary file (the target stays as it was;
        what was written straight to a special file or descriptor cannot be taken back)."""
        self._close_fds()
        self._open = False
        if self._temp is not None:
            remove(self._temp)
            self._temp = None

    def _close_fds(self) -> None:
        for fd in self._sources.values():
            os.close(fd)
        self._sources.clear()
        if self._fd >= 0:
            fd, self._fd = self._fd, -1
            if fd != self._given_fd:  # a descriptor given to the writer stays open
                os.close(fd)

    def _ensure_open(self) -> None:
        if not self._open:
            raise ValueError(f"{self.path}: the writer is not open (use it in a with block)")

    # Appending ------------------------------------------------------------------------------

    def append(self, stream: Stream) -> None:
        """Append the chunks of ``stream``: its file's own bytes where it still is what was read,
        else formatted from its columns (with a FixedValuesWarning)."""
        self._ensure_open()
        origin = stream.origin
        if origin is not None and origin.holds_for(stream):
            for source in origin.files:
                self._not_over(source)
            for source in origin.files:
                self._agree(source.header, source.path)
            plan = copy_plan(origin)
            self._copy(origin.files, plan, origin.rewrites)
        else:
            self._append_columns(stream)
        self.images += stream.n_images
        self.crystals += stream.n_crystals
        self.reflections += stream.n_reflections

    def append_chunks(self, index: StreamIndex, chunks: npt.ArrayLike | None = None) -> None:
        """Append chunks of an indexed file verbatim (``index_stream``): all of them, or those
        that ``chunks`` (a boolean mask over its chunk rows, or chunk numbers) chooses. No chunk is
        parsed, so this runs at the speed of the disk."""
        self._ensure_open()
        self._not_over(index)
        self._agree(index.header, index.path)
        rows = index.rows
        if chunks is not None:
            chosen = np.asarray(chunks)
            rows = rows[chosen] if chosen.dtype == np.bool_ else rows[np.asarray(chosen, dtype=np.intp)]
        plan = np.zeros((len(rows), 3), dtype=np.int64)
        plan[:, 1:] = rows[:, :2]
        self._copy((index,), touching_joined(plan))
        self.images += len(rows)
        self.crystals += int(rows[:, 2].sum())

    def _not_over(self, index: StreamIndex) -> None:
        """Refuse to write in place over a file that the chunks are copied from: truncating it
        would lose them (written beside and renamed, it is replaced only when complete)."""
        if self._given_fd < 0 and (self.atomic or self._fd >= 0):
            return
        target: str | int = self._given_fd if self._given_fd >= 0 else self.path
        if same_file(target, (index.path,)) is not None:
            raise ValueError(f"{self.path}: is the file the chunks are copied from; write it with "
                             "atomic=True (beside it, then renamed) or to another path")

    # Header ----------------------------------------------------------------------------------

    def _agree(self, header: bytes, path: str | None) -> None:
        if self.header is None:
            self.header = header
        if not self._header_written:
            self._write_header(self.header)
        if self.first_header or header == self.header:
            return
        diff = first_difference(self.header, header)
        if diff is None:
            return
        number, ours, theirs = diff
        where = f"{path}: its header" if path else "the Stream's header"
        raise HeaderMismatchError(
            f"{where} differs from the one being written at line {number}: {_shown(theirs)} instead of "
            f"{_shown(ours)}; headers carry the geometry and cell that the chunks are read with "
            "(keep the first header with first_header=True, or --first-header)")

    def _write_header(self, header: bytes) -> None:
        self._write_all(header)
        self._header_written = True
        if header and not header.endswith(b"\n"):
            self._owed = line_end(header)

    def _pay_line_end(self) -> None:
        """Write the line end owed by a file copied without its final one, now that more follows."""
        if self._owed:
            owed, self._owed = self._owed, b""
            self._write_all(owed)

    # Bytes -----------------------------------------------------------------------------------

    def _write_all(self, data: bytes | memoryview) -> None:
        view = memoryview(data)
        while view:
            written = os.write(self._output(), view)
            view = view[written:]
            self._wrote(written)

    def _wrote(self, n: int) -> None:
        """Count output bytes; when atomic (the file is flushed before its rename anyway), start
        writing the last stretch to disk."""
        self._written += n
        if self.atomic and self._written - self._flushed >= FLUSH_EVERY and hasattr(os, "posix_fadvise"):
            try:
                os.posix_fadvise(self._fd, self._flushed, self._written - self._flushed, os.POSIX_FADV_DONTNEED)
            except OSError:
                pass  # only a hint
            self._flushed = self._written

    def _source_fd(self, index: StreamIndex) -> int:
        """The source file, opened once per writer, checked to be the file that was indexed."""
        fd = self._sources.get(index.path)
        if fd is None:
            try:
                fd = os.open(index.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
            except FileNotFoundError as err:
                raise StreamChangedError(f"{index.path}: the file vanished after it was indexed") from err
            self._sources[index.path] = fd
        index.stamp.check_against(FileStamp.of_stat(os.fstat(fd)), index.path)
        return fd

    def _copy(self, files: tuple[StreamIndex, ...], plan: npt.NDArray[np.int64],
              rewrites: Rewrites | None = None) -> None:
        fds = [self._source_fd(f) if (plan[:, 0] == i).any() else -1 for i, f in enumerate(files)]
        inverses: dict[bytes, npt.NDArray[np.int64]] = {}
        for f, start, end, operator in rewrite_plan(plan, rewrites).tolist():
            if end <= start:
                continue
            self._pay_line_end()
            if operator >= 0 and rewrites is not None:
                block = b"".join(self._blocks(fds[f], files[f], start, end))
                for matrix in rewrites.operators[operator]:  # its steps in turn
                    if (matrix == np.eye(3, dtype=np.int64)).all():
                        continue
                    key = matrix.tobytes()
                    if key not in inverses:
                        inverses[key] = inverse_transpose(matrix)
                    block = remap_block(block, matrix, inverses[key], f"{files[f].path}: the crystal at byte {start}")
                self._write_all(block)
            elif self.renumber_serials:
                self._copy_renumbered(fds[f], files[f], start, end)
            else:
                self._copy_range(fds[f], files[f], start, end)
            if end == files[f].stamp.size and os.pread(fds[f], 1, end - 1) != b"\n":
                # the file's last line has no line end: it gets its file's if anything follows
                self._owed = line_end(files[f].header)
        for i, f in enumerate(files):
            if fds[i] >= 0:
                self._source_fd(f)  # unchanged while it was copied

    def _copy_range(self, src: int, index: StreamIndex, start: int, end: int) -> None:
        pos = start
        fast = True
        while pos < end:
            count = min(end - pos, COPY_BLOCK)
            if fast:
                try:
                    n = os.copy_file_range(src, self._output(), count, pos)
                except OSError as err:
                    if err.errno not in NO_COPY_RANGE:
                        raise
                    fast = False
                    continue
            else:
                block = os.pread(src, min(count, COPY_BLOCK), pos)
                self._write_all(block)
                n = len(block)
            if n == 0:
                raise StreamChangedError(f"{index.path}: the file ended at byte {pos}, before byte {end} "
                                         "that its index reached; read it again")
            pos += n
            if fast:
                self._wrote(n)

    def _blocks(self, src: int, index: StreamIndex, start: int, end: int) -> Iterator[bytes]:
        pos = start
        while pos < end:
            block = os.pread(src, min(end - pos, COPY_BLOCK), pos)
            if not block:
                raise StreamChangedError(f"{index.path}: the file ended at byte {pos}, before byte {end} "
                                         "that its index reached; read it again")
            pos += len(block)
            yield block

    def _copy_serials_replaced(self, src: int, index: StreamIndex, start: int, end: int,
                               serial: Callable[[re.Match[bytes]], bytes]) -> None:
        """Copy [start, end) with each "Image serial number" line replaced by ``serial(match)``."""
        carry = b""
        for block in self._blocks(src, index, start, end):
            data = carry + block
            cut = data.rfind(b"\n") + 1  # whole lines now; the rest waits for the next block
            self._write_all(SERIAL_LINE.sub(serial, data[:cut]))
            carry = data[cut:]
        self._write_all(SERIAL_LINE.sub(serial, carry))

    def _copy_renumbered(self, src: int, index: StreamIndex, start: int, end: int) -> None:
        def serial(_: re.Match[bytes]) -> bytes:
            self.serials += 1
            return b"Image serial number: %d" % self.serials

        self._copy_serials_replaced(src, index, start, end, serial)

    # Formatting from columns -------------------------------------------------------------------

    def _append_columns(self, stream: Stream) -> None:
        check(stream)
        more = native_details(stream)
        header = stream.header.encode()
        self._agree(header, stream.path)
        # Beside the temporary output (the same file system, so the copy below can be done by
        # the kernel); the system's temporary folder for a FIFO, device, socket or descriptor,
        # whose folder (/dev, say) is no place for files.
        folder = None
        if self._target is not None and not self._target.special:
            folder = os.path.dirname(os.path.abspath(self._temp or self._target.path))
        fd, scratch = tempfile.mkstemp(prefix=".brindle-chunks.", suffix=".tmp", dir=folder)
        os.close(fd)
        try:
            arrays = {name: np.ascontiguousarray(array) for name, array in stream.columns.items()}
            # The chunks' lines end as the header's do. write_stream takes that from the header
            # it writes: one empty line of the header's end, left out of the copy below.
            ends = line_end(self.header or b"").decode()
            skip = 0
            if more is None:
                skip = len(ends) if ends == "\r\n" else 0
                bn.write_stream(scratch, arrays, stream.filenames, stream.events, stream.panels,
                                *cell_strings(stream.header), ends if skip else "", n_threads=self.threads)
            else:
                bn.write_chunks(scratch, arrays, stream.filenames, stream.events, stream.panels,
                                *cell_strings(stream.header), "", more, n_threads=self.threads, line_end=ends)
            if not self._warned:
                self._warned = True
                what = f"{stream.path!r}" if stream.path else "a Stream built from arrays"
                warnings.warn(f"{self.path}: {what} is written from its columns (they are not those read "
                              f"from its file, or it has none), with {FIXED_NOTE if more is None else details_note(stream)}",
                              FixedValuesWarning, stacklevel=3)
            src = os.open(scratch, os.O_RDONLY)
            try:
                self._pay_line_end()
                size = os.fstat(src).st_size
                scratch_index = StreamIndex(scratch, FileStamp.of(scratch), b"", np.zeros((0, 4), np.int64))
                if self.renumber_serials:
                    self._copy_renumbered(src, scratch_index, skip, size)
                elif more is not None:  # the images' own serial numbers
                    self._copy_range(src, scratch_index, skip, size)
                else:
                    # the formatter counts serial numbers from 0 in each call: carry them on
                    self._copy_serials_from(src, scratch_index, skip, size, self.images)
            finally:
                os.close(src)
        finally:
            remove(scratch)

    def _copy_serials_from(self, src: int, index: StreamIndex, start: int, size: int, base: int) -> None:
        if not base:
            self._copy_range(src, index, start, size)
            return

        def shifted(match: re.Match[bytes]) -> bytes:
            number = int(match.group(0).split(b":", 1)[1])
            return b"Image serial number: %d" % (number + base)

        self._copy_serials_replaced(src, index, start, size, shifted)


def line_end(header: bytes) -> bytes:
    """The line end of a file with this header: that of its first line (CRLF or LF)."""
    first = header.find(b"\n")
    return b"\r\n" if first > 0 and header[first - 1:first] == b"\r" else b"\n"


def native_details(stream: Stream) -> dict[str, Any] | None:
    """The Stream's details as write_chunks takes them, or None when it has none; peaks on a
    panel the Stream does not name are refused, as reflections are."""
    details = stream.details
    if details is None:
        return None
    more: dict[str, Any] = {}
    for values in (details.images, details.crystals):
        for name, value in values.items():
            more[name] = value if isinstance(value, list) else np.ascontiguousarray(value)
    if details.peaks is not None:
        unknown = int(np.count_nonzero(details.peaks["panel_id"] < 0))
        if unknown:
            raise ValueError(f"{unknown} peaks have panel_id -1 (a panel not in panels); their panel names are "
                             "not known, so they cannot be written")
        more["peaks"] = {name: np.ascontiguousarray(values) for name, values in details.peaks.items()}
    if details.image_keys is not None:
        more["image_keys"] = key_lines(details.image_keys)
    if details.crystal_keys is not None:
        more["crystal_keys"] = key_lines(details.crystal_keys)
    return more


def _shown(line: bytes) -> str:
    text = line.decode("utf-8", "replace")
    return repr(text if len(text) <= 80 else text[:77] + "...")
