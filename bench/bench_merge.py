"""What merging and figures of merit cost over read_stream, in one command.

    python bench/bench_merge.py [--repeat R] [--threads T] [--symmetry SYM]

On the real-derived file of bench/run.py (the 64-panel corpus file's chunks repeated to about
100 MB; its crystals are C 2 2 21) prints, as ratios measured in the same run (read_stream's time
/ the other's time, so 1.0 is as fast as read_stream alone), best of R with the jobs taking turns:

1. As fresh processes: `python -m brindle stats FILE --symmetry SYM` against `python -c` calling
   read_stream (target >= 0.5); `brindle merge FILE -o out.mtz` beside it.
2. In one process: read_stream, then merge and statistics of the Stream read (the time of the
   merge alone, with its share of a read), and the same with scale="linear" and scale="gb"
   as throughput ratios of read + scaled merge to read_stream (targets >= 0.4 and >= 0.2).
3. Peak resident memory of the fresh processes.

Needs brindle importable (installed, or PYTHONPATH=build/release:python) and gemmi. Times and
sizes are printed, never checked.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_cli import READ, best_of, peak_rss, print_peaks, warm  # noqa: E402
from run import real_derived_file  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--symmetry", default="C 2 2 21")
    args = parser.parse_args(argv)

    path = real_derived_file()
    if path is None:
        print("the corpus file the real-derived file is made from is missing; nothing measured")
        return 0
    size = path.stat().st_size
    print(f"file: {path.name}, {size / 1e6:.1f} MB; threads {args.threads}; best of {args.repeat}")
    warm(path)
    threads = str(args.threads)
    with tempfile.TemporaryDirectory(dir=path.parent) as folder:
        out = Path(folder) / "out.mtz"
        commands = {
            "read_stream": ["-c", READ, str(path), threads],
            "stats": ["-m", "brindle", "stats", str(path), "--symmetry", args.symmetry, "-q",
                      "--threads", threads],
            "merge": ["-m", "brindle", "merge", str(path), "--symmetry", args.symmetry, "-o", str(out),
                      "-q", "--threads", threads],
        }
        times = best_of({name: (lambda c=c: subprocess.run([sys.executable, *c], check=True,
                                                            stdout=subprocess.DEVNULL))
                         for name, c in commands.items()}, args.repeat)
        base = times["read_stream"]
        print("as fresh processes:")
        print(f"  read_stream          {base:7.3f} s  {size / 1e6 / base:7.1f} MB/s")
        for name, target in (("stats", " (target >= 0.5)"), ("merge", "")):
            t = times[name]
            print(f"  brindle {name:<12} {t:7.3f} s  {size / 1e6 / t:7.1f} MB/s   "
                  f"ratio {base / t:.2f}{target}")
        peaks = {f"brindle {name}" if name != "read_stream" else name: peak_rss(command)
                 for name, command in commands.items()}

    import brindle
    from brindle.merging import ResolutionWarning

    # the commands above print it in their own words; here it would repeat once per run
    warnings.simplefilter("ignore", ResolutionWarning)
    stream = brindle.read_stream(path, n_threads=args.threads)
    merged = stream.merge(args.symmetry)

    def read() -> None:
        brindle.read_stream(path, n_threads=args.threads)

    def merge() -> None:
        stream.merge(args.symmetry).statistics(10)

    def linear() -> None:
        stream.merge(args.symmetry, scale="linear").statistics(10)

    def gb() -> None:
        stream.merge(args.symmetry, scale="gb").statistics(10)

    from brindle.merging import ScalingWarning

    warnings.simplefilter("ignore", ScalingWarning)  # said once below, with the passes
    inside = best_of({"read_stream": read, "merge": merge, "linear": linear, "gb": gb}, args.repeat)
    print("in one process:")
    print(f"  read_stream          {inside['read_stream']:7.3f} s")
    print(f"  merge + statistics   {inside['merge']:7.3f} s   {inside['merge'] / inside['read_stream']:.2f} "
          f"of a read; {int(merged.n.sum()):,} observations, {len(merged.keys):,} unique reflections")
    base = inside["read_stream"]
    for name, target in (("linear", 0.4), ("gb", 0.2)):
        scales = stream.merge(args.symmetry, scale=name).scales
        assert scales is not None
        total = base + inside[name]
        print(f"  scale={name:<7} merge  {inside[name]:7.3f} s   read + scaled merge: ratio "
              f"{base / total:.2f} (target >= {target}); {scales.summary()}"
              + ("" if scales.converged else " (did not converge)"))
    print_peaks(peaks)
    return 0


if __name__ == "__main__":
    sys.exit(main())
