"""The default worker count: the cores this process may run on."""

from __future__ import annotations

import os

#: A count given beyond this many workers per core is cut to it: more threads than that only
#: cost, and enough of them exhaust the process limit.
MAX_THREADS_PER_CORE = 4


def default_threads() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without sched_getaffinity
        return os.cpu_count() or 1


def max_threads() -> int:
    return MAX_THREADS_PER_CORE * max(default_threads(), 1)


def resolve_threads(n_threads: int | None) -> int:
    """``n_threads``, or the cores this process may use when None, cut to ``max_threads()``."""
    if n_threads is None:
        return default_threads()
    if n_threads < 1:
        raise ValueError(f"n_threads must be at least 1, got {n_threads}")
    return min(n_threads, max_threads())
