"""What reading peak lists and key lines costs, in one command.

    python bench/bench_details.py [--mb N] [--repeat R] [--threads T]

Builds (or reuses from bench/data/) a real-derived file of about N MB: the header of the
64-panel xgandalf corpus file, then its chunks and three times the chunks of the peaks-only
corpus file, over and over, so that peak lists are about a third of the bytes (the fraction is
printed). Then, timed alternately, best of R each, as ratios to the plain read in the same run
(1.0 costs what the plain read costs; the target for peaks is at most 1.5):

1. read_stream(path) — the plain read (it also reads serials, indexers and each crystal's
   lattice and shift, and where each chunk and crystal lies);
2. read_stream(path, peaks=True);
3. read_stream(path, keys=True);
4. index_chunks + parse_chunks, the module's read of the 23 columns alone, for scale;
5. read_stream of the same chunks under a header without the geometry, whose panel names are
   then learnt from the reflection lines in the same pass (target: the plain read's time at most
   1.25 times, i.e. at least 0.8 as fast).

Needs the corpus (../shared/corpus beside the repository) and brindle importable (installed,
or PYTHONPATH=build/dev:python). Times are printed, never checked.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from run import DATA, repeated_file  # noqa: E402  (the data folder and file maker of bench/run.py)

CORPUS = HERE.parent.parent / "shared" / "corpus"
XGANDALF = "cspad64_xgandalf-cell_crystfel-0.9.1.stream"
PEAKS_ONLY = "cspad64_peaks-only_crystfel-0.7.0.stream"
BEGIN = b"----- Begin chunk -----"
PEAK_LIST = re.compile(rb"Peaks from peak search\n.*?End of peak list\n", re.S)


def real_derived(mb: float) -> Path:
    path = DATA / f"real-derived-peaks-{mb:g}mb.stream"
    if path.exists():
        return path
    xgandalf = (CORPUS / XGANDALF).read_bytes()
    peaks_only = (CORPUS / PEAKS_ONLY).read_bytes()
    unit = xgandalf[xgandalf.index(BEGIN):] + 3 * peaks_only[peaks_only.index(BEGIN):]
    return repeated_file(path, xgandalf[:xgandalf.index(BEGIN)], unit, mb * 1e6)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=float, default=100.0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    if not (CORPUS / XGANDALF).exists():
        print(f"no corpus at {CORPUS}; skipped")
        return 0
    import brindle
    import brindle_native as bn

    path = real_derived(args.mb)
    data = path.read_bytes()
    share = sum(len(m) for m in PEAK_LIST.findall(data)) / len(data)
    del data
    print(f"{path.name}: {path.stat().st_size / 1e6:.0f} MB, peak lists {share:.0%} of the bytes, "
          f"{args.threads} threads, best of {args.repeat}")
    panels = brindle.read_stream(path, max_crystals=1).panels

    bare = DATA / f"{path.stem}-no-geometry.stream"
    if not bare.exists():
        data = path.read_bytes()
        start = data.index(BEGIN)
        bare.write_bytes(data[:data.index(b"\n") + 1] + data[start:])
        del data

    def native() -> None:
        rows = bn.index_chunks(path, n_threads=args.threads)
        bn.parse_chunks(path, rows, [" ", *panels], n_threads=args.threads)

    cases = {
        "read_stream": lambda: brindle.read_stream(path, n_threads=args.threads),
        "read_stream(peaks=True)": lambda: brindle.read_stream(path, n_threads=args.threads, peaks=True),
        "read_stream(keys=True)": lambda: brindle.read_stream(path, n_threads=args.threads, keys=True),
        "index_chunks + parse_chunks": native,
        "read_stream, no geometry": lambda: brindle.read_stream(bare, n_threads=args.threads),
    }
    best = {name: float("inf") for name in cases}
    for _ in range(args.repeat):
        for name, run in cases.items():
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
    base = best["read_stream"]
    for name, seconds in best.items():
        print(f"  {name:30} {seconds / base:6.2f} x the plain read")
    return 0


if __name__ == "__main__":
    sys.exit(main())
