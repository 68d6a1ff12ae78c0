"""count_possible against the count of one lattice point at a time (possible_reference.py) over
every setting of gemmi's space-group table: for each, a few cells that fit its lattice, both
anomalous flags, several shell counts and d ranges, among them limits and shell edges that fall
exactly on reflections. Slow (minutes); the test suite keeps a table of these cases.

    PYTHONPATH=build/dev:python python3 tests/package/check_possible.py [--cells N] [--seed S] [--near X]
        [--rows runs|points]

Prints each disagreement and a summary; exit status 1 on any."""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import gemmi
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import possible_reference  # noqa: E402

from brindle.merging import count_possible, possible  # noqa: E402


def shapes(rng: np.random.Generator) -> list[tuple[float, ...]]:
    """Cells of every lattice's form, in every orientation of a unique axis, lengths 25 to 70 Å."""
    a, b, c = rng.uniform(25.0, 70.0, 3)
    al, be, ga = rng.uniform(70.0, 115.0, 3)
    r = rng.uniform(55.0, 100.0)
    return [(a, b, c, al, be, ga), (a, b, c, 90, 90, 90), (a, b, c, 90, be, 90), (a, b, c, al, 90, 90),
            (a, b, c, 90, 90, ga), (a, a, c, 90, 90, 90), (a, a, c, 90, 90, 120), (a, b, a, 90, 120, 90),
            (a, b, b, 120, 90, 90), (a, a, a, 90, 90, 90), (a, a, a, r, r, r)]


def edge_sets(cell: gemmi.UnitCell, rng: np.random.Generator) -> list[tuple[float, float, np.ndarray]]:
    """(d_min, d_max, edges): plain ranges, and ranges whose limits and inner edges are the d of
    reflections of the lattice."""
    out = []
    for d_min, d_max, shells in ((4.5, 40.0, 1), (3.5, 25.0, 10), (5.0, 12.0, 3)):
        out.append((d_min, d_max, np.linspace(d_max ** -3, d_min ** -3, shells + 1)))
    hkl = rng.integers(-9, 10, size=(40, 3)).astype(np.int32)
    d = np.asarray(cell.calculate_d_array(hkl))
    d = np.unique(d[(d >= 3.5) & (d < 30.0)])
    if len(d) >= 4:
        d_min, d_max = float(d[0]), float(d[-1])
        inner = np.sort(d[1:-1] ** -3.0)[:: max(1, (len(d) - 2) // 5)]
        out.append((d_min, d_max, np.concatenate(([d_max ** -3], inner, [d_min ** -3]))))
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cells", type=int, default=2, help="cells per setting")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--near", type=float, help="the band around limits given gemmi's d (brindle: "
                        "1e-9); wider, the bands span several l, which the rows' sums then take in")
    parser.add_argument("--rows", choices=("runs", "points"),
                        help="count every row by its runs, or every row point by point")
    args = parser.parse_args()
    if args.near is not None:
        possible._NEAR = args.near
    if args.rows is not None:
        possible._POINT_COST = math.inf if args.rows == "runs" else 0.0
    rng = np.random.default_rng(args.seed)
    settings = cases = bad = 0
    fast = slow = 0.0
    for group in gemmi.spacegroup_table():
        settings += 1
        cells = []
        while len(cells) < args.cells:
            cells += [gemmi.UnitCell(*s) for s in shapes(rng)
                      if gemmi.UnitCell(*s).is_compatible_with_spacegroup(group)][: args.cells - len(cells)]
        for cell in cells:
            for d_min, d_max, edges in edge_sets(cell, rng):
                for anomalous in (False, True):
                    cases += 1
                    t0 = time.perf_counter()
                    got = count_possible(cell, group, anomalous, d_min, d_max, edges)
                    t1 = time.perf_counter()
                    expected = possible_reference.count_possible(cell, group, anomalous, d_min, d_max, edges)
                    t2 = time.perf_counter()
                    fast += t1 - t0
                    slow += t2 - t1
                    if got.tolist() != expected.tolist():
                        bad += 1
                        print(f"{group.xhm()} {cell} anomalous={anomalous} d {d_min!r}..{d_max!r} "
                              f"edges {edges.tolist()}: {got.tolist()} != {expected.tolist()}", flush=True)
    print(f"{settings} settings, {cases} cases, {bad} disagreeing; "
          f"time {fast:.1f} s against {slow:.1f} s one point at a time")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
