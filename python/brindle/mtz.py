"""Unmerged MTZ output through gemmi: one record per reflection, one batch per image or crystal."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Literal

import numpy as np
import numpy.typing as npt

from ._extras import require
from .physics import wavelength

if TYPE_CHECKING:
    import gemmi

    from .stream import Stream

Batching = Literal["image", "crystal"]

#: BATCH is stored as a 32-bit float, which holds every integer up to 2**24 exactly.
MAX_BATCH = 2**24
#: gemmi counts records in a C int.
MAX_RECORDS = 2**31 - 1

# label and MTZ column type of each column after H K L, in record order
COLUMNS = (("M/ISYM", "Y"), ("BATCH", "B"), ("I", "J"), ("SIGI", "Q"), ("XDET", "R"), ("YDET", "R"))


def to_mtz(stream: Stream, path: str | os.PathLike[str], spacegroup: object, *,
           batch: Batching = "image") -> None:
    """Write the reflections of ``stream`` to ``path`` as an unmerged MTZ file.

    Columns: H K L M/ISYM BATCH I SIGI XDET YDET, one record per reflection in stream order.
    H K L hold the indices moved into the asymmetric unit of ``spacegroup`` (a name such as
    ``"P 43 21 2"``, a number, or a ``gemmi.SpaceGroup``) and M/ISYM the symmetry operator and
    Friedel flag that give back the indices of the file, as merging programs expect.
    XDET and YDET are the fast-scan and slow-scan positions on the reflection's panel, in pixels.

    ``batch="image"`` numbers the batches by image (file-wide image number + 1),
    ``batch="crystal"`` by crystal (file-wide crystal number + 1). Each batch number that holds
    records has one batch header, with the cell of its (first) crystal and the wavelength from its
    image's photon energy; the file's cell is the median of those cells.

    Raises ValueError for an unknown space group, a batch number past 2**24 (BATCH could not hold
    it exactly), a stream without reflections (an MTZ file without batches reads as merged), a
    crystal with an impossible cell, or more records than MTZ can count.
    """
    require("gemmi", "mtz", "to_mtz")
    import gemmi

    if batch not in ("image", "crystal"):
        raise ValueError(f"batch must be 'image' or 'crystal', not {batch!r}")
    group = spacegroup_of(spacegroup)
    cols = stream.columns
    n = len(cols["I"])
    if n == 0:
        raise ValueError("the stream has no reflections; an MTZ file without batch headers "
                         "would read as merged")
    if n > MAX_RECORDS:
        raise ValueError(f"{n:,} reflections are more records than an MTZ file can hold "
                         f"({MAX_RECORDS:,})")

    crystal = cols["crystal_id"]
    image_of_crystal = cols["image_id"]
    if batch == "image":
        # images are in file order and a crystal's reflections are consecutive rows
        number_of_row = image_of_crystal[crystal].astype(np.int64) + (stream.first_image + 1)
    else:
        number_of_row = crystal.astype(np.int64) + (stream.first_crystal + 1)
    top = int(number_of_row.max())
    if top > MAX_BATCH:
        raise ValueError(f"batch number {top:,} is past 2**24 = {MAX_BATCH:,}, the largest that "
                         f"the MTZ BATCH column holds exactly")

    # one batch per distinct number; its first record names the crystal whose cell it carries
    numbers, first_rows = np.unique(number_of_row, return_index=True)
    batch_crystal = crystal[first_rows]
    batch_image = image_of_crystal[batch_crystal]
    cells = cols["cell"][batch_crystal].astype(np.float64)
    _check_cells(cells, batch_crystal + stream.first_crystal)
    if batch == "image":
        _warn_shared_images(crystal, image_of_crystal)
    lam = wavelength(stream)[batch_image]
    missing = np.isnan(lam)
    if missing.any():
        warnings.warn(f"{int(missing.sum())} of {len(numbers)} batches come from images without a "
                      f"photon energy; their batch headers carry wavelength 0 (unknown)",
                      stacklevel=3)
        lam = np.where(missing, 0.0, lam)

    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = group
    mtz.cell = gemmi.UnitCell(*np.median(cells, axis=0).tolist())
    mtz.title = "unmerged intensities from a stream file"
    dataset = mtz.add_dataset("stream")
    dataset.wavelength = float(np.median(lam[~missing])) if not missing.all() else 0.0
    for label, kind in COLUMNS:
        mtz.add_column(label, kind)
    # With no records yet this only marks the indices as original, so that switch_to_asu_hkl
    # below moves them into the asymmetric unit and fills M/ISYM.
    mtz.switch_to_original_hkl()

    records = np.empty((n, 3 + len(COLUMNS)), dtype=np.float32)
    records[:, 0:3] = cols["hkl"]
    records[:, 3] = 0
    records[:, 4] = number_of_row
    records[:, 5] = cols["I"]
    records[:, 6] = cols["sigma"]
    records[:, 7] = cols["fs"]
    records[:, 8] = cols["ss"]
    mtz.set_data(records)
    del records
    for number, cell, lam_b, image, cryst in zip(
            numbers.tolist(), cells.tolist(), lam.tolist(), batch_image.tolist(),
            batch_crystal.tolist(), strict=True):
        mtz.batches.append(_batch_header(number, cell, lam_b, dataset.id,
                                         f"image {image + stream.first_image}" if batch == "image"
                                         else f"crystal {cryst + stream.first_crystal} "
                                              f"image {image + stream.first_image}"))
    if not mtz.switch_to_asu_hkl():
        raise RuntimeError("gemmi did not move the indices into the asymmetric unit")
    isym = np.asarray(mtz.column_with_label("M/ISYM").array)
    if (isym == 0).any():
        raise RuntimeError(f"gemmi found no asymmetric-unit equivalent for "
                           f"{int((isym == 0).sum())} reflections")
    mtz.update_reso()
    image = _with_batch_list(mtz.write_to_bytes(), numbers.tolist())
    with open(path, "wb") as out:
        out.write(image)


def _with_batch_list(image: bytes, numbers: list[int]) -> bytes:
    """The MTZ file ``image`` with its main-header BATCH records listing ``numbers``.

    Readers built on the CCP4 library take the batch numbers of each dataset from these records;
    some gemmi versions leave numbers out of them or write positions instead of numbers. Each run
    of BATCH records is replaced by records of twelve numbers each. The main header follows the
    data, so its start does not move, and it is read in sequence, so nothing else refers to the
    positions after it.
    """
    records = b"".join((b"BATCH " + b"".join(b"%6d" % n for n in numbers[i:i + 12])).ljust(80)
                       for i in range(0, len(numbers), 12))
    # the header position in 4-byte words, in native byte order (-1: the 64-bit one that follows)
    start = int(np.frombuffer(image, dtype=np.int32, count=1, offset=4)[0])
    if start < 0:
        start = int(np.frombuffer(image, dtype=np.int64, count=1, offset=12)[0])
    pieces: list[bytes] = []
    done = position = 4 * (start - 1)
    pieces.append(image[:done])
    run_start = -1
    replaced = False
    while position + 80 <= len(image):
        is_batch = image.startswith(b"BATCH ", position)
        if is_batch and run_start < 0:
            run_start = position
        elif not is_batch and run_start >= 0:
            pieces += [image[done:run_start], records]
            done, run_start, replaced = position, -1, True
        if image.startswith(b"END ", position):
            if not replaced:  # no BATCH records at all: list the numbers before END
                pieces += [image[done:position], records]
                done = position
            break
        position += 80
    else:
        raise RuntimeError("gemmi wrote an MTZ main header without an END record")
    pieces.append(image[done:])
    return b"".join(pieces)


def spacegroup_of(spacegroup: object) -> gemmi.SpaceGroup:
    """The gemmi space group named, numbered or given by ``spacegroup``; ValueError if unknown."""
    import gemmi

    if isinstance(spacegroup, gemmi.SpaceGroup):
        return spacegroup
    found: gemmi.SpaceGroup | None = None
    if isinstance(spacegroup, (int, np.integer)) and not isinstance(spacegroup, bool):
        if 1 <= spacegroup <= 230:
            found = gemmi.find_spacegroup_by_number(int(spacegroup))
    elif isinstance(spacegroup, str) and spacegroup.strip():
        found = gemmi.find_spacegroup_by_name(spacegroup)
    else:
        raise TypeError(f"spacegroup must be a name, a number or a gemmi.SpaceGroup, "
                        f"not {type(spacegroup).__name__}")
    if found is None:
        raise ValueError(f"unknown space group {spacegroup!r}")
    return found


def _check_cells(cells: npt.NDArray[np.float64], crystal_numbers: npt.NDArray[np.integer]) -> None:
    """Batch-header cells must be real cells: finite, positive lengths, angles in (0, 180)."""
    lengths, angles = cells[:, :3], cells[:, 3:]
    bad = ~(np.isfinite(cells).all(axis=1) & (lengths > 0).all(axis=1)
            & ((angles > 0) & (angles < 180)).all(axis=1))
    if bad.any():
        first = int(bad.argmax())
        raise ValueError(f"{int(bad.sum())} crystals have no valid unit cell for a batch header; "
                         f"the first is crystal {int(crystal_numbers[first])} with cell "
                         f"{cells[first].tolist()}")


def _warn_shared_images(crystal: npt.NDArray[np.int32], image_of_crystal: npt.NDArray[np.int32]) -> None:
    """Warn when one image batch holds the records of several crystals (one cell per header)."""
    images = image_of_crystal[np.unique(crystal)]  # non-decreasing: crystals are in image order
    shared = np.unique(images[1:][images[1:] == images[:-1]])
    if len(shared):
        warnings.warn(f"{len(shared)} image batches hold the reflections of several crystals; each "
                      f"batch header carries the cell of its first crystal (batch='crystal' gives "
                      f"one batch per crystal)", stacklevel=4)


def _batch_header(number: int, cell: list[float], lam: float,
                  dataset_id: int, title: str) -> gemmi.Mtz.Batch:
    """A batch header with the given cell and wavelength; the rest as gemmi initialises it."""
    import gemmi

    header = gemmi.Mtz.Batch()
    header.number = number
    header.title = title
    header.cell = gemmi.UnitCell(*cell)
    header.wavelength = lam
    header.dataset_id = dataset_id
    return header
