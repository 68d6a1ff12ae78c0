"""Resolving an indexing ambiguity: brindle_native.resolve_settings against a plain C++ merge
walk, in one command.

    python bench/bench_ambiguity.py [--crystals N] [--n-corr K] [--repeat R] [--seed S]

Generates (or reuses from bench/data/) a run of N crystals (default 20 000) of a hexagonal,
P 63-like crystal whose lattice has a twofold more symmetry than its point group: 20 000 unique
reflections, which the reindexing operator pairs off (a twentieth of them, on the operator's
axis, it leaves alone); each crystal records a random 150 to 400 of them, with intensities from
one Wilson-like (exponential) distribution shared by all crystals, times a per-crystal scale and
a per-reflection partiality, plus noise; half of the crystals are indexed the other way. The
arrays (offsets.i64, ids.i32 with the two settings' ids, values.f64, truth.i8) are written to a
directory of bench/data/ where the baseline reads them.

Prints, with n_corr = K (default 1000) and two settings, as ratios of one run: the baseline's
time (`baselines settings`: id-sorted lists, merged per pair and setting; built by
`cmake --build --preset release --target baselines`) over resolve_settings' on one thread
(target >= 3), and one thread's time over two threads' (target >= 1.7); then the share of
crystals whose setting was recovered (up to a swap of the whole run). The module's time is the
best of R calls (the correlations, the partner choice and the sweeps); the baseline's is of one
run (it is slow), correlations and partner choice only. Needs brindle_native importable (e.g.
PYTHONPATH=build/release) and build/release/baselines. Times are printed, never checked.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
BASELINES = HERE.parent / "build" / "release" / "baselines"
VERSION = 1  # of the generator: a change of the run's make-up changes it
UNIQUE = 20_000
ON_AXIS = 0.05
SIZES = (150, 401)
SWAP = np.array([[0, 1], [1, 0]], np.int32)
FILES = ("offsets.i64", "ids.i32", "values.f64", "truth.i8")


def generate(n_crystals: int, seed: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    # The operator: a random pairing of the unique reflections, a few left where they are.
    order = rng.permutation(UNIQUE)
    fixed = int(UNIQUE * ON_AXIS)
    paired = order[fixed:]
    paired = paired[: len(paired) // 2 * 2].reshape(-1, 2)
    op = np.arange(UNIQUE)
    op[paired[:, 0]], op[paired[:, 1]] = paired[:, 1], paired[:, 0]
    # Wilson-like intensities with a falloff over the resolution of each reflection.
    s2 = rng.uniform(0.0, 0.25, UNIQUE)
    intensity = rng.exponential(1000.0, UNIQUE) * np.exp(-2.0 * 20.0 * s2 / 4.0)
    sizes = rng.integers(*SIZES, n_crystals)
    offsets = np.zeros(n_crystals + 1, np.int64)
    np.cumsum(sizes, out=offsets[1:])
    truth = (np.arange(n_crystals) % 2).astype(np.int8)
    rng.shuffle(truth)
    true_ids = np.empty(offsets[-1], np.int64)
    for c in range(n_crystals):
        true_ids[offsets[c]:offsets[c + 1]] = rng.choice(UNIQUE, sizes[c], replace=False)
    crystal = np.repeat(np.arange(n_crystals), sizes)
    scale = rng.uniform(0.5, 2.0, n_crystals)[crystal]
    partiality = rng.uniform(0.3, 1.0, len(true_ids))
    signal = intensity[true_ids] * scale * partiality
    values = signal + rng.normal(0.0, 1.0, len(true_ids)) * (0.1 * signal + 20.0)
    direct = np.where(truth[crystal] == 1, op[true_ids], true_ids)
    ids = np.stack([direct, op[direct]]).astype(np.int32)
    return {"offsets.i64": offsets, "ids.i32": ids, "values.f64": values.astype(np.float64), "truth.i8": truth}


def run_dir(n_crystals: int, seed: int) -> Path:
    """The cached run's directory; made if missing."""
    path = DATA / f"ambiguity-{n_crystals}-s{seed}-v{VERSION}"
    if all((path / name).exists() for name in FILES):
        return path
    print(f"generating {path.relative_to(HERE.parent)} ...", flush=True)
    tmp = path.with_name(path.name + ".partial")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    for name, array in generate(n_crystals, seed).items():
        np.ascontiguousarray(array).tofile(tmp / name)
    shutil.rmtree(path, ignore_errors=True)  # one left incomplete
    os.replace(tmp, path)
    return path


def load(path: Path) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    offsets = np.fromfile(path / "offsets.i64", np.int64)
    values = np.fromfile(path / "values.f64", np.float64)
    ids = np.fromfile(path / "ids.i32", np.int32).reshape(-1, len(values))
    truth = np.fromfile(path / "truth.i8", np.int8)
    return offsets, ids, values, truth


def best_of(repeat: int, fn):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--crystals", type=int, default=20_000)
    parser.add_argument("--n-corr", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args(argv)
    import brindle_native as bn

    if not BASELINES.exists():
        print(f"{BASELINES} missing: cmake --preset release && cmake --build --preset release --target baselines",
              file=sys.stderr)
        return 1
    path = run_dir(args.crystals, args.seed)
    offsets, ids, values, truth = load(path)
    print(f"run: {len(offsets) - 1} crystals, {len(values)} rows, {ids.shape[0]} settings, n_corr={args.n_corr}",
          flush=True)

    def ours(threads: int):
        return bn.resolve_settings(offsets, ids, values, SWAP, n_corr=args.n_corr, seed=args.seed, n_threads=threads)

    one, result = best_of(args.repeat, lambda: ours(1))
    two, again = best_of(args.repeat, lambda: ours(2))
    for key in result:
        if not np.array_equal(result[key], again[key], equal_nan=key in ("f", "g")):
            print(f"n_threads=2 gave another {key}", file=sys.stderr)
            return 1
    out = subprocess.run([str(BASELINES), "settings", str(path), str(args.n_corr), "4", str(args.seed)],
                         check=True, capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in out.split())
    base = float(fields["seconds"])
    kept = int(result["kept"].sum())
    recovered = float(np.mean(result["assignments"] == truth))
    recovered = max(recovered, 1.0 - recovered)
    print(f"resolve_settings: {one:.3f} s on 1 thread, {two:.3f} s on 2; baseline {base:.3f} s")
    print(f"kept correlations: {kept} (baseline {fields['count']}); moves per sweep: {result['changed'].tolist()}")
    print(f"baseline / resolve_settings(n_threads=1): {base / one:.2f}x (target >= 3)")
    print(f"n_threads=1 / n_threads=2: {one / two:.2f}x (target >= 1.7)")
    print(f"settings recovered (up to a swap of the whole run): {recovered:.4f}")
    given = sum(a.nbytes for a in (offsets, ids, values)) / 1e6
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3
    print(f"peak resident memory of this process: {peak:.0f} MB (arrays given: {given:.0f} MB)")
    return 0 if kept == int(fields["count"]) else 1


if __name__ == "__main__":
    sys.exit(main())
