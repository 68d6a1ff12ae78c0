"""A cheap guard that a stream file is still the one that was indexed: its size and times."""

from __future__ import annotations

import os
from dataclasses import dataclass, replace


class StreamChangedError(RuntimeError):
    """A stream file changed (size or modification time) or vanished after it was indexed."""


@dataclass(frozen=True)
class FileStamp:
    """What is known of a file when it is indexed: enough to notice that it was replaced,
    truncated, grown or rewritten since (not a checksum: a rewrite that keeps the size within
    the file system's time resolution goes unseen)."""

    size: int
    mtime_ns: int
    device: int = 0
    inode: int = 0

    @classmethod
    def of(cls, path: str | os.PathLike[str]) -> FileStamp:
        return cls.of_stat(os.stat(path))

    @classmethod
    def of_stat(cls, info: os.stat_result) -> FileStamp:
        return cls(info.st_size, info.st_mtime_ns, info.st_dev, info.st_ino)

    def portable(self) -> FileStamp:
        """This stamp without the device and inode numbers, for a check on another machine: on a
        shared file system each machine may number the device (and some the inode) its own way."""
        return replace(self, device=0, inode=0)

    def check(self, path: str | os.PathLike[str], when: str = "after it was indexed") -> None:
        """Raise StreamChangedError when ``path`` is gone or no longer matches this stamp."""
        try:
            now = FileStamp.of(path)
        except FileNotFoundError as err:
            raise StreamChangedError(f"{os.fspath(path)}: the file vanished {when}") from err
        self.check_against(now, path, when)

    def check_against(self, now: FileStamp, path: str | os.PathLike[str], when: str = "after it was indexed") -> None:
        """Raise StreamChangedError unless ``now``, a stamp of ``path`` taken now, matches this one
        (size and time only, when this stamp is portable)."""
        if not (self.device or self.inode):
            now = now.portable()
        if now != self:
            if (now.size, now.mtime_ns) == (self.size, self.mtime_ns):
                how = "another file of the same size and time stands at its path"
            else:
                how = (f"size {self.size} -> {now.size} bytes, modification time {self.mtime_ns} -> "
                       f"{now.mtime_ns} ns")
            raise StreamChangedError(f"{os.fspath(path)}: the file changed {when} ({how}); read it again")
