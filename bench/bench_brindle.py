"""What the brindle layer costs over the native module, in one command.

    python bench/bench_brindle.py [--mb N] [--repeat R] [--threads T] [--batch-mib B]

Generates (or reuses from bench/data/) the synthetic stream of make_stream.py and prints, as
ratios measured in the same run:

1. read_stream / (index_chunks + parse_chunks) on the same file and thread count (target <= 1.1);
   the two are timed alternately and the best of R runs of each is kept.
2. iter_stream(batch_bytes=B MiB) peak memory growth, measured in a fresh process as the rise of
   its peak resident set size over the level before the iteration, against the bytes of the
   arrays of the largest piece (target: growth < 4 x arrays + 64 MiB). The consumer keeps each
   piece until the next arrives, as a `for` loop does.
3. When brindle.frames is present: to_pandas(level="reflections") against copying the columns
   once (np.copy of each array), best of R.

Needs brindle_native and brindle importable (installed, or PYTHONPATH=build/dev:python).
Times and sizes are printed, never checked.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from run import stream_file  # noqa: E402  (the cached synthetic file of bench/run.py)


def warm(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def time_read(path: Path, threads: int, repeat: int) -> tuple[float, float]:
    import brindle
    import brindle_native as bn

    panels = brindle.panel_names(brindle.read_stream(path, max_crystals=1).header)
    native = wrapped = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        rows = bn.index_chunks(path, n_threads=threads)
        result = bn.parse_chunks(path, rows, panels, n_threads=threads)
        native = min(native, time.perf_counter() - start)
        del rows, result
        start = time.perf_counter()
        stream = brindle.read_stream(path, n_threads=threads)
        wrapped = min(wrapped, time.perf_counter() - start)
        del stream
    return native, wrapped


CHILD = r"""
import json, sys
import brindle

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)

path, batch, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
it = brindle.iter_stream(path, batch_bytes=batch, n_threads=threads)  # indexes the file
try:
    with open("/proc/self/clear_refs", "w") as f:  # restart the peak from the current level
        f.write("5")
except OSError:
    pass
before = status("VmRSS")
largest = pieces = reflections = 0
for piece in it:
    pieces += 1
    reflections += len(piece)
    largest = max(largest, sum(a.nbytes for a in piece.columns.values()))
peak = status("VmHWM")
print(json.dumps({"before": before, "peak": peak, "largest": largest, "pieces": pieces,
                  "reflections": reflections}))
"""


def iter_memory(path: Path, batch: int, threads: int) -> dict[str, int]:
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), str(batch), str(threads)],
                         check=True, capture_output=True, text=True, env=dict(os.environ)).stdout
    return dict(json.loads(out.strip().splitlines()[-1]))


def time_pandas(path: Path, threads: int, repeat: int) -> tuple[float, float] | None:
    if importlib.util.find_spec("brindle.frames") is None:
        return None
    import brindle
    import numpy as np

    stream = brindle.read_stream(path, n_threads=threads)
    copy = frame = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        copies = {name: np.copy(a) for name, a in stream.columns.items()}
        copy = min(copy, time.perf_counter() - start)
        del copies
        start = time.perf_counter()
        df = stream.to_pandas("reflections")
        frame = min(frame, time.perf_counter() - start)
        del df
    return copy, frame


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=float, default=1000.0, help="synthetic file size in MB (default 1000)")
    parser.add_argument("--seed", type=int, default=20240229)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--batch-mib", type=float, default=64.0, help="iter_stream batch_bytes in MiB")
    args = parser.parse_args(argv)

    path = stream_file(args.mb, args.seed)
    size = path.stat().st_size
    print(f"file: {path.name}, {size / 1e6:.1f} MB; threads {args.threads}; best of {args.repeat}")
    warm(path)

    native, wrapped = time_read(path, args.threads, args.repeat)
    print(f"index_chunks + parse_chunks : {native:8.3f} s  ({size / 1e6 / native:7.1f} MB/s)")
    print(f"read_stream                 : {wrapped:8.3f} s  ({size / 1e6 / wrapped:7.1f} MB/s)")
    print(f"  ratio read_stream / native: {wrapped / native:.3f}   (target <= 1.1)")

    batch = int(args.batch_mib * 2**20)
    mem = iter_memory(path, batch, args.threads)
    growth = mem["peak"] - mem["before"]
    bound = 4 * mem["largest"] + 64 * 2**20
    print(f"iter_stream(batch_bytes={args.batch_mib:g} MiB): {mem['pieces']} pieces, "
          f"{mem['reflections']:,} reflections")
    print(f"  arrays of the largest piece : {mem['largest'] / 2**20:8.1f} MiB")
    print(f"  peak RSS growth             : {growth / 2**20:8.1f} MiB")
    print(f"  growth / (4 x arrays + 64 MiB): {growth / bound:.3f}   (target < 1); "
          f"growth / arrays: {growth / mem['largest']:.2f}")

    pandas = time_pandas(path, args.threads, args.repeat)
    if pandas is None:
        print("to_pandas: not available (no brindle.frames)")
    else:
        copy, frame = pandas
        print(f"to_pandas(reflections) {frame:.3f} s vs copying the columns once {copy:.3f} s: "
              f"ratio {frame / copy:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
