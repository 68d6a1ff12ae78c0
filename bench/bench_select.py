"""What `brindle select` costs against a plain copy of the file, in one command.

    python bench/bench_select.py [--gb G] [--repeat R] [--threads T]

Builds (or reuses from bench/data/) a file of about G GB: the header of make_stream.py's
synthetic stream, then its chunks over and over. Then, as fresh processes with the page cache
warm, timed alternately, best of R each, and printed as ratios to `cp` of the same file in the
same run (1.0 is as fast as cp):

0. `cp FILE OUT` followed by `sync OUT`: a copy that is on the disk when it ends, as the
   outputs of brindle are (they are flushed before they are renamed into place);
1. `brindle select FILE -o OUT --indexed-only` (the index's crystal counts, no parse);
2. `brindle select FILE -o OUT` (no selection: a copy through the index);
3. `brindle select FILE -o OUT --min-resolution 3.5` (parses the file piece by piece), with
   `python -c 'brindle.read_stream(FILE)'` beside it for scale.

And each one's peak resident memory. Times and sizes are printed, never checked.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from run import DATA, repeated_file, stream_file  # noqa: E402  (the cached synthetic file of bench/run.py)

BEGIN = b"----- Begin chunk -----"


def big_file(gb: float) -> Path:
    path = DATA / f"select-{gb:g}gb.stream"
    if path.exists():
        return path
    data = stream_file(64, 1).read_bytes()
    at = data.index(BEGIN)
    return repeated_file(path, data[:at], data[at:], gb * 1e9)


def timed(argv: list[str]) -> tuple[float, int]:
    """Seconds and peak resident KiB of one process (spawned, not forked, so that the child's
    peak is its own and not a copy of this process's)."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, usage = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(argv)}")
    return seconds, usage.ru_maxrss


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gb", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    source = big_file(args.gb)
    size = source.stat().st_size
    print(f"{source.name}: {size / 1e9:.2f} GB, {args.threads} threads, best of {args.repeat}")
    with tempfile.TemporaryDirectory(dir=DATA) as folder:
        out = str(Path(folder) / "out.stream")
        brindle = [sys.executable, "-m", "brindle", "select", str(source), "-o", out, "-q",
                   "--threads", str(args.threads)]
        cases = {
            "cp": ["cp", str(source), out],
            # the same bytes on disk before the command ends, as brindle's outputs are before
            # they are renamed into place
            "cp, then sync of the copy": ["sh", "-c", 'cp "$1" "$2" && sync "$2"', "sh", str(source), out],
            "select --indexed-only": [*brindle, "--indexed-only"],
            "select (no selection)": brindle,
            "select --min-resolution 3.5": [*brindle, "--min-resolution", "3.5"],
            "read_stream (for scale)": [sys.executable, "-c", "import brindle, sys; brindle.read_stream(sys.argv[1])",
                                        str(source)],
        }
        subprocess.run(["cat", str(source)], stdout=subprocess.DEVNULL, check=True)  # warm the cache
        best = {name: (float("inf"), 0) for name in cases}
        for _ in range(args.repeat):
            for name, argv in cases.items():
                seconds, rss = timed(argv)
                best[name] = (min(best[name][0], seconds), max(best[name][1], rss))
    base = best["cp"][0]
    print(f"{'':30} {'ratio to cp':>12} {'peak MiB':>9}")
    for name, (seconds, rss) in best.items():
        print(f"{name:30} {base / seconds:12.2f} {rss / 1024:9.0f}")
    if os.environ.get("BENCH_SECONDS"):
        print({name: round(seconds, 3) for name, (seconds, _) in best.items()})
    return 0


if __name__ == "__main__":
    sys.exit(main())
