"""What resolving an indexing ambiguity costs beside a merge of the same Stream, in one process.

    python bench/bench_resolve_ambiguity.py [--crystals N] [--per-crystal R] [--repeat R]

A generated P 4 run (cell 79 x 79 x 38 Å, reflections drawn within 2 Å, I = G·p·T(h) + noise)
with each crystal written in a random one of the two settings (h,k,l or k,h,-l). Prints, best of
R, the time of ``merge("P 4")`` and, as ratios to it measured in the same run, the crystals'
lists alone (``brindle.merging.ambiguity.crystal_lists``) and ``resolve_ambiguity`` on 1 and 2
threads; then how many crystals came out in one setting relative to their truth.

Needs brindle importable (installed, or PYTHONPATH=build/release:python) and gemmi. Times are
printed, never checked.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import brindle
from brindle.merging.ambiguity import ambiguity_settings, crystal_lists
from brindle.stream import Stream

CELL = (79.0, 79.0, 38.0, 90.0, 90.0, 90.0)
D_MIN = 2.0
# P 4's Laue group 4/m on indices: the four rotations about c, each also with the inversion
ROTATIONS = [np.array(m) for m in ([[1, 0, 0], [0, 1, 0], [0, 0, 1]], [[0, -1, 0], [1, 0, 0], [0, 0, 1]],
                                    [[-1, 0, 0], [0, -1, 0], [0, 0, 1]], [[0, 1, 0], [-1, 0, 0], [0, 0, 1]])]
TWIN = np.array([[0, 1, 0], [1, 0, 0], [0, 0, -1]])


def run(n_crystals: int, per_crystal: int, seed: int = 1) -> tuple[Stream, np.ndarray]:
    rng = np.random.default_rng(seed)
    reach = [int(length / D_MIN) for length in CELL[:3]]
    grid = np.stack(np.meshgrid(*(np.arange(-r, r + 1) for r in reach), indexing="ij"), -1).reshape(-1, 3)
    s2 = ((grid / np.array(CELL[:3])) ** 2).sum(axis=1)
    grid = grid[(s2 > 0) & (s2 <= 1 / D_MIN**2)]
    images = np.stack([grid @ (sign * m).T for m in ROTATIONS for sign in (1, -1)], axis=1)
    packed = ((images[..., 0] + 128) * 256 + images[..., 1] + 128) * 256 + images[..., 2] + 128
    _, orbit = np.unique(packed.max(axis=1), return_inverse=True)
    true = 1000 * rng.exponential(size=orbit.max() + 1)
    picks = np.concatenate([rng.choice(len(grid), per_crystal, replace=False) for _ in range(n_crystals)])
    crystal = np.repeat(np.arange(n_crystals, dtype=np.int32), per_crystal)
    twinned = rng.integers(2, size=n_crystals).astype(bool)
    hkl = grid[picks]
    flip = twinned[crystal]
    hkl[flip] = hkl[flip] @ TWIN.T  # the twin law is its own inverse
    scale = rng.uniform(0.5, 2.0, n_crystals)[crystal]
    t = true[orbit[picks]]
    intensity = scale * rng.uniform(0.2, 1.0, len(t)) * t + 0.1 * scale * t * rng.standard_normal(len(t))
    basis = np.diag(1 / np.array(CELL[:3]))
    vectors = np.repeat(basis[None], n_crystals, axis=0)
    vectors[twinned] = TWIN.T @ basis  # q stays: the twin's basis is Mᵀ B
    n = len(hkl)
    columns = {
        "hkl": hkl.astype(np.int16), "I": intensity.astype(np.float32),
        "sigma": (0.1 * np.abs(intensity) + 5).astype(np.float32),
        "peak": np.zeros(n, np.float32), "background": np.zeros(n, np.float32),
        "fs": np.zeros(n, np.float32), "ss": np.zeros(n, np.float32), "panel_id": np.zeros(n, np.int16),
        "crystal_id": crystal, "cell": np.tile(np.array(CELL, np.float32), (n_crystals, 1)),
        "astar": vectors[:, 0].astype(np.float32), "bstar": vectors[:, 1].astype(np.float32),
        "cstar": vectors[:, 2].astype(np.float32),
        "profile_rad": np.full(n_crystals, 0.004, np.float32),
        "resolution": np.full(n_crystals, 2.0, np.float32),
        "n_refl": np.full(n_crystals, per_crystal, np.int32),
        "image_id": np.arange(n_crystals, dtype=np.int32),
        "crystal_in_image": np.zeros(n_crystals, np.int32),
        "beam_energy": np.full(n_crystals, 9000.0, np.float32),
        "det_shift_x": np.zeros(n_crystals, np.float32), "det_shift_y": np.zeros(n_crystals, np.float32),
        "camera_length": np.full(n_crystals, 0.15, np.float32), "n_peaks": np.zeros(n_crystals, np.int32),
    }
    names = [f"img{i}.h5" for i in range(n_crystals)]
    return Stream(columns, names, ["//0"] * n_crystals, panels=["p0"]), twinned  # type: ignore[arg-type]


def best(job, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--crystals", type=int, default=2000)
    parser.add_argument("--per-crystal", type=int, default=400)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    stream, twinned = run(args.crystals, args.per_crystal)
    print(f"{stream.n_crystals:,} crystals, {stream.n_reflections:,} reflections, P 4 with k,h,-l")
    settings = ambiguity_settings("P 4")
    merge = best(lambda: stream.merge("P 4"), args.repeat)
    print(f"merge: {merge:.3f} s")
    lists = best(lambda: crystal_lists(stream, settings), args.repeat)
    print(f"crystal lists: {lists / merge:.2f} x the merge")
    results = {}
    for threads in (1, 2):
        def job(threads: int = threads) -> None:
            results[threads] = brindle.merging.resolve_ambiguity(stream, "P 4", n_threads=threads)
        print(f"resolve_ambiguity, {threads} thread(s): {best(job, args.repeat) / merge:.2f} x the merge")
    result = results[2]
    right = (result.assignments == 1) == twinned
    print(f"{result.summary()}\nsettings right up to one for all: "
          f"{max(right.mean(), 1 - right.mean()):.4f} of the crystals")


if __name__ == "__main__":
    main()
