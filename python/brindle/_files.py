"""Output targets: a new path or a regular file is written beside its target and renamed into
place (the target is replaced only when the new file, or folder, is complete, and left as it was
on any failure); a symbolic link is followed to the file it leads to, which is replaced while the
link stays; a FIFO, device or socket is written straight through, as ``cat > target`` would."""

from __future__ import annotations

import contextlib
import errno
import io
import os
import shutil
import signal
import socket
import stat
import tempfile
import threading
from collections.abc import Iterable, Iterator
from types import FrameType
from dataclasses import dataclass
from typing import Any


def mode_for(target: str) -> int:
    """The target's permission bits when it exists, else those a new file would get."""
    try:
        return os.stat(target).st_mode & 0o7777
    except FileNotFoundError:
        return 0o666 & ~umask()


def umask() -> int:
    """The process's umask, read without changing it where the system tells it (Linux), since
    setting it for a moment would affect files that other threads create meanwhile."""
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    umask = os.umask(0o022)
    os.umask(umask)
    return umask


def fsync_dir(folder: str) -> None:
    """Make the rename durable; some file systems refuse fsync on a directory."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


@contextlib.contextmanager
def signals_deferred() -> Iterator[None]:
    """SIGINT and SIGTERM held back for the block (on the main thread), so that a temporary file
    is never there without the name that the cleanup needs having been stored: a handler that
    raises runs only once the block is left.

    The handlers are replaced for the block, not the signals masked: a mask holds only for the
    main thread, and a signal that another thread (a library's pool, say) takes still runs the
    Python handler on the main thread at once. A signal that came meanwhile is raised again
    when the block ends, under the handler it would have met."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    held: list[int] = []

    def hold(signum: int, frame: FrameType | None) -> None:
        held.append(signum)

    watched = (signal.SIGINT, signal.SIGTERM)
    previous = {s: signal.signal(s, hold) for s in watched}
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        for signum in dict.fromkeys(held):
            signal.raise_signal(signum)


def temp_beside(target: str, *, directory: bool = False) -> str:
    """A new, empty temporary file (or folder) in the target's folder, named after it."""
    folder, name = os.path.split(os.path.abspath(target))
    if directory:
        return tempfile.mkdtemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    fd, temp = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    os.close(fd)
    return temp


def put_in_place(temp: str, target: str, *, directory: bool = False) -> None:
    """Flush a finished temporary file to disk, give it the target's mode and rename it over the
    target (a folder gets the mode a new folder would get); then make the rename durable."""
    if directory:
        os.chmod(temp, 0o777 & ~umask())  # mkdtemp makes it private
    else:
        fd = os.open(temp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.chmod(temp, mode_for(target))
    os.replace(temp, target)
    fsync_dir(os.path.dirname(os.path.abspath(target)))


def remove(path: str) -> None:
    """Remove a temporary file or folder, if it is still there."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


@contextlib.contextmanager
def replacing(target: str) -> Iterator[str]:
    """A temporary path beside ``target`` to write to, put in place when the block ends; on any
    exception, Ctrl-C included, it is removed and ``target`` is untouched."""
    temp = None
    try:
        with signals_deferred():
            temp = temp_beside(target)
        yield temp
        put_in_place(temp, target)
    except BaseException:
        if temp is not None:
            remove(temp)
        raise


# Targets ----------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Target:
    """Where an output named ``given`` goes: ``path`` is the file that the name leads to (symbolic
    links followed, a chain of them or a dangling one too), ``mode`` what is there now (None for
    nothing)."""

    given: str
    path: str
    mode: int | None

    @property
    def special(self) -> bool:
        """A FIFO, device or socket: written straight through, never replaced."""
        return self.mode is not None and not stat.S_ISREG(self.mode)


def output_target(path: str | os.PathLike[str]) -> Target:
    """Resolve an output name; raise OSError for a folder, a loop of links or a missing folder."""
    given = os.fspath(path)
    resolved = os.path.realpath(given)
    try:
        mode: int | None = os.stat(given).st_mode  # follows links; a loop raises ELOOP
    except FileNotFoundError:
        mode = None  # a new file, or a dangling link: the file it names is created
    if mode is not None and stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", given)
    folder = os.path.dirname(resolved)
    if mode is None and not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, f"the folder {folder} does not exist", given)
    return Target(given, resolved, mode)


def open_straight(target: Target) -> int:
    """A descriptor that writes to a special file as it stands: no O_CREAT, no O_TRUNC (a FIFO
    or device keeps what it is). Opening a FIFO waits for its reader, as ``cat > fifo`` does; a
    socket is connected to."""
    if target.mode is not None and stat.S_ISSOCK(target.mode):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(target.path)
        except BaseException:
            sock.close()
            raise
        return sock.detach()
    return os.open(target.path, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))


#: fsync of a pipe, socket or character device fails with these: there is no disk to flush to.
NO_FSYNC = {errno.EINVAL, errno.EROFS, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ESPIPE}


def sync_straight(fd: int) -> None:
    """Flush what was written to a special file (a block device has a disk behind it); the
    refusal of a pipe, socket or character device to be flushed is no failure."""
    try:
        os.fsync(fd)
    except OSError as err:
        if err.errno not in NO_FSYNC:
            raise


def same_file(target: str | int, sources: Iterable[str]) -> str | None:
    """The first of ``sources`` that ``target`` (a path, through any links, or an open
    descriptor) is the same file as, by device and inode (so a hard link counts); None if none."""
    try:
        info = os.fstat(target) if isinstance(target, int) else os.stat(target)
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return None
    for source in sources:
        try:
            other = os.stat(source)
        except OSError:
            continue
        if (other.st_dev, other.st_ino) == (info.st_dev, info.st_ino):
            return source
    return None


class CountingWriter(io.RawIOBase):
    """Writes to a descriptor that cannot seek (a pipe, socket or device) and counts the bytes,
    so that writers that ask where they are (Parquet's, PNG's, PDF's) work on it; it never seeks
    and never closes the descriptor."""

    def __init__(self, fd: int) -> None:
        super().__init__()
        self.fd = fd
        self.position = 0

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        n = os.write(self.fd, data)
        self.position += n
        return n

    def tell(self) -> int:
        return self.position

    def seekable(self) -> bool:
        return False


COPY_BLOCK = 8 * 2**20


def copy_to(path: str, fd: int) -> None:
    """Copy a finished file's bytes to a descriptor (standard output or a socket)."""
    with open(path, "rb") as source:
        while block := source.read(COPY_BLOCK):
            view = memoryview(block)
            while view:
                view = view[os.write(fd, view):]


def printable(text: str) -> str:
    """Text that any output takes, however strict its encoding: the bytes of a name that are not
    UTF-8 (held by Python as lone surrogates, U+DC80 to U+DCFF) are shown as \\xNN; text that
    is valid stays as it is."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        pass
    try:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:  # a surrogate that no byte gave: shown as its code point
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
