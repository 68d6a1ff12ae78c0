"""Small Streams for the output tests: parsed from built stream text, or assembled from columns."""

from pathlib import Path

import numpy as np

import brindle_native
from brindle import Stream


def parsed(path, panels, **fields):
    """The Stream of a whole file parsed with the given panel names (no unknown-panel handling)."""
    chunks = brindle_native.index_chunks(str(path))
    columns, filenames, events, report = brindle_native.parse_chunks(str(path), chunks, list(panels))
    return Stream(columns, filenames, events, report, header="", panels=list(panels),
                  path=str(path), **fields)


def assembled(hkl, crystal_id, astar, bstar, cstar, image_id, beam_energy, *, cell=None,
              panel_id=None, panels=("p0",), first_crystal=0, first_image=0):
    """A consistent Stream from the columns that matter to a test; the others get plain values."""
    hkl = np.asarray(hkl, dtype=np.int16).reshape(-1, 3)
    crystal_id = np.asarray(crystal_id, dtype=np.int32)
    image_id = np.asarray(image_id, dtype=np.int32)
    n, n_cryst, n_img = len(hkl), len(image_id), len(beam_energy)
    assert len(crystal_id) == n
    rows = np.arange(n, dtype=np.float32)
    if cell is None:
        cell = [[50.0, 60.0, 70.0, 90.0, 90.0, 90.0]] * n_cryst
    crystal_in_image = np.zeros(n_cryst, dtype=np.int32)
    for c in range(1, n_cryst):
        if image_id[c] == image_id[c - 1]:
            crystal_in_image[c] = crystal_in_image[c - 1] + 1
    columns = {
        "hkl": hkl,
        "I": rows * 10 + 1,
        "sigma": rows + 0.5,
        "peak": rows * 3,
        "background": rows / 4,
        "fs": rows + 100.25,
        "ss": rows + 200.75,
        "panel_id": np.asarray(panel_id if panel_id is not None else np.zeros(n), dtype=np.int16),
        "crystal_id": crystal_id,
        "cell": np.asarray(cell, dtype=np.float32).reshape(-1, 6),
        "astar": np.asarray(astar, dtype=np.float32).reshape(-1, 3),
        "bstar": np.asarray(bstar, dtype=np.float32).reshape(-1, 3),
        "cstar": np.asarray(cstar, dtype=np.float32).reshape(-1, 3),
        "profile_rad": np.full(n_cryst, 0.004, dtype=np.float32),
        "resolution": np.full(n_cryst, 2.5, dtype=np.float32),
        "n_refl": np.bincount(crystal_id, minlength=n_cryst).astype(np.int32),
        "image_id": image_id,
        "crystal_in_image": crystal_in_image,
        "beam_energy": np.asarray(beam_energy, dtype=np.float32),
        "det_shift_x": np.arange(n_img, dtype=np.float32) / 100,
        "det_shift_y": -np.arange(n_img, dtype=np.float32) / 100,
        "camera_length": np.full(n_img, 0.15, dtype=np.float32),
        "n_peaks": np.arange(n_img, dtype=np.int32) + 7,
    }
    return Stream(columns, [f"run/img{i}.h5" for i in range(n_img)], [f"//{i}" for i in range(n_img)],
                  {}, header="", panels=list(panels), path=None, first_crystal=first_crystal,
                  first_image=first_image)


def corpus_stream(path: Path) -> Stream:
    """A corpus file read the way users read it."""
    import brindle

    return brindle.read_stream(path)
