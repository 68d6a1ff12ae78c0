"""Writing beside a target and renaming into place: the target is replaced only when the new
file (or folder) is complete, and left as it was on any failure."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import tempfile
import threading
from collections.abc import Iterator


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
    raises runs only once the block is left."""
    if threading.current_thread() is not threading.main_thread() or not hasattr(signal, "pthread_sigmask"):
        yield
        return
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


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
