"""Stream: the columns of a stream file (or of a piece of one) with its texts, report and header."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from . import frames, merging, mtz, physics
from .columns import COLUMN_NAMES, CRYSTAL_COLUMNS, REFLECTION_COLUMNS, ColumnName, Columns, as_columns
from .details import Details
from .frames import Level
from .origin import Origin, joined, selected
from .writer import StreamWriter

if TYPE_CHECKING:
    import os

    import pandas as pd
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]




@dataclass(eq=False, repr=False)
class Stream:
    """The content of a stream file, or of a consecutive piece of one, as flat columns.

    ``columns`` holds the 23 arrays of ``brindle_native.parse_chunks`` under the same names,
    dtypes and shapes (``brindle.columns.Columns``), except that ``panel_id`` is -1 for a reflection whose panel is not in
    ``panels``. ``crystal_id`` and ``image_id`` index this Stream's own arrays. ``first_crystal``
    and ``first_image`` are the file-wide numbers of this piece's first crystal and image (0 for a
    whole file). ``report`` maps each reason something was left out or flagged to
    ``(count, byte offset of the first occurrence)``.

    ``details`` holds what the file says beyond the columns (see ``brindle.details``): serial
    numbers, hit flags, indexers, each crystal's lattice and detector shift, which values the
    lines gave, and with ``peaks=True`` or ``keys=True`` the peak lists and key lines; a Stream
    built from arrays has none.

    ``origin`` links a Stream read from a file to that file's bytes (see ``brindle.origin``):
    while its columns, details, file names, events, header and panels are those read, ``write``
    copies the file's own chunks. Every array of such a Stream (columns, details, origin) is
    read-only for good, so a change takes a copy, and a Stream holding a copy is written from its
    columns. A Stream built from arrays has no origin, and its arrays stay as they were passed.
    """

    columns: Columns
    filenames: list[str]
    events: list[str]
    report: dict[str, tuple[int, int]] = field(default_factory=dict)
    header: str = ""
    panels: list[str] = field(default_factory=list)
    path: str | None = None
    first_crystal: int = 0
    first_image: int = 0
    origin: Origin | None = field(default=None, compare=False)
    details: Details | None = field(default=None, compare=False)

    @property
    def n_images(self) -> int:
        return int(self.columns["beam_energy"].shape[0])

    @property
    def n_crystals(self) -> int:
        return int(self.columns["n_refl"].shape[0])

    @property
    def n_reflections(self) -> int:
        return int(self.columns["I"].shape[0])

    def __len__(self) -> int:
        return self.n_reflections

    def __repr__(self) -> str:
        where = f" {self.path!r}" if self.path is not None else ""
        text = (f"<brindle.Stream{where}: {self.n_images:,} images, {self.n_crystals:,} crystals, "
                f"{self.n_reflections:,} reflections, {len(self.panels)} panels")
        if self.first_image or self.first_crystal:
            text += f", from image {self.first_image:,} and crystal {self.first_crystal:,}"
        if self.report:
            text += "; " + ", ".join(f"{reason} {count:,}" for reason, (count, _) in self.report.items())
        return text + ">"

    # Conversions, in their own modules so that pandas, pyarrow and gemmi load only when used.

    def to_pandas(self, level: Level = "reflections") -> pd.DataFrame:
        """A flat data frame of one level (see ``brindle.frames``); needs ``brindle[pandas]``."""
        return frames.to_pandas(self, level)

    def to_arrow(self, level: Level = "reflections") -> pa.Table:
        """An Arrow table of one level; needs ``brindle[arrow]``."""
        return frames.to_arrow(self, level)

    def to_parquet(self, path: str | os.PathLike[str], level: Level = "reflections") -> None:
        """Write one level as a Parquet file; needs ``brindle[arrow]``."""
        frames.to_parquet(self, path, level)

    def to_mtz(self, path: str | os.PathLike[str], spacegroup: Any, *,
               batch: Literal["image", "crystal"] = "image") -> None:
        """Write the reflections as an unmerged MTZ file; ``spacegroup`` is a name, a number or a
        ``gemmi.SpaceGroup``; needs ``brindle[mtz]``."""
        mtz.to_mtz(self, path, spacegroup, batch=batch)

    def merge(self, symmetry: Any, *, anomalous: bool = False, cell: Sequence[float] | None = None,
              d_min: float | None = None, d_max: float | None = None,
              scale: str | None = None, sigma: str = "propagated",
              min_observations: int = merging.MIN_OBSERVATIONS,
              ambiguity: merging.Ambiguity | None = None) -> merging.Merged:
        """Merge the reflections in the space group ``symmetry`` (a name, a number or a
        ``gemmi.SpaceGroup``): merged intensities, and figures of merit per resolution shell
        through ``stats``; ``scale`` ("linear" or "gb") scales each crystal first, fitting only
        crystals with at least ``min_observations`` observations to fit; ``sigma`` is what a
        merged σ(I) is ("propagated" or "spread"); ``ambiguity`` (from ``resolve_ambiguity``)
        merges the crystals in their resolved settings; see ``brindle.merging``. Needs
        ``brindle[mtz]``."""
        return merging.merge(self, symmetry, anomalous=anomalous, cell=cell, d_min=d_min, d_max=d_max,
                             scale=scale, sigma=sigma, min_observations=min_observations,
                             ambiguity=ambiguity)

    def resolve_ambiguity(self, symmetry: Any, *, operator: str | None = None, apparent: Any = None,
                          d_min: float | None = None, d_max: float | None = None, n_corr: int = 1000,
                          min_common: int = 4, iterations: int = 6, seed: int = 0,
                          start: npt.ArrayLike | None = None,
                          n_threads: int | None = None) -> merging.Ambiguity:
        """Resolve the indexing ambiguity of the crystals in the space group ``symmetry``: the
        setting of each crystal's indices that agrees with the other crystals, by correlating
        them (Brehm & Diederichs 2014); ``Ambiguity.apply`` reindexes, ``merge(...,
        ambiguity=)`` merges in the settings found; see ``brindle.merging.ambiguity``. Needs
        ``brindle[mtz]``."""
        return merging.resolve_ambiguity(self, symmetry, operator=operator, apparent=apparent,
                                         d_min=d_min, d_max=d_max, n_corr=n_corr,
                                         min_common=min_common, iterations=iterations, seed=seed,
                                         start=start, n_threads=n_threads)

    def d_spacing(self) -> npt.NDArray[np.float64]:
        """Resolution of each reflection in ångström, from its crystal's reciprocal basis."""
        return physics.d_spacing(self)

    def scattering_vectors(self) -> npt.NDArray[np.float64]:
        """q = h a* + k b* + l c* per reflection, shape (n, 3), inverse ångström, laboratory frame."""
        return physics.scattering_vectors(self)

    def s1(self) -> npt.NDArray[np.float64]:
        """q + s0 per reflection, with s0 = (0, 0, 1/wavelength) from the image's photon energy."""
        return physics.s1(self)

    # Selection and writing.

    def select(self, images: npt.ArrayLike, *, crystals: npt.ArrayLike | None = None) -> Stream:
        """A new Stream of the chosen image rows with their crystals and reflections.

        ``images`` is a boolean mask over the image rows or an array of image row numbers (negative
        numbers count from the end; the given order is kept, a repeated number repeats the image).
        ``crystals``, a boolean mask over the crystal rows, keeps only the chosen images' crystals
        that it marks. Identifiers are renumbered from 0 in the new Stream, and
        ``crystal_in_image`` counts the kept crystals of each image; ``report``, ``header`` and
        ``panels`` are kept as they are. A Stream read from a file stays linked to it: written,
        it gives the chosen images' own chunks with the blocks of dropped crystals cut out.
        """
        keep = None
        if crystals is not None:
            keep = np.asarray(crystals)
            if keep.dtype != np.bool_ or keep.shape != (self.n_crystals,):
                raise ValueError(f"crystals must be a boolean mask of shape ({self.n_crystals},), "
                                 f"got {keep.dtype} {keep.shape}")
        return _select(self, _image_rows(images, self.n_images), keep)

    def write(self, path: str | os.PathLike[str], *, n_threads: int | None = None,
              atomic: bool = True) -> None:
        """Write the Stream as a stream file, through ``brindle.StreamWriter``.

        A Stream read from a file, and its selections and joins, are written from the file's own
        bytes: the header and every kept chunk verbatim, the blocks of dropped crystals cut out,
        so that a Stream read whole is written back identical. A Stream built from arrays, or
        whose columns, details, texts, header or panels changed since it was read, is written from its
        columns (with a ``FixedValuesWarning`` naming the lines that then hold fixed values); what
        the file could not hold exactly is then refused with ValueError before the file is
        touched. With ``atomic``, the file is written beside ``path`` under a temporary name,
        flushed to disk and renamed over ``path``; on any error ``path`` is left as it was. A
        symbolic link is followed (the file it leads to is replaced, the link stays); a FIFO,
        device or socket is written straight through.
        """
        with StreamWriter(path, n_threads=n_threads, atomic=atomic) as writer:
            writer.append(self)


