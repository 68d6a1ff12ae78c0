"""What the `brindle` command costs over read_stream, in one command.

    python bench/bench_cli.py [--mb N] [--repeat R] [--threads T]

Generates (or reuses from bench/data/) the synthetic stream of make_stream.py and prints, as
ratios measured in the same run (a ratio is read_stream's time / the command's time, so 1.0 is
as fast as read_stream alone):

1. In one process, timed alternately, best of R each: read_stream(path, n_threads=T);
   `brindle info FILE --threads T` (main() with output discarded) against it (target >= 0.8);
   `brindle convert FILE -o out.parquet --threads T` against it (target >= 0.5).
2. The same three as fresh processes (`python -m brindle ...` against `python -c` calling
   read_stream), which adds the start-up of the interpreter and its imports to both sides.
3. Peak resident memory of fresh processes: read_stream (the whole file's arrays),
   iter_stream(batch_bytes=64 MiB) holding each piece until the next, `brindle info` and
   `brindle convert` (both read in 64 MiB pieces).

Needs brindle importable (installed, or PYTHONPATH=build/dev:python) and pyarrow for convert.
Times and sizes are printed, never checked.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from run import stream_file  # noqa: E402  (the cached synthetic file of bench/run.py)

ITER = ("import brindle, sys\n"
        "for piece in brindle.iter_stream(sys.argv[1], batch_bytes=64 * 2**20, n_threads=int(sys.argv[2])):\n"
        "    pass\n")
READ = "import brindle, sys; brindle.read_stream(sys.argv[1], n_threads=int(sys.argv[2]))"
# Runs code (-c CODE ARGS) or a module (-m NAME ARGS) and reports the process's peak resident set
# size (VmHWM, which starts afresh at exec, unlike ru_maxrss) on standard error.
PEAK = """
import runpy, sys
mode, target, *rest = sys.argv[1:]
try:
    if mode == "-m":
        sys.argv = [target, *rest]
        runpy.run_module(target, run_name="__main__", alter_sys=True)
    else:
        sys.argv = ["-c", *rest]
        exec(compile(target, "<bench>", "exec"), {"__name__": "__main__"})
except SystemExit as done:
    if done.code:
        raise
finally:
    with open("/proc/self/status") as f:
        hwm = next(line for line in f if line.startswith("VmHWM:"))
    sys.stderr.write("peak %d\\n" % (int(hwm.split()[1]) * 1024))
"""


def warm(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def in_process(path: Path, out: Path, threads: int, repeat: int) -> dict[str, float]:
    import brindle
    from brindle.cli import main

    def read() -> None:
        brindle.read_stream(path, n_threads=threads)

    def info() -> None:
        with contextlib.redirect_stdout(io.StringIO()):
            assert main(["info", str(path), "--threads", str(threads), "-q"]) == 0

    def convert() -> None:
        assert main(["convert", str(path), "-o", str(out), "--threads", str(threads), "-q"]) == 0

    return best_of({"read_stream": read, "info": info, "convert": convert}, repeat)


def as_processes(path: Path, out: Path, threads: int, repeat: int) -> dict[str, float]:
    python = [sys.executable]
    commands = {
        "read_stream": python + ["-c", READ, str(path), str(threads)],
        "info": python + ["-m", "brindle", "info", str(path), "--threads", str(threads), "-q"],
        "convert": python + ["-m", "brindle", "convert", str(path), "-o", str(out), "--threads",
                             str(threads), "-q"],
    }
    return best_of({name: (lambda c=c: subprocess.run(c, check=True, stdout=subprocess.DEVNULL))
                    for name, c in commands.items()}, repeat)


def best_of(jobs: dict[str, object], repeat: int) -> dict[str, float]:
    """Each job's best time; the jobs take turns so that a busy moment hits them alike."""
    best = {name: float("inf") for name in jobs}
    for _ in range(repeat):
        for name, job in jobs.items():
            start = time.perf_counter()
            job()  # type: ignore[operator]
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def peak_rss(command: list[str]) -> int:
    """The peak resident set size in bytes of a fresh process running ``-c CODE ARGS`` or
    ``-m MODULE ARGS``."""
    done = subprocess.run([sys.executable, "-c", PEAK, *command], check=True, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1].split()[1])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=float, default=200.0, help="synthetic file size in MB (default 200)")
    parser.add_argument("--seed", type=int, default=20240229)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args(argv)

    path = stream_file(args.mb, args.seed)
    size = path.stat().st_size
    print(f"file: {path.name}, {size / 1e6:.1f} MB; threads {args.threads}; best of {args.repeat}")
    warm(path)
    with tempfile.TemporaryDirectory(dir=path.parent) as folder:
        out = Path(folder) / "out.parquet"
        for title, measure in (("in one process", in_process), ("as fresh processes", as_processes)):
            times = measure(path, out, args.threads, args.repeat)
            base = times["read_stream"]
            print(f"{title}:")
            print(f"  read_stream          {base:7.3f} s  {size / 1e6 / base:7.1f} MB/s")
            for name, target in (("info", 0.8), ("convert", 0.5)):
                t = times[name]
                print(f"  brindle {name:<12} {t:7.3f} s  {size / 1e6 / t:7.1f} MB/s   "
                      f"ratio {base / t:.2f} (target >= {target})")
        print(f"  parquet written: {out.stat().st_size / 1e6:.1f} MB")

        threads = str(args.threads)
        peaks = {
            "read_stream": peak_rss(["-c", READ, str(path), threads]),
            "iter_stream (64 MiB)": peak_rss(["-c", ITER, str(path), threads]),
            "brindle info": peak_rss(["-m", "brindle", "info", str(path), "-q", "--threads", threads]),
            "brindle convert": peak_rss(["-m", "brindle", "convert", str(path), "-o", str(out), "-q",
                                         "--threads", threads]),
        }
    print_peaks(peaks)
    return 0


def print_peaks(peaks: dict[str, int]) -> None:
    print("peak resident memory of a fresh process:")
    for name, peak in peaks.items():
        print(f"  {name:<22} {peak / 2**20:8.1f} MiB")


if __name__ == "__main__":
    sys.exit(main())
