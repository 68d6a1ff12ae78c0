"""What merging, figures of merit and per-crystal scaling cost over read_stream, in one command.

    python bench/bench_merge.py [--repeat R] [--threads T] [--symmetry SYM] [--mb N] [--only real|run|wide]

On three files of about 100 MB: the real-derived file of bench/run.py (the 64-panel corpus file's
32 crystals' chunks repeated; its crystals are C 2 2 21, SYM), and a generated serial run
(bench/make_scaling_run.py: P 43 21 2, a few hundred reflections per crystal, per-crystal factors
and B values, noise; made once and cached in bench/data/). The real-derived file holds 128
copies of each crystal, so that gb scaling's reference of most reflections is copies of one
crystal, and gb does not converge there; the generated run is the fair measure of scaling.
The third, the wide-reaching file, repeats the chunks of the corpus file whose reflection lists
reach 0.30 Å, far past the crystals' diffraction (integration out to the detector's edge), so
that counting the possible reflections spans millions of lattice points; for it only `brindle
stats` (as a fresh process, against read_stream, as below) is measured.
Prints for each file, as ratios measured in the same run (read_stream's time / the other's time,
so 1.0 is as fast as read_stream alone), best of R with the jobs taking turns:

1. As fresh processes: `python -m brindle stats FILE --symmetry SYM`, with no scaling (target
   >= 0.5), `--scale linear` (target >= 0.4) and `--scale gb` (target >= 0.2), against `python -c`
   calling read_stream; `brindle merge FILE -o out.mtz` beside them.
2. In one process: read_stream, then merge and statistics of the Stream read (the time of the
   merge alone, with its share of a read), and the same with scale="linear" and scale="gb"
   as throughput ratios of read + scaled merge + statistics to read_stream, with the scaling's
   summary (passes, crystals left out).
3. Peak resident memory of the fresh processes.

Needs brindle importable (installed, or PYTHONPATH=build/release:python) and gemmi. Times and
sizes are printed, never checked.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_scaling_run  # noqa: E402
from bench_cli import READ, best_of, peak_rss, print_peaks, warm  # noqa: E402
from run import DATA, corpus_derived_file, made, real_derived_file  # noqa: E402

TARGETS = {None: 0.5, "linear": 0.4, "gb": 0.2}
WIDE_SOURCE = "cspad64_mosflm-nocell_crystfel-0.7.0.stream"


def scaling_run_file(mb: float = 100.0, seed: int = 7) -> Path:
    """The cached generated run of about ``mb`` MB; made if missing."""
    path = DATA / f"scaling-run-{mb:g}mb-s{seed}-v{make_scaling_run.VERSION}.stream"
    if not path.exists():
        print(f"generating {path.relative_to(HERE.parent)} (a minute or two) ...", flush=True)
    return made(path, lambda tmp: make_scaling_run.generate(tmp, int(mb * 1e6), seed=seed))


def wide_file(mb: float = 100.0) -> Path | None:
    """The wide-reaching corpus file's chunks repeated to about ``mb`` MB under its header (made
    if missing); None without the corpus."""
    return corpus_derived_file(WIDE_SOURCE, "wide-reaching", mb)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--symmetry", default="C 2 2 21", help="of the real-derived file")
    parser.add_argument("--mb", type=float, default=100.0, help="size of the generated run")
    parser.add_argument("--only", choices=("real", "run", "wide"), help="measure one of the files")
    args = parser.parse_args(argv)

    if args.only in (None, "real"):
        path = real_derived_file()
        if path is None:
            print("the corpus file the real-derived file is made from is missing; not measured")
        else:
            measure(path, args.symmetry, args, "real-derived (32 crystals repeated)")
    if args.only in (None, "run"):
        measure(scaling_run_file(args.mb), make_scaling_run.SYMMETRY, args, "generated run")
    if args.only in (None, "wide"):
        path = wide_file()
        if path is None:
            print(f"the corpus file {WIDE_SOURCE} is missing; the wide-reaching file is not measured")
        else:
            measure_stats(path, args.symmetry, args, "wide-reaching (reflections to 0.30 Å)")
    return 0


def measure_stats(path: Path, symmetry: str, args: argparse.Namespace, title: str) -> None:
    """``brindle stats`` alone against read_stream, as fresh processes."""
    size = introduced(path, symmetry, args, title)
    threads = str(args.threads)
    commands = {
        "read_stream": ["-c", READ, str(path), threads],
        "stats": ["-m", "brindle", "stats", str(path), "--symmetry", symmetry, "-q", "--threads", threads],
    }
    times = best_of({name: (lambda c=c: subprocess.run([sys.executable, *c], check=True,
                                                        stdout=subprocess.DEVNULL,
                                                        stderr=subprocess.DEVNULL))
                     for name, c in commands.items()}, args.repeat)
    base, t = times["read_stream"], times["stats"]
    print("as fresh processes:")
    print(f"  read_stream                  {base:7.3f} s  {size / 1e6 / base:7.1f} MB/s")
    print(f"  brindle stats                {t:7.3f} s  {size / 1e6 / t:7.1f} MB/s   ratio {base / t:.2f}"
          f" (target >= {TARGETS[None]})")


def introduced(path: Path, symmetry: str, args: argparse.Namespace, title: str) -> int:
    """Print the file's heading, read it once into the page cache, and give its size."""
    size = path.stat().st_size
    print(f"\n{title}: {path.name}, {size / 1e6:.1f} MB, {symmetry}; threads {args.threads}; "
          f"best of {args.repeat}")
    warm(path)
    return size