def _image_rows(images: npt.ArrayLike, n_images: int) -> npt.NDArray[np.intp]:
    chosen = np.asarray(images)
    if chosen.dtype == np.bool_:
        if chosen.shape != (n_images,):
            raise ValueError(f"a boolean image mask needs shape ({n_images},), got {chosen.shape}")
        return np.flatnonzero(chosen)
    if chosen.size == 0:
        return np.zeros(0, np.intp)
    if chosen.ndim != 1 or chosen.dtype.kind not in "iu":
        raise TypeError("images must be a boolean mask or a one-dimensional array of image row numbers")
    # Checked in the given dtype: a cast first would wrap large unsigned numbers to negative rows.
    if int(chosen.max()) >= n_images or int(chosen.min()) < -n_images:
        raise IndexError(f"image row out of range for {n_images} images")
    rows = chosen.astype(np.intp)
    return np.where(rows < 0, rows + n_images, rows)


def _group_ranges(owner: npt.NDArray[Any], n_groups: int,
                  chosen: npt.NDArray[np.intp]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Rows whose ``owner`` is each of ``chosen`` in turn, in row order within each group.

    Returns the rows and how many came from each chosen group. Rows whose owner is outside
    [0, n_groups) belong to no group and are never chosen.
    """
    owner = owner.astype(np.intp, copy=False)
    valid = (owner >= 0) & (owner < n_groups)
    rows = np.flatnonzero(valid)
    order = rows[np.argsort(owner[rows], kind="stable")]
    counts = np.bincount(owner[rows], minlength=n_groups)
    starts = np.concatenate(([0], np.cumsum(counts)[:-1])).astype(np.intp)
    take = counts[chosen]
    total = int(take.sum())
    # Concatenated ranges starts[c] .. starts[c] + take[c] without a Python loop.
    offsets = np.repeat(starts[chosen] - np.concatenate(([0], np.cumsum(take)[:-1])), take)
    positions = np.arange(total, dtype=np.intp) + offsets
    return order[positions], take.astype(np.intp)


def _select(stream: Stream, image_rows: npt.NDArray[np.intp], crystal_keep: npt.NDArray[np.bool_] | None) -> Stream:
    cols = stream.columns
    crystal_rows, crystals_per_image = _group_ranges(cols["image_id"], stream.n_images, image_rows)
    dropped = np.zeros(0, dtype=np.intp)
    if crystal_keep is not None:
        kept = crystal_keep[crystal_rows]
        dropped = crystal_rows[~kept]
        image_of = np.repeat(np.arange(image_rows.size), crystals_per_image)
        crystals_per_image = np.bincount(image_of[kept], minlength=image_rows.size).astype(np.intp)
        crystal_rows = crystal_rows[kept]
    obs_rows, obs_per_crystal = _group_ranges(cols["crystal_id"], stream.n_crystals, crystal_rows)
    out: dict[ColumnName, npt.NDArray[Any]] = {}
    for name in COLUMN_NAMES:
        rows = (obs_rows if name in REFLECTION_COLUMNS else
                crystal_rows if name in CRYSTAL_COLUMNS else image_rows)
        out[name] = np.ascontiguousarray(cols[name][rows])
    out["crystal_id"] = np.repeat(np.arange(crystal_rows.size, dtype=np.int32), obs_per_crystal)
    out["image_id"] = np.repeat(np.arange(image_rows.size, dtype=np.int32), crystals_per_image)
    if crystal_keep is not None:
        first = np.repeat(np.cumsum(crystals_per_image) - crystals_per_image, crystals_per_image)
        out["crystal_in_image"] = (np.arange(crystal_rows.size) - first).astype(np.int32)
    chosen = image_rows.tolist()
    result = Stream(as_columns(out), [stream.filenames[i] for i in chosen], [stream.events[i] for i in chosen],
                    dict(stream.report), stream.header, list(stream.panels), stream.path)
    details = stream.details
    if details is not None:
        peak_rows = peaks_per_image = None
        if details.peaks is not None:
            peak_rows, peaks_per_image = _group_ranges(details.peaks["image_id"], stream.n_images, image_rows)
        result.details = details.select(image_rows, crystal_rows, peak_rows, peaks_per_image, stream.n_images,
                                        stream.n_crystals)
    origin = stream.origin
    if origin is not None and origin.holds_for(stream):
        whole = (len(dropped) == 0 and image_rows.size == stream.n_images
                 and bool((image_rows == np.arange(stream.n_images)).all()))
        result.origin = selected(origin, result, image_rows, crystal_rows, dropped, whole)
    return result


def concat(streams: Sequence[Stream]) -> Stream:
    """One Stream holding the images of ``streams`` one after another.

    Identifiers are renumbered so that they index the joined arrays; the panel lists are joined in
    order of first appearance and the panel ids remapped to it (-1 stays -1); report counts are
    added and each reason keeps the first byte offset of the first Stream that has it, which for
    the pieces of one file (from ``iter_stream``) is its first occurrence in the file. The header,
    ``first_crystal`` and ``first_image`` are the first Stream's; ``path`` is kept when all agree.
    """
    streams = list(streams)
    if not streams:
        raise ValueError("concat needs at least one Stream")
    first = streams[0]
    panels: dict[str, int] = {}
    for s in streams:
        for name in s.panels:
            panels.setdefault(name, len(panels))
    crystal_base = image_base = 0
    parts: dict[ColumnName, list[npt.NDArray[Any]]] = {name: [] for name in COLUMN_NAMES}
    for s in streams:
        cols = s.columns
        for name in COLUMN_NAMES:
            parts[name].append(cols[name])
        if crystal_base:
            parts["crystal_id"][-1] = cols["crystal_id"] + np.int32(crystal_base)
        if image_base:
            parts["image_id"][-1] = cols["image_id"] + np.int32(image_base)
        table = _panel_table(s, panels)
        if table is not None:
            parts["panel_id"][-1] = table[cols["panel_id"]]
        crystal_base += s.n_crystals
        image_base += s.n_images
    if max(crystal_base, image_base) > np.iinfo(np.int32).max:
        raise ValueError("too many crystals or images for int32 identifiers")
    columns = as_columns({name: np.concatenate(parts[name]) for name in COLUMN_NAMES})
    paths = {s.path for s in streams}
    result = Stream(columns, [f for s in streams for f in s.filenames], [e for s in streams for e in s.events],
                    merge_reports([s.report for s in streams]), first.header, list(panels),
                    first.path if len(paths) == 1 else None, first.first_crystal, first.first_image)
    if all(s.details is not None for s in streams):
        result.details = Details.join([_details_over(s, panels) for s in streams],
                                      [s.n_images for s in streams], [s.n_crystals for s in streams])
    origins = [s.origin for s in streams]
    if all(o is not None and o.holds_for(s) for o, s in zip(origins, streams)):
        result.origin = joined([o for o in origins if o is not None], result)
    return result


def _details_over(stream: Stream, panels: dict[str, int]) -> Details:
    """The Stream's details with peak panel ids counted over the joined ``panels``."""
    details = stream.details
    if details is None:
        raise ValueError("a Stream without details")
    table = _panel_table(stream, panels)
    if details.peaks is None or table is None:
        return details
    return replace(details, peaks={**details.peaks, "panel_id": table[details.peaks["panel_id"]]})


def _panel_table(stream: Stream, panels: dict[str, int]) -> npt.NDArray[np.int16] | None:
    """The joined id of each of the Stream's panel ids, indexed by them (-1 stays -1); None when
    they are the same."""
    remap = [panels[name] for name in stream.panels]
    if remap == list(range(len(remap))):
        return None
    return np.array(remap + [-1], dtype=np.int16)  # index -1 reads the last entry


# Report reasons in the order parse_chunks gives them, then the ones this package adds.
REASONS = ("reflection_short", "reflection_value", "reflection_hkl_range", "crystal_cell",
           "crystal_vector", "crystal_truncated", "image_truncated", "chunk_no_image", "key_value",
           "det_shift", "unknown_panel")


def merge_reports(reports: Sequence[dict[str, tuple[int, int]]]) -> dict[str, tuple[int, int]]:
    """Counts added; each reason keeps the offset of the first report that has it."""
    merged: dict[str, tuple[int, int]] = {}
    for report in reports:
        for reason, (count, offset) in report.items():
            if reason in merged:
                merged[reason] = (merged[reason][0] + count, merged[reason][1])
            else:
                merged[reason] = (count, offset)
    rank = {reason: i for i, reason in enumerate(REASONS)}
    return dict(sorted(merged.items(), key=lambda item: rank.get(item[0], len(rank))))
