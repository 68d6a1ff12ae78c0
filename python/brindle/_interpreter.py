"""The interpreters brindle runs in: its extension module is built for CPython's stable ABI,
which a free-threaded build cannot load, so such an interpreter is refused with a message
instead of a bare ModuleNotFoundError."""

from __future__ import annotations

import sysconfig

FREE_THREADED_MESSAGE = "brindle needs a CPython with the GIL; free-threaded builds are not supported yet"


def check_interpreter() -> None:
    """Raise ImportError in a free-threaded interpreter."""
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        raise ImportError(FREE_THREADED_MESSAGE)
