"""A deterministic, realistic synthetic stream file (64-panel CSPAD-like detector).

``generate(path, target_bytes, seed=...)`` writes whole chunks until the file holds at least
``target_bytes``; ``write_images(path, n_images, seed=...)`` writes exactly ``n_images`` chunks.
The benchmark's ``bench/make_stream.py`` and ``brindle sample`` both use it.

The output is a header (format line, producer, command line, geometry block for the panels
q0a0..q3a15, unit-cell block) followed by chunks. Chunks come in fixed-size batches, each drawn
from the random generator in the same order, so for one seed a smaller file is a byte prefix of a
larger one and every run gives the same bytes.

Reflection and peak rows are rendered as fixed-width byte matrices with NumPy (digit extraction
instead of one Python format call per value), which is what keeps a 256 MB file at a few seconds.
This module needs NumPy alone, so the benchmark can load it by path without the extension module.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[Any]

# Bump when the output bytes change, so cached files are regenerated.
GENERATOR_VERSION = 1
DEFAULT_SEED = 20240229

PANEL_NAMES = [f"q{q}a{a}" for q in range(4) for a in range(16)]
PANEL_FS_WIDTH = 194
PANEL_SS_HEIGHT = 185

# Chunks drawn per batch; fixed so that the byte stream does not depend on the size.
CHUNKS_PER_BATCH = 256
# Probability of 0, 1, 2 and 3 crystals in an image.
CRYSTAL_COUNT_P = (0.45, 0.35, 0.15, 0.05)
IMAGES_PER_FILE = 1000

REFLECTION_HEADER = (
    "   h    k    l          I   sigma(I)       peak background  fs/px  ss/px panel\n"
)
PEAK_HEADER = "  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel\n"

_POW10 = 10 ** np.arange(19, dtype=np.int64)
_SPACE = ord(" ")


def _fixed(scaled: Array, width: int, decimals: int) -> Array:
    """Render integers holding value * 10**decimals as right-aligned '%{width}.{decimals}f'.

    Returns a (n, width) uint8 matrix. Values must fit the width (callers clip them);
    a negative value that rounds to zero has no sign here.
    """
    scaled = np.asarray(scaled, dtype=np.int64)
    n = scaled.shape[0]
    neg = scaled < 0
    mag = np.abs(scaled)
    n_digits = np.maximum(np.searchsorted(_POW10, mag, side="right"), decimals + 1)
    point = 1 if decimals else 0
    if n and int(n_digits.max()) + point + int(neg.any()) > width:
        raise ValueError(f"value does not fit a field of width {width}")

    out = np.full((n, width), _SPACE, dtype=np.uint8)
    if decimals:
        out[:, width - 1 - decimals] = ord(".")
    digit_value = mag.copy()
    for k in range(width - point):
        col = width - 1 - k - (point if k >= decimals else 0)
        if col < 0:
            break
        shown = k < n_digits
        digits = (digit_value % 10).astype(np.uint8) + ord("0")
        out[:, col] = np.where(shown, digits, out[:, col])
        digit_value //= 10
    rows = np.nonzero(neg)[0]
    if rows.size:
        sign_col = width - 1 - n_digits[rows] - point
        out[rows, sign_col] = ord("-")
    return out


def _byte_col(byte: str, n: int) -> Array:
    return np.full((n, 1), ord(byte), dtype=np.uint8)


def _panel_matrix() -> Array:
    """Panel names as rows of 5 bytes, padded with NUL bytes that are dropped later."""
    width = max(len(name) for name in PANEL_NAMES)
    table = np.zeros((len(PANEL_NAMES), width), dtype=np.uint8)
    for i, name in enumerate(PANEL_NAMES):
        table[i, : len(name)] = np.frombuffer(name.encode(), dtype=np.uint8)
    return table


_PANELS = _panel_matrix()


def _join_rows(columns: list[Array]) -> tuple[bytes, Array]:
    """Concatenate byte columns row by row, drop NUL padding; return bytes and row ends."""
    matrix = np.concatenate(columns, axis=1)
    keep = matrix != 0
    row_ends = np.cumsum(keep.sum(axis=1))
    return matrix[keep].tobytes(), row_ends


def _cents(values: Array, lo: float, hi: float) -> Array:
    return np.round(np.clip(values, lo, hi) * 100).astype(np.int64)


def _panel_positions(rng: np.random.Generator, n: int) -> tuple[Array, Array, Array]:
    """Random panel ids with fast-scan/slow-scan positions that fall inside that panel."""
    panel = rng.integers(0, len(PANEL_NAMES), n)
    quadrant, asic = panel // 16, panel % 16
    fs0 = quadrant * 2 * PANEL_FS_WIDTH + (asic % 2) * PANEL_FS_WIDTH
    ss0 = (asic // 2) * PANEL_SS_HEIGHT
    fs = fs0 + rng.uniform(0.0, PANEL_FS_WIDTH - 1, n)
    ss = ss0 + rng.uniform(0.0, PANEL_SS_HEIGHT - 1, n)
    return panel, fs, ss


def _reflection_rows(rng: np.random.Generator, n_refl: Array) -> tuple[bytes, Array]:
    """Rows of all crystals of a batch, sorted by (h, k, l) within each crystal."""
    n = int(n_refl.sum())
    crystal = np.repeat(np.arange(n_refl.size), n_refl)
    h = rng.integers(-30, 31, n)
    k = rng.integers(-45, 46, n)
    l = rng.integers(-60, 61, n)
    order = np.lexsort((l, k, h, crystal))
    h, k, l = h[order], k[order], l[order]

    sigma = rng.gamma(2.5, 60.0, n) + 8.0
    strong = rng.random(n) < 0.2
    intensity = rng.normal(0.0, 1.0, n) * sigma + strong * rng.exponential(1500.0, n)
    background = rng.normal(80.0, 35.0, n)
    peak = np.round(np.clip(background + np.maximum(intensity, 0) / 15.0
                            + rng.uniform(5.0, 120.0, n), 0.0, 32767.0))
    panel, fs, ss = _panel_positions(rng, n)

    sp = _byte_col(" ", n)
    columns = [
        _fixed(h, 4, 0), sp, _fixed(k, 4, 0), sp, _fixed(l, 4, 0), sp,
        _fixed(_cents(intensity, -99999.0, 999999.0), 10, 2), sp,
        _fixed(_cents(sigma, 0.0, 999999.0), 10, 2), sp,
        _fixed(_cents(peak, 0.0, 999999.0), 10, 2), sp,
        _fixed(_cents(background, -999.0, 99999.0), 10, 2), sp,
        _fixed(np.round(fs * 10).astype(np.int64), 6, 1), sp,
        _fixed(np.round(ss * 10).astype(np.int64), 6, 1), sp,
        _PANELS[panel], _byte_col("\n", n),
    ]
    return _join_rows(columns)


def _peak_rows(rng: np.random.Generator, n_peaks: Array) -> tuple[bytes, Array, Array]:
    """Peak rows of all images of a batch; also returns the largest 1/d per image."""
    n = int(n_peaks.sum())
    panel, fs, ss = _panel_positions(rng, n)
    inv_d = rng.uniform(0.3, 4.5, n)
    intensity = rng.lognormal(7.5, 1.2, n) - 600.0
    sp = _byte_col(" ", n)
    columns = [
        _fixed(np.round(fs * 100).astype(np.int64), 7, 2), sp,
        _fixed(np.round(ss * 100).astype(np.int64), 7, 2), sp,
        _fixed(_cents(inv_d, 0.0, 99.0), 10, 2), sp, sp,
        _fixed(_cents(intensity, -99999.0, 999999.0), 10, 2), sp, sp, sp,
        _PANELS[panel], _byte_col("\n", n),
    ]
    text, ends = _join_rows(columns)
    starts = np.concatenate(([0], np.cumsum(n_peaks)))
    max_inv_d = np.array([inv_d[a:b].max() if b > a else 0.0
                          for a, b in zip(starts[:-1], starts[1:])])
    return text, ends, max_inv_d


def _rotations(rng: np.random.Generator, n: int) -> Array:
    """Uniform random rotation matrices from normalised quaternions, shape (n, 3, 3)."""
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], -1),
        np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], -1),
        np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], -1),
    ], 1)


def _crystal_values(rng: np.random.Generator, n: int) -> dict[str, Array]:
    """Cells near the target orthorhombic C cell, randomly oriented, with reciprocal axes."""
    lengths = np.array([6.14, 12.26, 16.80]) * rng.normal(1.0, 0.006, (n, 3))
    angles = 90.0 + rng.normal(0.0, 0.4, (n, 3))
    al, be, ga = np.radians(angles).T
    a, b, c = lengths.T
    cz = np.sqrt(np.maximum(
        1 - np.cos(be) ** 2 - ((np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)) ** 2, 0))
    direct = np.zeros((n, 3, 3))
    direct[:, 0, 0] = a
    direct[:, 1, 0] = b * np.cos(ga)
    direct[:, 1, 1] = b * np.sin(ga)
    direct[:, 2, 0] = c * np.cos(be)
    direct[:, 2, 1] = c * (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)
    direct[:, 2, 2] = c * cz
    direct = direct @ np.transpose(_rotations(rng, n), (0, 2, 1))
    # Rows of inv(direct).T are the reciprocal axes a*, b*, c* (in nm^-1).
    reciprocal = np.transpose(np.linalg.inv(direct), (0, 2, 1))
    res_limit = rng.uniform(1.4, 3.9, n)
    return {
        "lengths": lengths, "angles": angles, "reciprocal": reciprocal,
        "profile_radius": rng.uniform(0.0008, 0.009, n),
        "final_residual": rng.lognormal(-15.5, 1.0, n),
        "det_shift": rng.normal(0.0, 0.05, (n, 2)),
        "res_limit": res_limit,
        "implausible": np.where(rng.random(n) < 0.1, rng.integers(1, 4, n), 0),
    }


def _crystal_head(v: dict[str, Array], i: int, n_refl: int) -> str:
    a, b, c = v["lengths"][i]
    al, be, ga = v["angles"][i]
    axes = v["reciprocal"][i]
    dx, dy = v["det_shift"][i]
    limit = v["res_limit"][i]
    return (
        "--- Begin crystal\n"
        f"Cell parameters {a:.5f} {b:.5f} {c:.5f} nm, {al:.5f} {be:.5f} {ga:.5f} deg\n"
        "astar = %+.7f %+.7f %+.7f nm^-1\n" % tuple(axes[0])
        + "bstar = %+.7f %+.7f %+.7f nm^-1\n" % tuple(axes[1])
        + "cstar = %+.7f %+.7f %+.7f nm^-1\n" % tuple(axes[2])
        + "lattice_type = orthorhombic\ncentering = C\nunique_axis = ?\n"
        f"profile_radius = {v['profile_radius'][i]:.5f} nm^-1\n"
        f"predict_refine/final_residual = {v['final_residual'][i]:e}\n"
        f"predict_refine/det_shift x = {dx:.3f} y = {dy:.3f} mm\n"
        f"diffraction_resolution_limit = {limit:.2f} nm^-1 or {10.0 / limit:.2f} A\n"
        f"num_reflections = {n_refl}\n"
        "num_saturated_reflections = 0\n"
        f"num_implausible_reflections = {v['implausible'][i]}\n"
        "Reflections measured after indexing\n"
        + REFLECTION_HEADER
    )


_CRYSTAL_TAIL = b"End of reflections\n--- End crystal\n"


def _geometry(rng: np.random.Generator) -> str:
    lines = [
        "adu_per_eV = 0.00105",
        "clen =  /LCLS/detector0-EncoderValue",
        "coffset = 582.00e-3",
        "photon_energy = /LCLS/photon_energy_eV",
        "res = 9097.525473",
        "data = /data/data",
        "peak_list = /processing/hitfinder/peakinfo-raw",
        "",
        "mask = /data/data",
        "mask_good = 0x0001",
        "mask_bad = 0xfffe",
        "",
        "; The following lines define \"rigid groups\" which express the physical",
        "; construction of the detector.  This is used when refining the detector",
        "; geometry.",
        "",
    ]
    for q in range(4):
        lines.append(f"rigid_group_q{q} = " + ",".join(f"q{q}a{a}" for a in range(16)))
    lines.append("")
    for g in range(32):
        lines.append(f"rigid_group_a{g} = " + ",".join(PANEL_NAMES[2 * g: 2 * g + 2]))
    lines += [
        "",
        "rigid_group_collection_quadrants = q0,q1,q2,q3",
        "rigid_group_collection_asics = " + ",".join(f"a{g}" for g in range(32)),
        "",
    ]
    for p, name in enumerate(PANEL_NAMES):
        quadrant, asic = divmod(p, 16)
        min_fs = quadrant * 2 * PANEL_FS_WIDTH + (asic % 2) * PANEL_FS_WIDTH
        min_ss = (asic // 2) * PANEL_SS_HEIGHT
        angle = np.radians(90.0 * ((asic // 4 + quadrant) % 4) + rng.normal(0.0, 0.2))
        cx, sx = np.cos(angle), np.sin(angle)
        corner = rng.uniform(-880.0, 880.0, 2)
        lines += [
            f"{name}/min_fs = {min_fs}",
            f"{name}/min_ss = {min_ss}",
            f"{name}/max_fs = {min_fs + PANEL_FS_WIDTH - 1}",
            f"{name}/max_ss = {min_ss + PANEL_SS_HEIGHT - 1}",
            f"{name}/fs = {cx:+.6f}x {sx:+.6f}y",
            f"{name}/ss = {-sx:+.6f}x {cx:+.6f}y",
            f"{name}/corner_x = {corner[0]:.6f}",
            f"{name}/corner_y = {corner[1]:.6f}",
            "",
        ]
    lines.pop()
    return "\n".join(lines) + "\n"


def header_text(seed: int = DEFAULT_SEED) -> str:
    """Stream header: format line, producer, command line, geometry and unit-cell blocks."""
    rng = np.random.default_rng([seed, 1])
    return (
        "CrystFEL stream format 2.3\n"
        "Generated by CrystFEL 0.9.1+2c51b20e\n"
        "indexamajig -i files.lst -o bench.stream -g cspad.geom -j 32 --peaks=hdf5"
        " -p 5HT2B.cell --indexing=xgandalf\n"
        "Indexing methods selected: xgandalf\n"
        "----- Begin geometry file -----\n"
        + _geometry(rng)
        + "----- End geometry file -----\n"
        "----- Begin unit cell -----\n"
        "CrystFEL unit cell file version 1.0\n"
        "\n"
        "lattice_type = orthorhombic\n"
        "centering = C\n"
        "a = 61.40 A\nb = 122.60 A\nc = 168.00 A\n"
        "al = 90.00 deg\nbe = 90.00 deg\nga = 90.00 deg\n"
        "; Please note: this is the target unit cell.\n"
        "; The actual unit cells produced by indexing depend on many other factors.\n"
        "----- End unit cell -----\n"
    )


class _ImageCounter:
    """Serial numbers, file names and events: many events per multi-event file."""

    def __init__(self) -> None:
        self.serial = 0
        self.event = 0

    def next(self, step: int) -> tuple[int, str, int]:
        self.serial += 1
        self.event += step
        file_index = (self.serial - 1) // IMAGES_PER_FILE
        if (self.serial - 1) % IMAGES_PER_FILE == 0:
            self.event = 0
        name = f"r0092/data1/LCLS_2013_Mar22_r0092-c{file_index:03d}.cxi"
        return self.serial, name, self.event


def _batch(rng: np.random.Generator, counter: _ImageCounter) -> Iterator[bytes]:
    """Yield the bytes of each chunk of one batch."""
    n = CHUNKS_PER_BATCH
    n_crystals = rng.choice(len(CRYSTAL_COUNT_P), size=n, p=CRYSTAL_COUNT_P)
    n_peaks = np.where(n_crystals > 0, rng.integers(15, 90, n), rng.integers(1, 40, n))
    n_cryst_total = int(n_crystals.sum())
    n_refl = rng.integers(100, 650, n_cryst_total)
    event_step = rng.integers(1, 6, n)
    photon_energy = rng.normal(9500.0, 15.0, n)
    encoder = -430.0 + rng.normal(0.0, 0.0005, n)

    peak_text, peak_ends, max_inv_d = _peak_rows(rng, n_peaks)
    crystals = _crystal_values(rng, n_cryst_total)
    refl_text, refl_ends = _reflection_rows(rng, n_refl)
    peak_view, refl_view = memoryview(peak_text), memoryview(refl_text)

    peak_start = np.concatenate(([0], peak_ends))[np.concatenate(([0], np.cumsum(n_peaks)))]
    refl_start = np.concatenate(([0], refl_ends))[np.concatenate(([0], np.cumsum(n_refl)))]
    crystal = 0
    for i in range(n):
        serial, filename, event = counter.next(int(event_step[i]))
        indexed_by = "xgandalf-nolatt-cell" if n_crystals[i] else "none"
        energy = photon_energy[i]
        inv_d = max_inv_d[i]
        head = (
            "----- Begin chunk -----\n"
            f"Image filename: {filename}\n"
            f"Event: //{event}\n"
            f"Image serial number: {serial}\n"
            "hit = 1\n"
            f"indexed_by = {indexed_by}\n"
            "n_indexing_tries = 1\n"
            f"photon_energy_eV = {energy:.6f}\n"
            "beam_divergence = 0.00e+00 rad\n"
            "beam_bandwidth = 1.00e-08 (fraction)\n"
            f"hdf5/LCLS/detector0-EncoderValue = {encoder[i]:.6f}\n"
            f"hdf5/LCLS/photon_energy_eV = {energy:.6f}\n"
            f"average_camera_length = {0.582 + encoder[i] * 1e-3:.6f} m\n"
            f"num_peaks = {n_peaks[i]}\n"
            f"peak_resolution = {inv_d:.6f} nm^-1 or {10.0 / inv_d:.6f} A\n"
            "Peaks from peak search\n"
            + PEAK_HEADER
        )
        parts: list[bytes | memoryview] = [head.encode(), peak_view[peak_start[i]:peak_start[i + 1]],
                                           b"End of peak list\n"]
        for _ in range(n_crystals[i]):
            parts.append(_crystal_head(crystals, crystal, int(n_refl[crystal])).encode())
            parts.append(refl_view[refl_start[crystal]:refl_start[crystal + 1]])
            parts.append(_CRYSTAL_TAIL)
            crystal += 1
        parts.append(b"----- End chunk -----\n")
        yield b"".join(parts)


def chunks(seed: int = DEFAULT_SEED) -> Iterator[bytes]:
    """The chunks of the file for ``seed``, one after another, without end."""
    rng = np.random.default_rng(seed)
    counter = _ImageCounter()
    while True:
        yield from _batch(rng, counter)


def generate(path: str | os.PathLike[str], target_bytes: int, seed: int = DEFAULT_SEED) -> int:
    """Write the header and whole chunks until the file holds at least target_bytes.

    Always writes at least one chunk. Returns the file size in bytes.
    """
    with open(path, "wb") as out:
        written = out.write(header_text(seed).encode())
        pending: list[bytes] = []
        for chunk in chunks(seed):
            pending.append(chunk)
            written += len(chunk)
            if written >= target_bytes:
                break
            if len(pending) == CHUNKS_PER_BATCH:
                out.write(b"".join(pending))
                pending = []
        out.write(b"".join(pending))
    return written


def write_images(path: str | os.PathLike[str], n_images: int, seed: int = DEFAULT_SEED) -> int:
    """Write the header and the first ``n_images`` chunks (at least 0). Returns the file size."""
    if n_images < 0:
        raise ValueError(f"n_images must be at least 0, got {n_images}")
    with open(path, "wb") as out:
        written = out.write(header_text(seed).encode())
        pending: list[bytes] = []
        for _, chunk in zip(range(n_images), chunks(seed)):
            pending.append(chunk)
            if len(pending) == CHUNKS_PER_BATCH:
                written += out.write(b"".join(pending))
                pending = []
        written += out.write(b"".join(pending))
    return written
