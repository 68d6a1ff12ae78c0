"""What writing a Stream from its columns needs: the refusal of what the file cannot hold exactly,
and the cell strings of the header."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from .columns import ColumnName

if TYPE_CHECKING:
    from .stream import Stream

BEGIN_CELL = "----- Begin unit cell -----"
END_CELL = "----- End unit cell -----"
CELL_KEYS = ("lattice_type", "centering", "unique_axis")
MAX_PANELS = 32768


def cell_strings(header: str) -> tuple[str | None, str | None, str | None]:
    """lattice_type, centering and unique_axis from the header's first unit-cell block."""
    found: dict[str, str] = {}
    inside = False
    for line in header.splitlines():
        if not inside:
            inside = line.strip().startswith(BEGIN_CELL)
            continue
        if line.strip().startswith(END_CELL):
            break
        text = line.split(";", 1)[0]
        if "=" not in text:
            continue
        key, value = (part.strip() for part in text.split("=", 1))
        if key in CELL_KEYS and value and key not in found:
            found[key] = value
    return found.get("lattice_type"), found.get("centering"), found.get("unique_axis")


def check(stream: Stream) -> None:
    """Raise ValueError for anything that write_stream would drop, reorder or garble."""
    cols = stream.columns
    n_obs, n_cryst, n_img = stream.n_reflections, stream.n_crystals, stream.n_images

    def rows(name: ColumnName) -> int:
        return int(cols[name].shape[0]) if cols[name].ndim else -1

    levels: tuple[tuple[tuple[ColumnName, ...], int, str], ...] = (
        (("hkl", "sigma", "peak", "background", "fs", "ss", "panel_id", "crystal_id"), n_obs, "reflection"),
        (("cell", "astar", "bstar", "cstar", "profile_rad", "resolution", "image_id", "crystal_in_image"), n_cryst,
         "crystal"),
        (("det_shift_x", "det_shift_y", "camera_length", "n_peaks"), n_img, "image"))
    for names, n, level in levels:
        for column in names:
            if rows(column) != n:
                raise ValueError(f"{column} has {rows(column)} rows, expected one per {level} ({n})")
    for texts, name in ((stream.filenames, "filenames"), (stream.events, "events")):
        if len(texts) != n_img:
            raise ValueError(f"{name} holds {len(texts)} entries, expected one per image ({n_img})")
        bad = next((i for i, t in enumerate(texts) if "\n" in t or "\r" in t), None)
        if bad is not None:
            raise ValueError(f"{name}[{bad}] holds a line break: {texts[bad]!r}")

    n_refl = cols["n_refl"].astype(np.int64)
    if (n_refl < 0).any() or int(n_refl.sum()) != n_obs:
        raise ValueError(f"n_refl adds up to {int(n_refl.sum())} (or holds a negative count), "
                         f"but there are {n_obs} reflections")
    # Sorted crystal ids whose counts are n_refl are exactly the rows that n_refl gives each crystal
    # (checked without an n_obs-long integer array, so that large Streams write without one).
    crystal_id = cols["crystal_id"]
    if n_obs and (int(crystal_id.min()) < 0 or int(crystal_id.max()) >= n_cryst
                  or bool((crystal_id[1:] < crystal_id[:-1]).any())
                  or not np.array_equal(np.bincount(crystal_id, minlength=n_cryst), n_refl)):
        raise ValueError("reflections are not grouped by crystal, in crystal order, as n_refl says")
    image_id = cols["image_id"].astype(np.int64)
    if n_cryst and (image_id.min() < 0 or image_id.max() >= n_img):
        at = int(np.flatnonzero((image_id < 0) | (image_id >= n_img))[0])
        raise ValueError(f"crystal {at} has image_id {int(image_id[at])}, outside the {n_img} images")
    if (np.diff(image_id) < 0).any():
        at = int(np.flatnonzero(np.diff(image_id) < 0)[0]) + 1
        raise ValueError(f"crystals are not in image order: crystal {at} has image_id {int(image_id[at])} "
                         f"after {int(image_id[at - 1])}")

    panels = stream.panels
    if len(panels) > MAX_PANELS:
        raise ValueError(f"{len(panels)} panels, more than an int16 panel_id can hold")
    for name in panels:
        if name.split() != [name]:
            raise ValueError(f"panel name {name!r} is empty or holds whitespace, so it cannot be read back")
    if len(set(panels)) != len(panels):
        twice = next(name for i, name in enumerate(panels) if name in panels[:i])
        raise ValueError(f"panel name {twice!r} is listed twice, so its ids cannot be read back")
    panel_id = cols["panel_id"]
    unknown = int(np.count_nonzero(panel_id == -1))
    if unknown:
        raise ValueError(f"{unknown} reflections have panel_id -1 (a panel not in panels); their panel "
                         "names are not known, so they cannot be written; select them out or give "
                         "the panels when reading")
    if n_obs and (panel_id.min() < 0 or panel_id.max() >= len(panels)):
        bad_id = int(panel_id[(panel_id < 0) | (panel_id >= len(panels))][0])
        raise ValueError(f"panel_id {bad_id} has no name ({len(panels)} panel names)")

    header = stream.header
    if header and not header.endswith("\n"):
        raise ValueError("the header does not end with a line feed, so the first chunk would join its "
                         "last line")
    if any(line.startswith("----- Begin chunk -----") for line in header.split("\n")):
        raise ValueError("the header holds a '----- Begin chunk -----' line, which would read back as a chunk")
