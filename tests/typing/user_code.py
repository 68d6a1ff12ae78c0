"""A user's script, type-checked with mypy --strict against the installed package: the package's
own types and the extension module's stubs must be found from outside the source tree."""

import numpy as np
import numpy.typing as npt

import brindle
import brindle_native


def reflections(path: str) -> npt.NDArray[np.int64]:
    rows = brindle_native.index_chunks(path, n_threads=2)
    columns, filenames, events, report = brindle_native.parse_chunks(path, rows, [], n_threads=2)
    stream = brindle.read_stream(path)
    n: int = stream.n_reflections + len(filenames) + len(events) + len(report) + len(columns)
    return np.asarray([n, len(rows)], dtype=np.int64)
