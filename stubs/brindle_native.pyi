"""Type information for the brindle_native extension module."""

import os
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["PROTOCOL", "__version__", "index_chunks", "parse_chunks", "write_stream"]

PROTOCOL: int
__version__: str

def index_chunks(
    path: str | os.PathLike[str],
    n_threads: int = 1,
    max_crystals: int | None = None,
) -> npt.NDArray[np.int64]:
    """Index the chunks of a stream: an ``(n, 4)`` int64 array of
    ``(start, end, n_crystals, n_obs_upper)`` in file order. With
    ``max_crystals``, stop after the chunk that brings the total to at least
    that many crystals (serial)."""

def parse_chunks(
    path: str | os.PathLike[str],
    chunks: npt.NDArray[np.int64],
    panel_names: Sequence[str],
    n_threads: int = 1,
) -> tuple[dict[str, np.ndarray], list[str], list[str], dict[str, tuple[int, int]]]:
    """Parse chunk rows (from ``index_chunks``, file order) into columns.

    Returns ``(columns, filenames, events, report)``: columns is a dict of
    numpy arrays named as in ``_allocate_tensors``; report maps each exclusion
    reason that occurred to ``(count, first_byte_offset)``."""

def read_chunks(
    path: str | os.PathLike[str],
    chunks: npt.NDArray[np.int64],
    panel_names: Sequence[str],
    n_threads: int = 1,
    layout: bool = False,
) -> tuple[dict[str, np.ndarray], list[str], list[str], dict[str, tuple[int, int]], dict[str, np.ndarray] | None]:
    """``parse_chunks`` with more of the file: returns ``(columns, filenames,
    events, report, layout)``. The report also counts ``chunk_unterminated``
    (a chunk without its end line, at the chunk's first byte) and
    ``text_not_utf8`` (a file name or event line that is not UTF-8). With
    ``layout=True``, layout is ``{"image_start": (n_images,) int64,
    "crystal_block": (n_crystals, 2) int64}``: the byte offset at which each
    image's text begins (its chunk's first line, or its file name line when
    the chunk already gave an image) and each crystal's block from its
    begin line through its end line; otherwise None."""


def write_stream(
    path: str | os.PathLike[str],
    arrays: dict[str, np.ndarray],
    filenames: Sequence[str],
    events: Sequence[str],
    panel_names: Sequence[str],
    lattice_type: str | None,
    centering: str | None,
    unique_axis: str | None,
    header: str,
    n_threads: int = 1,
    images_per_batch: int = 1024,
) -> None:
    """Write a ``.stream`` file: ``header`` verbatim, then one chunk per image.

    ``arrays`` holds the observation (sorted by crystal), crystal and image
    columns under their ``_allocate_tensors`` names; ``panel_names`` covers
    every ``panel_id``; unit-cell fields that are ``None`` are omitted."""
