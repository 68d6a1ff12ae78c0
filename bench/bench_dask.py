"""read_streams on a LocalCluster against read_stream in one process, in one command.

    python bench/bench_dask.py [--mb N] [--files F] [--repeat R] [--partition-mib P ...] [--level L]

Generates (or reuses from bench/data/) F synthetic streams of N MB each (make_stream.py, one seed
per file) and prints, best of R:

1. one process: read_stream(path, n_threads=2).to_pandas(level) for each file, then pd.concat of
   the frames (also shown without the concat);
2. read_streams(paths, level=level, partition_bytes=P MiB).compute() on a LocalCluster of two
   single-threaded worker processes (started before timing): indexing, parsing, joining the
   partitions on a worker (what Dask's compute does) and moving the result to this process; the
   ratio is its rate over that of (1). Timed with two clients of the same cluster: one made with
   direct_to_workers=True, which fetches the result straight from the worker that holds it (as the
   README advises), and a default one, through which the scheduler relays the result (its
   connections pickle with protocol 4; the partitions travel as their columns' buffers, see
   brindle/_wire.py). Also timed: the same partitions gathered to this process directly and joined here
   (pd.concat of client.gather), and the parse alone (len of each partition, nothing moved), to
   show where the time goes;
3. the overhead per task: of the scheduler (client.map of 200 tasks that do nothing), and of a
   read_streams partition (one file read in 1 MiB partitions against one partition, nothing
   moved: the extra time divided by the extra tasks).

Needs brindle_native, brindle, pandas, dask and distributed importable (installed, or
PYTHONPATH=build/dev:python). Times are printed, never checked.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from make_stream import DEFAULT_SEED  # noqa: E402
from run import stream_file  # noqa: E402  (the cached synthetic files of bench/run.py)

NOOP_TASKS = 200


def warm(paths: list[Path]) -> None:
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def one_process(paths: list[Path], level: str, repeat: int) -> tuple[float, float, int]:
    import pandas as pd

    import brindle

    best = best_concat = float("inf")
    rows = 0
    for _ in range(repeat):
        start = time.perf_counter()
        frames = [brindle.read_stream(p, n_threads=2).to_pandas(level) for p in paths]
        middle = time.perf_counter()
        joined = pd.concat(frames, ignore_index=True)
        end = time.perf_counter()
        best, best_concat = min(best, middle - start), min(best_concat, end - start)
        rows = len(joined)
        del frames, joined
    return best, best_concat, rows


def on_cluster(direct: Any, relayed: Any, paths: list[Path], level: str, partition_bytes: int,
               repeat: int) -> tuple[dict[str, float], int, int]:
    """Best times of read_streams(...).compute() through each client, of gathering its partitions
    directly and joining them here, and of parsing alone."""
    import pandas as pd

    import brindle.dask

    names = [str(p) for p in paths]
    best = dict.fromkeys(("direct", "relayed", "gather", "parse"), float("inf"))
    rows = parts = 0
    for _ in range(repeat):
        for name, client in (("direct", direct), ("relayed", relayed)):
            start = time.perf_counter()
            frame = brindle.dask.read_streams(names, level=level, partition_bytes=partition_bytes)
            got = frame.compute(scheduler=client)
            best[name] = min(best[name], time.perf_counter() - start)
            rows, parts = len(got), frame.npartitions
            del got
        start = time.perf_counter()
        frame = brindle.dask.read_streams(names, level=level, partition_bytes=partition_bytes)
        got = pd.concat(direct.gather(direct.compute(frame.to_delayed())))
        best["gather"] = min(best["gather"], time.perf_counter() - start)
        del got
        start = time.perf_counter()
        frame = brindle.dask.read_streams(names, level=level, partition_bytes=partition_bytes)
        frame.map_partitions(len).compute(scheduler=direct)
        best["parse"] = min(best["parse"], time.perf_counter() - start)
    return best, rows, parts


def _nothing(i: int) -> int:
    return i


def task_overhead(client: Any, path: Path, repeat: int) -> tuple[float, float, int]:
    """Seconds per scheduled no-op task, and per extra read_streams partition (with its count)."""
    import brindle.dask

    noop = small = whole = float("inf")
    n_small = 0
    for _ in range(repeat):
        start = time.perf_counter()
        client.gather(client.map(_nothing, range(NOOP_TASKS), pure=False))
        noop = min(noop, time.perf_counter() - start)
        for partition_bytes in (2**20, 2**40):
            start = time.perf_counter()
            frame = brindle.dask.read_streams([str(path)], partition_bytes=partition_bytes)
            frame.map_partitions(len).compute()
            took = time.perf_counter() - start
            if partition_bytes == 2**20:
                small, n_small = min(small, took), frame.npartitions
            else:
                whole = min(whole, took)
    return noop / NOOP_TASKS, (small - whole) / max(n_small - 1, 1), n_small


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mb", type=float, default=50, help="size of each file in MB (default 50)")
    parser.add_argument("--files", type=int, default=4, help="number of files (default 4)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each measurement, best kept")
    parser.add_argument("--partition-mib", type=float, nargs="+", default=[16, 64, 256],
                        help="partition sizes to time, MiB (default 16 64 256)")
    parser.add_argument("--level", default="reflections", choices=["reflections", "crystals", "images"])
    args = parser.parse_args()

    import distributed

    paths = [stream_file(args.mb, DEFAULT_SEED + i) for i in range(args.files)]
    total = sum(p.stat().st_size for p in paths)
    warm(paths)
    print(f"{args.files} files, {total / 1e6:.1f} MB, level {args.level}, best of {args.repeat}")

    alone, with_concat, rows = one_process(paths, args.level, args.repeat)
    print(f"one process, read_stream(n_threads=2) + to_pandas: {alone:.3f} s ({total / alone / 1e6:.0f} MB/s); "
          f"+ pd.concat: {with_concat:.3f} s ({total / with_concat / 1e6:.0f} MB/s), {rows:,} rows")

    start = time.perf_counter()
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    relayed = distributed.Client(cluster)
    direct = distributed.Client(cluster, direct_to_workers=True)  # the default client from here on
    print(f"LocalCluster of 2 single-threaded worker processes started in {time.perf_counter() - start:.1f} s")
    try:
        for mib in args.partition_mib:
            took, got_rows, parts = on_cluster(direct, relayed, paths, args.level, int(mib * 2**20),
                                               args.repeat)
            if got_rows != rows:
                print(f"  rows differ: {got_rows:,} on the cluster, {rows:,} in one process")
            compute = took["direct"]
            print(f"read_streams(partition_bytes={mib:g} MiB), {parts} partitions, .compute() with a client "
                  f"made with direct_to_workers=True: {compute:.3f} s ({total / compute / 1e6:.0f} MB/s), ratio to one process {with_concat / compute:.2f} "
                  f"(to it without its concat {alone / compute:.2f})")
            print(f"    with a default client, the scheduler relaying the result: {took['relayed']:.3f} s, "
                  f"ratio {with_concat / took['relayed']:.2f}")
            print(f"    gathered and joined here {took['gather']:.3f} s, ratio {with_concat / took['gather']:.2f}; "
                  f"parse alone, nothing moved {took['parse']:.3f} s, ratio {with_concat / took['parse']:.2f}")
        noop, per_partition, n_small = task_overhead(direct, paths[0], args.repeat)
        print(f"overhead per task: {noop * 1e3:.2f} ms for a no-op task of the scheduler; "
              f"{per_partition * 1e3:.1f} ms per extra read_streams partition "
              f"({n_small} partitions of 1 MiB against one of {paths[0].stat().st_size / 1e6:.0f} MB)")
    finally:
        direct.close()
        relayed.close()
        cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
