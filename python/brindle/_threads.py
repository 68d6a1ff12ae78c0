"""The default worker count: the cores this process may run on."""

from __future__ import annotations

import os


def default_threads() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without sched_getaffinity
        return os.cpu_count() or 1


def resolve_threads(n_threads: int | None) -> int:
    return default_threads() if n_threads is None else n_threads
