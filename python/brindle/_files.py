"""What writing a file beside its target and renaming it into place needs: the mode the target
has or would get, and a durable rename."""

from __future__ import annotations

import os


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
