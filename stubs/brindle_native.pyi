"""Type information for the brindle_native extension module."""

import os
from collections.abc import Sequence
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

__all__ = ["PROTOCOL", "__version__", "index_chunks", "parse_chunks", "write_stream", "read_chunks", "write_chunks",
           "resolve_settings"]

_T = TypeVar("_T", bound=np.generic)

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
    peaks: bool = False,
    keys: bool = False,
    learn_panels: bool = False,
) -> tuple[dict[str, np.ndarray], list[str], list[str], dict[str, tuple[int, int]], dict[str, Any]]:
    """``parse_chunks`` with more of the file: returns ``(columns, filenames,
    events, report, more)``, the first four as ``parse_chunks`` gives them
    except that the report also counts ``chunk_unterminated`` (a chunk
    without its end line, at its first byte), ``text_not_utf8`` (a file
    name or event line that is not UTF-8) and, with peaks, ``peak_line``
    (a peak line left out).

    ``more`` is a dict. Always: per image ``serial`` (int64), ``hit`` (int8,
    -1 where not given), ``indexed_by`` (str or None) and ``image_given``
    (uint8 bits: energy 1, camera length 2, peak count 4, serial 8,
    indexer 16); per crystal ``det_shift`` ((n, 2) float32, mm),
    ``lattice_type``, ``centering``, ``unique_axis`` (str or None) and
    ``crystal_given`` (uint8 bits: profile radius 1, resolution 2, shift 4,
    lattice type 8, centering 16, unique axis 32); ``unknown_panels``, each
    panel name of a kept reflection line that ``panel_names`` lacks, with
    ``(count, first_byte_offset)``. With ``layout=True``: ``image_start``
    (int64, where each image's text begins) and ``crystal_block`` ((n, 2)
    int64, each crystal's begin line through its end line). With
    ``peaks=True``: ``peaks``, a dict of ``fs``, ``ss``, ``inverse_d``,
    ``intensity`` (float32, as written), ``panel_id`` (int16) and
    ``image_id`` (int32). With ``keys=True``: ``image_keys`` and
    ``crystal_keys``, each a dict of ``names`` and, per key line, ``row``,
    ``key`` (into names), ``value_end`` (int64) and ``bytes``, the values'
    UTF-8 text one after another. With ``learn_panels=True``, a panel name
    that ``panel_names`` lacks is not unknown but learnt: ``learned_panels``
    lists the names learnt, whose ids follow those of ``panel_names`` (the
    names that kept reflections give, in the order they first do, then the
    names that only peak lines give)."""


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


def write_chunks(
    path: str | os.PathLike[str],
    arrays: dict[str, np.ndarray],
    filenames: Sequence[str],
    events: Sequence[str],
    panel_names: Sequence[str],
    lattice_type: str | None,
    centering: str | None,
    unique_axis: str | None,
    header: str,
    details: dict[str, Any],
    n_threads: int = 1,
    images_per_batch: int = 1024,
    line_end: str | None = None,
) -> None:
    """``write_stream`` with what the file said beyond the columns: ``details``
    is a dict such as ``read_chunks`` gives (``serial``, ``hit``,
    ``image_given``, ``indexed_by``, ``det_shift``, ``crystal_given``,
    ``lattice_type``, ``centering``, ``unique_axis``, and ``peaks`` when
    the peak lists are to be written). Each image and crystal gets its own
    values; a line whose value was not given is left out, and so are the
    lines that neither the columns nor the details hold. ``line_end``
    (``"\\n"`` or ``"\\r\\n"``) ends every line of the chunks; by default the
    header's first line's end does."""


def resolve_settings(
    offsets: npt.NDArray[np.int64],
    ids: npt.NDArray[np.int32],
    values: npt.NDArray[np.float64],
    product: npt.NDArray[np.int32],
    *,
    n_corr: int = 1000,
    min_common: int = 4,
    iterations: int = 6,
    seed: int = 0,
    start: npt.ArrayLike | None = None,
    n_threads: int | None = None,
) -> dict[str, np.ndarray]:
    """Choose each crystal's setting of an indexing ambiguity by correlating the
    crystals with each other (Brehm & Diederichs 2014).

    Crystal i's rows are ``offsets[i]:offsets[i+1]`` (int64); ``ids`` (int32,
    ``(S, M)``) numbers each row's reflection in each of the S settings
    (setting 0 as indexed), distinct within one crystal and setting;
    ``values`` (float64, ``(M,)``) are the rows' intensities; ``product``
    (int32, ``(S, S)``): crystal i in setting s against j in setting t
    correlates as i in setting ``product[t, s]`` against j as indexed. Each
    crystal is correlated with ``n_corr`` others chosen from ``seed`` (all
    others when ``n_corr >= N - 1``), by the Pearson correlation over at least
    ``min_common`` common reflections (0 when one side's values are all
    equal). Then ``iterations`` sweeps in crystal order from ``start`` (or all
    0) move each crystal to its best-scoring setting when that scores higher
    than its own. Returns a dict: ``assignments`` (int32, ``(N,)``), ``f`` and
    ``g`` (float64, ``(iterations, N)``, the score of the crystal's setting and
    the best of the others, NaN where a crystal was skipped), ``changed``
    (int64, moves per sweep) and ``kept`` (int32, ``(N, S)``, partners kept
    per setting). ``n_threads`` defaults to the cores this process may use;
    the result does not depend on it."""


def _read_only(array: npt.NDArray[_T]) -> npt.NDArray[_T]:
    """A read-only view of ``array`` over the same memory, which NumPy cannot
    make writeable again: its base is an owner object that holds ``array``
    and offers no buffer. For the package's Streams read from files; not part
    of ``__all__``."""
