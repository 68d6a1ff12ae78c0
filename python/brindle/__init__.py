"""brindle: serial-crystallography stream files to NumPy arrays, data frames and MTZ, and back.

``read_stream`` reads a whole file into a ``Stream``; ``iter_stream`` yields consecutive pieces in
bounded memory; ``concat`` joins pieces; ``panel_names`` reads detector panel names from geometry
text. The exact low-level layer is the ``brindle_native`` extension module.
"""

from __future__ import annotations

from ._interpreter import check_interpreter

check_interpreter()

from ._stamp import StreamChangedError
from .columns import Columns
from .geometry import panel_names
from .merging import Ambiguity, Merged
from .origin import Origin, StreamIndex
from .read import ReplacedTextWarning, UnknownPanelWarning, index_stream, iter_stream, read_stream
from .stream import Stream, concat
from .writer import FixedValuesWarning, HeaderMismatchError, StreamWriter

__all__ = [
    "Ambiguity",
    "Columns",
    "FixedValuesWarning",
    "HeaderMismatchError",
    "Merged",
    "Origin",
    "ReplacedTextWarning",
    "Stream",
    "StreamChangedError",
    "StreamIndex",
    "StreamWriter",
    "UnknownPanelWarning",
    "concat",
    "index_stream",
    "iter_stream",
    "panel_names",
    "read_stream",
]
