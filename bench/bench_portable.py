"""Two builds of brindle_native against each other in one process: the one built by this tree's
release preset (the system compiler) and another, e.g. the portable wheel's module.

    python bench/bench_portable.py --module PATH [--baseline PATH] [--mb N] [--repeat R]

PATH is a brindle_native shared object or a wheel holding one. Both modules are loaded into this
process and their calls alternate, run by run, so that both meet the same machine; each
measurement keeps the best of R runs per module. It times index_chunks and parse_chunks on the
synthetic file and on the real-derived file, and write_stream of the synthetic file's columns,
each on one and on two threads, and prints the time of the other module over the baseline's
(1.05 is 5 % slower). run.py --portable PATH runs it after building the release preset.
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import time
import zipfile
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_ambiguity  # noqa: E402
import make_stream  # noqa: E402
import run  # noqa: E402

THREADS = (1, 2)
# The generated run of crystals the ambiguity's correlations are timed on, kept to seconds.
AMBIGUITY_CRYSTALS, AMBIGUITY_PARTNERS = 2000, 300


def load(path: Path, scratch: Path) -> ModuleType:
    """The brindle_native module in ``path`` (a shared object, or a wheel holding one)."""
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as wheel:
            names = [n for n in wheel.namelist() if n.startswith("brindle_native") and n.endswith(".so")]
            if len(names) != 1:
                raise SystemExit(f"{path}: expected one brindle_native shared object, found {names}")
            wheel.extract(names[0], scratch / path.stem)
            path = scratch / path.stem / names[0]
    loader = importlib.machinery.ExtensionFileLoader("brindle_native", str(path))
    spec = importlib.util.spec_from_file_location("brindle_native", str(path), loader=loader)
    if spec is None:
        raise SystemExit(f"{path}: not a loadable module")
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def alternated(repeat: int, modules: list[ModuleType], call: Any, before: Any = None) -> list[float]:
    """Best seconds of ``call(module)`` per module over ``repeat`` rounds, the modules taking
    turns within each round (and the first turn changing from round to round)."""
    best = [float("inf")] * len(modules)
    for r in range(repeat):
        order = range(len(modules)) if r % 2 == 0 else reversed(range(len(modules)))
        for i in order:
            if before is not None:
                before()
            start = time.perf_counter()
            result = call(modules[i])
            best[i] = min(best[i], time.perf_counter() - start)
            del result
    return best


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", type=Path, required=True, help="the module (or wheel) to compare")
    parser.add_argument("--baseline", type=Path, help="the module to compare with (default: the "
                        "release preset's, build/release/brindle_native*.so)")
    parser.add_argument("--mb", type=float, default=256.0, help="synthetic file size in MB (default 256)")
    parser.add_argument("--repeat", type=int, default=7, help="rounds, best kept (default 7)")
    parser.add_argument("--seed", type=int, default=make_stream.DEFAULT_SEED)
    args = parser.parse_args(argv)
    baseline_path = args.baseline or next(iter(sorted(run.BUILD.glob("brindle_native*.so"))), None)
    if baseline_path is None:
        raise SystemExit(f"no module in {run.BUILD}: build the release preset (python bench/run.py)")
    repeat = max(1, args.repeat)

    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = Path(scratch_name)
        modules = [load(baseline_path, scratch / "a"), load(args.module, scratch / "b")]
        files = [("synthetic", run.stream_file(args.mb, args.seed), make_stream.PANEL_NAMES)]
        real = run.real_derived_file()
        if real is not None:
            header = real.read_bytes()[: int(modules[0].index_chunks(str(real))[0, 0])].decode()
            files.append(("real-derived", real,
                          [line.split("/", 1)[0] for line in header.splitlines() if "/min_fs =" in line]))
        rows: list[tuple[str, float, float]] = []
        out_path = scratch / "out.stream"
        for label, path, panels in files:
            with open(path, "rb") as f:  # page cache warm-up
                while f.read(1 << 24):
                    pass
            chunks = modules[0].index_chunks(str(path))
            for t in THREADS:
                a, b = alternated(repeat, modules, lambda m: m.index_chunks(str(path), n_threads=t))
                rows.append((f"{label}: index_chunks n_threads={t}", a, b))
            for t in THREADS:
                a, b = alternated(repeat, modules, lambda m: m.parse_chunks(str(path), chunks, panels, n_threads=t))
                rows.append((f"{label}: parse_chunks n_threads={t}", a, b))
            if label == "synthetic":
                columns, filenames, events, _ = modules[0].parse_chunks(str(path), chunks, panels, n_threads=2)
                header = path.read_bytes()[: int(chunks[0, 0])].decode()

                def remove() -> None:
                    out_path.unlink(missing_ok=True)

                def settled() -> None:  # the last file's write-back would take a core
                    run.settle_writes(remove)

                for t in THREADS:
                    a, b = alternated(repeat, modules, lambda m: m.write_stream(
                        str(out_path), columns, filenames, events, panels, "orthorhombic", "C", "?",
                        header, n_threads=t), before=settled)
                    rows.append((f"{label}: write_stream n_threads={t}", a, b))
                run.settle_writes(remove)
                del columns
        offsets, ids, values, _ = bench_ambiguity.load(bench_ambiguity.run_dir(AMBIGUITY_CRYSTALS, 11))
        product = np.array([[0, 1], [1, 0]], dtype=np.int32)
        for t in THREADS:
            a, b = alternated(repeat, modules, lambda m: m.resolve_settings(
                offsets, ids, values, product, n_corr=AMBIGUITY_PARTNERS, n_threads=t))
            rows.append((f"ambiguity ({AMBIGUITY_CRYSTALS} crystals): resolve_settings n_threads={t}", a, b))
    width = max(len(r[0]) for r in rows)
    print(f"baseline: {baseline_path}\nother:    {args.module}\nbest of {repeat} alternated rounds; "
          f"time of the other module over the baseline's (1.05: 5 % slower)")
    print(f"{'measurement':<{width}}  {'baseline':>10}  {'other':>10}  {'ratio':>6}")
    for name, a, b in rows:
        print(f"{name:<{width}}  {a * 1e3:8.1f}ms  {b * 1e3:8.1f}ms  {b / a:6.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
