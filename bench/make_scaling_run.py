"""A generated serial run for benchmarks of scaled merges (``brindle stats --scale``).

Library use: ``generate(path, target_bytes, seed=...)``.
Command line: ``python bench/make_scaling_run.py OUT [--mb N] [--seed S]``.

One crystal per image, P 43 21 2 with a cell of 79.1 79.1 38.4 Å (a small tetragonal protein),
reflections to 2.0 Å. The true intensities T(h) are drawn once per asymmetric-unit reflection
(Wilson-like: exponential, falling with resolution), so every crystal sees the same symmetric
structure. Each crystal has a random orientation and records the few hundred reflections close
to the Ewald sphere of a 9.5 keV beam, with its own factor G (0.5 to 2, log-uniform) and B
(I = G·exp(-B·s²)·T, s = 1/2d, B drawn about 0 with a spread of 8 Å²), counting noise and a
background; σ(I) from the same model. Written by brindle's own writer from the columns. Needs
brindle and gemmi.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import warnings
from typing import Any

import numpy as np

SYMMETRY = "P 43 21 2"
CELL = (79.1, 79.1, 38.4, 90.0, 90.0, 90.0)
D_MIN = 2.0
ENERGY_EV = 9500.0
#: Half-width (Å⁻¹) of the shell about the Ewald sphere whose reflections a crystal records.
EXCITATION = 0.0009
#: Bump when the file's bytes change, so cached files are made again.
VERSION = 1


def _lattice() -> tuple[np.ndarray, np.ndarray]:
    """Every reflection to D_MIN that is not absent or 0 0 0, and T(h) for each (symmetric)."""
    import gemmi

    from brindle.merging.keys import to_asu

    a, b, c = CELL[:3]
    hmax, kmax, lmax = (int(x / D_MIN) for x in (a, b, c))
    grid = np.mgrid[-hmax:hmax + 1, -kmax:kmax + 1, -lmax:lmax + 1].reshape(3, -1).T
    s2 = ((grid / np.array([a, b, c])) ** 2).sum(axis=1) / 4
    group = gemmi.SpaceGroup(SYMMETRY)
    keep = (s2 > 0) & (s2 <= 1 / (4 * D_MIN ** 2))
    keep[keep] &= ~group.operations().systematic_absences(grid[keep])
    hkl = grid[keep].astype(np.int32)
    asu, _ = to_asu(gemmi, group, hkl)
    unique, of = np.unique(asu, axis=0, return_inverse=True)
    rng = np.random.default_rng(1234)
    u_s2 = ((unique / np.array([a, b, c])) ** 2).sum(axis=1) / 4
    # conventional Wilson B of 20 Å²: exp(-2·20·s²)
    true = 4000.0 * rng.exponential(size=len(unique)) * np.exp(-40.0 * u_s2)
    return hkl, true[of.ravel()]


def _rotations(rng: np.random.Generator, n: int) -> np.ndarray:
    q = rng.standard_normal((n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], axis=1),
        np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], axis=1),
        np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], axis=1),
    ], axis=1)


def run_stream(n_crystals: int, seed: int) -> Any:
    """The Stream of ``n_crystals`` crystals (see the module's description)."""
    from brindle import Stream

    rng = np.random.default_rng(seed)
    hkl, true = _lattice()
    hkl_f = hkl.astype(np.float64)
    k = ENERGY_EV / 12398.42  # 1/λ, Å⁻¹
    g = np.exp(rng.uniform(np.log(0.5), np.log(2.0), n_crystals))
    b = np.clip(rng.normal(0.0, 8.0, n_crystals), -30, 30)
    rotations = _rotations(rng, n_crystals)
    cells = np.array(CELL) * (1 + 0.003 * rng.standard_normal((n_crystals, 1)))
    cells[:, 3:] = 90.0
    basis = np.zeros((n_crystals, 3, 3))  # rows a*, b*, c* in the lab frame
    rows_hkl, rows_i, rows_sigma, rows_crystal = [], [], [], []
    for c in range(n_crystals):
        basis[c] = (rotations[c] / cells[c, :3]).T
        q = hkl_f @ basis[c]
        q[:, 2] += k
        near = np.flatnonzero(np.abs(np.sqrt((q * q).sum(axis=1)) - k) < EXCITATION)
        s2 = ((hkl_f[near] @ basis[c]) ** 2).sum(axis=1) / 4
        signal = g[c] * np.exp(-b[c] * s2) * true[near]
        sigma = np.sqrt(signal + 60.0 + (0.04 * signal) ** 2)
        rows_hkl.append(hkl[near])
        rows_i.append(signal + sigma * rng.standard_normal(len(near)))
        rows_sigma.append(sigma)
        rows_crystal.append(np.full(len(near), c, dtype=np.int32))
    intensity = np.round(np.concatenate(rows_i), 2).astype(np.float32)
    sigma = np.round(np.concatenate(rows_sigma), 2).astype(np.float32)
    n = len(intensity)
    crystal = np.concatenate(rows_crystal)
    columns = {
        "hkl": np.concatenate(rows_hkl).astype(np.int16),
        "I": intensity,
        "sigma": sigma,
        "peak": np.round(np.maximum(intensity, 0) / 8 + 20, 1).astype(np.float32),
        "background": np.round(rng.uniform(5, 15, n), 2).astype(np.float32),
        "fs": np.round(rng.uniform(0, 1024, n), 1).astype(np.float32),
        "ss": np.round(rng.uniform(0, 1024, n), 1).astype(np.float32),
        "panel_id": np.zeros(n, dtype=np.int16),
        "crystal_id": crystal,
        "cell": cells.astype(np.float32),
        "astar": basis[:, 0].astype(np.float32),
        "bstar": basis[:, 1].astype(np.float32),
        "cstar": basis[:, 2].astype(np.float32),
        "profile_rad": np.full(n_crystals, 0.003, dtype=np.float32),
        "resolution": np.full(n_crystals, D_MIN, dtype=np.float32),
        "n_refl": np.bincount(crystal, minlength=n_crystals).astype(np.int32),
        "image_id": np.arange(n_crystals, dtype=np.int32),
        "crystal_in_image": np.zeros(n_crystals, dtype=np.int32),
        "beam_energy": np.full(n_crystals, ENERGY_EV, dtype=np.float32),
        "det_shift_x": np.zeros(n_crystals, dtype=np.float32),
        "det_shift_y": np.zeros(n_crystals, dtype=np.float32),
        "camera_length": np.full(n_crystals, 0.1, dtype=np.float32),
        "n_peaks": np.full(n_crystals, 40, dtype=np.int32),
    }
    return Stream(columns, [f"run/img{i:06d}.h5" for i in range(n_crystals)],
                  [f"//{i}" for i in range(n_crystals)], {}, header="", panels=["p0"], path=None)


def _write(stream: Any, path: str) -> None:
    with warnings.catch_warnings():  # written from its columns, with fixed values: as meant
        warnings.simplefilter("ignore")
        stream.write(path)


def generate(path: str, target_bytes: int, seed: int = 7) -> int:
    """Write a run of about ``target_bytes`` to ``path``; its size."""
    with tempfile.TemporaryDirectory() as folder:
        trial = os.path.join(folder, "trial.stream")
        _write(run_stream(200, seed), trial)
        per_crystal = os.path.getsize(trial) / 200
    _write(run_stream(max(1, round(target_bytes / per_crystal)), seed), path)
    return os.path.getsize(path)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="stream file to write")
    parser.add_argument("--mb", type=float, default=100.0, help="target size in MB, default 100")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    size = generate(args.out, int(args.mb * 1e6), seed=args.seed)
    print(f"{args.out}: {size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