def measure(path: Path, symmetry: str, args: argparse.Namespace, title: str) -> None:
    size = introduced(path, symmetry, args, title)
    threads = str(args.threads)
    with tempfile.TemporaryDirectory(dir=path.parent) as folder:
        out = Path(folder) / "out.mtz"
        stats = ["-m", "brindle", "stats", str(path), "--symmetry", symmetry, "-q", "--threads", threads]
        commands = {
            "read_stream": ["-c", READ, str(path), threads],
            "stats": stats,
            "stats --scale linear": [*stats, "--scale", "linear"],
            "stats --scale gb": [*stats, "--scale", "gb"],
            "merge": ["-m", "brindle", "merge", str(path), "--symmetry", symmetry, "-o", str(out),
                      "-q", "--threads", threads],
        }
        times = best_of({name: (lambda c=c: subprocess.run([sys.executable, *c], check=True,
                                                            stdout=subprocess.DEVNULL,
                                                            stderr=subprocess.DEVNULL))
                         for name, c in commands.items()}, args.repeat)
        base = times["read_stream"]
        print("as fresh processes:")
        print(f"  read_stream                  {base:7.3f} s  {size / 1e6 / base:7.1f} MB/s")
        for name, target in (("stats", TARGETS[None]), ("stats --scale linear", TARGETS["linear"]),
                             ("stats --scale gb", TARGETS["gb"]), ("merge", None)):
            t = times[name]
            print(f"  brindle {name:<20} {t:7.3f} s  {size / 1e6 / t:7.1f} MB/s   ratio {base / t:.2f}"
                  + ("" if target is None else f" (target >= {target})"))
        peaks = {f"brindle {name}" if name != "read_stream" else name: peak_rss(command)
                 for name, command in commands.items()}

    import brindle
    from brindle.merging import ResolutionWarning, ScalingWarning

    # the commands above print it in their own words; here it would repeat once per run
    warnings.simplefilter("ignore", ResolutionWarning)
    warnings.simplefilter("ignore", ScalingWarning)  # said once below, with the passes
    stream = brindle.read_stream(path, n_threads=args.threads)
    merged = stream.merge(symmetry)

    def read() -> None:
        brindle.read_stream(path, n_threads=args.threads)

    def merging(scale: str | None) -> None:
        stream.merge(symmetry, scale=scale).statistics(10)

    inside = best_of({"read_stream": read, "merge": lambda: merging(None),
                      "linear": lambda: merging("linear"), "gb": lambda: merging("gb")}, args.repeat)
    base = inside["read_stream"]
    print("in one process:")
    print(f"  read_stream          {base:7.3f} s")
    print(f"  merge + statistics   {inside['merge']:7.3f} s   {inside['merge'] / base:.2f} "
          f"of a read; {int(merged.n.sum()):,} observations, {len(merged.keys):,} unique reflections")
    for name in ("linear", "gb"):
        scales = stream.merge(symmetry, scale=name).scales
        assert scales is not None
        total = base + inside[name]
        print(f"  scale={name:<7} merge  {inside[name]:7.3f} s   read + scaled merge: ratio "
              f"{base / total:.2f} (target >= {TARGETS[name]}); {scales.summary()}"
              + ("" if scales.converged else " (did not converge)"))
    print_peaks(peaks)


if __name__ == "__main__":
    sys.exit(main())
