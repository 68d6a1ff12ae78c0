"""Throughput of brindle_native against plain C++ loops over the same file, in one command, then
the suites of the Python layer.

    python bench/run.py [--mb N] [--repeat R] [--suites native,brindle,cli,select,details,merge,ambiguity,dask]

Provisions the machine (tools/provision.sh), builds the module and bench/baselines.cpp with
CMake's release preset into build/release/, generates (or reuses from bench/data/) a synthetic
stream file, warms the page cache, and prints the best of R runs of each measurement as MB/s
(10**6 bytes per second) and as ratios to the baselines measured in the same run; then index_chunks
and parse_chunks again on a real-derived file (a 64-panel corpus file's chunks repeated to about
100 MB under its header) against the baselines measured on it. The module
measured is the one just built from this tree. Functions that raise NotImplementedError are
shown as "not available".

The other suites run after it, each in its own process with the module just built and the
package of this tree on the path: bench_brindle.py (read_stream and iter_stream against the
module), bench_cli.py (the brindle command against read_stream), bench_ambiguity.py
(resolve_settings against the baselines' merge walk) and bench_dask.py (a two-process local
cluster against one process), each with its own ratios.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = ROOT / "build" / "release"
DATA = HERE / "data"
sys.path.insert(0, str(HERE))
import make_stream  # noqa: E402

PANEL_NAMES = make_stream.PANEL_NAMES
THREADS = (1, 2)


class Unavailable(Exception):
    """The measured function raised NotImplementedError."""


def made(path: Path, fill: Callable[[str], None]) -> Path:
    """``path``, made by ``fill`` (given a temporary path beside it) when it is missing."""
    if path.exists():
        return path
    DATA.mkdir(exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=DATA, suffix=".partial")
    os.close(fd)
    try:
        fill(tmp)
        os.chmod(tmp, 0o644)  # mkstemp creates the file private
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return path


def stream_file(mb: float, seed: int) -> Path:
    """The cached synthetic file for this size, seed and generator version; made if missing."""
    path = DATA / f"synthetic-{mb:g}mb-s{seed}-g{make_stream.GENERATOR_VERSION}.stream"
    if not path.exists():
        print(f"generating {path.relative_to(HERE.parent)} ...", flush=True)
    return made(path, lambda tmp: make_stream.generate(tmp, int(mb * 1e6), seed=seed))


def repeated_file(path: Path, header: bytes, unit: bytes, size: float) -> Path:
    """``path`` (made if missing): ``header``, then ``unit`` over and over to about ``size`` bytes."""
    def fill(tmp: str) -> None:
        with open(tmp, "wb") as f:
            f.write(header)
            written = len(header)
            while written < size:
                f.write(unit)
                written += len(unit)

    return made(path, fill)


def build_release() -> Path:
    """Provision, then build the module and the baselines (release preset); the baselines' path.

    The module is built for the interpreter running this script.
    """
    subprocess.run(["bash", str(ROOT / "tools" / "provision.sh")], check=True)
    print("building the release preset ...", flush=True)
    subprocess.run(["cmake", "--preset", "release", f"-DPython_EXECUTABLE={sys.executable}"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "-j", str(os.cpu_count() or 1)],
                   cwd=ROOT, check=True)
    return BUILD / "baselines"


def baseline(exe: Path, *args: str) -> dict[str, float]:
    """Run one baseline sub-command and return its "key=value" report."""
    out = subprocess.run([str(exe), *args], check=True, capture_output=True, text=True).stdout
    return {key: float(value) for key, value in (item.split("=", 1) for item in out.split())}


def best_baseline(repeat: int, exe: Path, *args: str, before=None) -> dict[str, float]:
    runs = []
    for _ in range(repeat):
        if before:
            before()
        runs.append(baseline(exe, *args))
    return min(runs, key=lambda r: r["seconds"])


def best_call(repeat: int, fn, *args, before=None, **kwargs):
    """Best elapsed seconds of repeat calls, and the result of the last call."""
    best, result = float("inf"), None
    for _ in range(repeat):
        if before:
            before()
        result = None  # drop the previous result before the next call allocates its own
        start = time.perf_counter()
        try:
            result = fn(*args, **kwargs)
        except NotImplementedError as exc:
            raise Unavailable() from exc
        best = min(best, time.perf_counter() - start)
    return best, result


def settle_writes(remove: Callable[[], None]) -> None:
    """Remove the written file and flush what is still to be written back: the system writes
    dirty pages back on a core of its own, which would take a core from the measurements after."""
    remove()
    os.sync()


def wc_lines_seconds(path: Path, repeat: int) -> float:
    env = dict(os.environ, LC_ALL="C")
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(["wc", "-l", str(path)], check=True, stdout=subprocess.DEVNULL, env=env)
        best = min(best, time.perf_counter() - start)
    return best


def synthetic_columns(chunks: np.ndarray, seed: int) -> dict[str, np.ndarray]:
    """Columns shaped like a parse of the indexed file, for timing the writer without the parser.

    Each chunk's n_obs_upper reflection rows are shared out over its crystals.
    """
    rng = np.random.default_rng(seed)
    n_img = chunks.shape[0]
    per_image = chunks[:, 2]
    n_cryst = int(per_image.sum())
    image_id = np.repeat(np.arange(n_img), per_image)
    first = np.repeat(np.cumsum(per_image) - per_image, per_image)
    rank = np.arange(n_cryst) - first
    obs = chunks[image_id, 3]
    crystals = per_image[image_id]
    n_refl = obs // crystals + (rank < obs % crystals)
    n_obs = int(n_refl.sum())

    def real(*shape, lo=0.0, hi=1.0):
        return rng.uniform(lo, hi, shape).astype(np.float32)

    panel = rng.integers(0, len(PANEL_NAMES), n_obs)
    return {
        "hkl": rng.integers(-60, 61, (n_obs, 3)).astype(np.int16),
        "I": real(n_obs, lo=-500, hi=5000), "sigma": real(n_obs, lo=8, hi=400),
        "peak": np.round(real(n_obs, lo=0, hi=2000)), "background": real(n_obs, lo=-5, hi=160),
        "fs": ((panel // 16) * 388 + (panel % 2) * 194 + real(n_obs, hi=193)).astype(np.float32),
        "ss": (((panel % 16) // 2) * 185 + real(n_obs, hi=184)).astype(np.float32),
        "panel_id": panel.astype(np.int16),
        "cell": np.tile(np.array([61.4, 122.6, 168.0, 90, 90, 90], np.float32), (n_cryst, 1)),
        "astar": real(n_cryst, 3, lo=-0.02, hi=0.02), "bstar": real(n_cryst, 3, lo=-0.01, hi=0.01),
        "cstar": real(n_cryst, 3, lo=-0.006, hi=0.006),
        "profile_rad": real(n_cryst, lo=0.0001, hi=0.0009), "resolution": real(n_cryst, lo=2.5, hi=7),
        "n_refl": n_refl.astype(np.int32), "image_id": image_id.astype(np.int32),
        "beam_energy": real(n_img, lo=9450, hi=9550), "n_peaks": rng.integers(1, 90, n_img).astype(np.int32),
        "det_shift_x": real(n_img, lo=-0.1, hi=0.1), "det_shift_y": real(n_img, lo=-0.1, hi=0.1),
        "camera_length": np.full(n_img, 0.152, np.float32),
    }


class Table:
    """Rows of (label, seconds, bytes, note); prints MB/s and ratios."""

    def __init__(self) -> None:
        self.rows: list[tuple[str, str, str, str]] = []

    def timed(self, label: str, seconds: float, nbytes: int, note: str = "") -> None:
        self.rows.append((label, f"{seconds:.4f}", f"{nbytes / seconds / 1e6:,.0f}", note))

    def text(self, label: str, note: str) -> None:
        self.rows.append((label, "", "", note))

    def print(self) -> None:
        head = ("measurement", "seconds", "MB/s", "ratio to baselines (throughput / baseline)")
        widths = [max(len(r[i]) for r in [head, *self.rows]) for i in range(3)]
        for label, seconds, rate, note in [head, *self.rows]:
            print(f"{label:<{widths[0]}}  {seconds:>{widths[1]}}  {rate:>{widths[2]}}  {note}")


# The peak resident set of the probe process itself (VmHWM starts afresh with the new program,
# unlike ru_maxrss, which a child inherits from the benchmark process).
MEMORY_PROBE = """
import sys
import brindle_native as bn
def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
path, n_threads, panels = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
rows = bn.index_chunks(path)
before = peak()
columns, _, _, _ = bn.parse_chunks(path, rows, panels, n_threads=n_threads)
print(peak() - before, sum(a.nbytes for a in columns.values()))
"""


def parse_peak_memory(path: Path, n_threads: int) -> tuple[int, int]:
    """Growth of the peak resident set during one parse in a fresh process, and the arrays' bytes."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(BUILD), os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(path), str(n_threads), ",".join(PANEL_NAMES)],
                         check=True, capture_output=True, text=True, env=env).stdout.split()
    return int(out[0]), int(out[1])


def ratios(seconds: float, baselines: list[tuple[str, float]]) -> str:
    # Same bytes on both sides, so the throughput ratio is the inverse time ratio.
    return ", ".join(f"{base / seconds:.2f}x {name}" for name, base in baselines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=float, default=256.0, help="file size in MB (default 256)")
    parser.add_argument("--repeat", type=int, default=5, help="runs per measurement, best kept (default 5)")
    parser.add_argument("--seed", type=int, default=make_stream.DEFAULT_SEED)
    parser.add_argument("--suites", default=",".join(SUITES),
                        help=f"comma-separated suites to run (default {','.join(SUITES)})")
    parser.add_argument("--portable", type=Path, metavar="PATH",
                        help="also compare another build of the module (a shared object or a wheel, "
                             "e.g. tools/build_wheel.sh's) with the release preset's: bench_portable.py")
    args = parser.parse_args(argv)
    repeat = max(1, args.repeat)
    suites = [name.strip() for name in args.suites.split(",") if name.strip()]
    unknown = sorted(set(suites) - set(SUITES))
    if unknown:
        parser.error(f"unknown suite(s) {', '.join(unknown)}; choose from {', '.join(SUITES)}")

    failures = 0
    if "native" in suites:
        failures += native_suite(args, repeat)
    else:
        build_release()
    for name in suites:
        if name != "native":
            failures += python_suite(name, args, repeat)
    if args.portable is not None:
        print("\n== portable: bench_portable.py", flush=True)
        done = subprocess.run([sys.executable, str(HERE / "bench_portable.py"), "--module", str(args.portable),
                               "--mb", f"{args.mb:g}", "--repeat", str(max(repeat, 7))])
        failures += done.returncode != 0
    return 1 if failures else 0


# The Python suites: script and the arguments it takes from this command's. The Dask suite reads
# four files of a quarter of the size each.
SUITES = ("native", "brindle", "cli", "select", "details", "merge", "ambiguity", "dask")
PYTHON_SUITES = {
    "brindle": ("bench_brindle.py", lambda a, r: ["--mb", f"{a.mb:g}", "--repeat", str(r)]),
    "cli": ("bench_cli.py", lambda a, r: ["--mb", f"{a.mb:g}", "--repeat", str(r)]),
    "select": ("bench_select.py", lambda a, r: ["--repeat", str(r)]),
    "details": ("bench_details.py", lambda a, r: ["--repeat", str(r)]),
    "merge": ("bench_merge.py", lambda a, r: ["--repeat", str(r)]),
    "ambiguity": ("bench_ambiguity.py", lambda a, r: ["--repeat", str(min(r, 3))]),
    "dask": ("bench_dask.py", lambda a, r: ["--mb", f"{max(a.mb / 4, 1):g}", "--files", "4",
                                            "--repeat", str(r)]),
}


def python_suite(name: str, args: argparse.Namespace, repeat: int) -> int:
    """Runs one suite of the Python layer against this tree's module and package; 1 on failure."""
    script, suite_args = PYTHON_SUITES[name]
    path = os.pathsep.join(filter(None, [str(BUILD), str(ROOT / "python"), os.environ.get("PYTHONPATH")]))
    print(f"\n== {name}: {script}", flush=True)
    done = subprocess.run([sys.executable, str(HERE / script), *suite_args(args, repeat)],
                          env=dict(os.environ, PYTHONPATH=path))
    return 0 if done.returncode == 0 else 1


def native_suite(args: argparse.Namespace, repeat: int) -> int:
    """brindle_native against the C++ baselines; 1 when a measurement failed."""

    exe = build_release()
    sys.path.insert(0, str(BUILD))
    try:
        import brindle_native as bn
    except ImportError as exc:
        print(f"cannot import brindle_native from {BUILD}: {exc}", file=sys.stderr)
        return 1
    if Path(bn.__file__).parent != BUILD:
        print(f"brindle_native was imported from {bn.__file__}, not from {BUILD}", file=sys.stderr)
        return 1

    path = stream_file(args.mb, args.seed)
    size = path.stat().st_size
    baseline(exe, "read", str(path))  # page cache warm-up

    fd, out_name = tempfile.mkstemp(dir=DATA, suffix=".stream")
    os.close(fd)
    out_path = Path(out_name)

    def remove_output() -> None:
        out_path.unlink(missing_ok=True)

    failures = 0
    table = Table()
    try:
        read = best_baseline(repeat, exe, "read", str(path))
        wc_seconds = wc_lines_seconds(path, repeat)
        lines = best_baseline(repeat, exe, "lines", str(path))
        parse = best_baseline(repeat, exe, "parse", str(path))
        n_rows = int(parse["count"])
        write = best_baseline(repeat, exe, "write", str(out_path), str(n_rows), before=remove_output)
        settle_writes(remove_output)
        table.timed("baseline read() 4 MiB", read["seconds"], size)
        table.timed("baseline wc -l", wc_seconds, size)
        table.timed("baseline lines (memchr)", lines["seconds"], size)
        table.timed("baseline parse (from_chars)", parse["seconds"], size)
        table.timed("baseline write (to_chars, out bytes)", write["seconds"], int(write["bytes"]))
        write_rate = write["bytes"] / write["seconds"]

        speedups: dict[str, str] = {}

        def measure(name: str, run_one) -> None:
            """Record one row per thread count; run_one(n_threads) -> (seconds, bytes, note)."""
            nonlocal failures
            seconds = {}
            for t in THREADS:
                label = f"{name} n_threads={t}"
                try:
                    secs, nbytes, note = run_one(t)
                except Unavailable:
                    table.text(label, "not available")
                    continue
                except Exception as exc:  # keep the table; report the failure in its row
                    failures += 1
                    table.text(label, f"failed: {type(exc).__name__}: {exc}")
                    continue
                seconds[t] = secs
                table.timed(label, secs, nbytes, note)
            if len(seconds) == len(THREADS):
                speedups[name] = f"{seconds[1] / seconds[2]:.2f}x"
            else:
                speedups[name] = "not available"

        index_result = {}

        def run_index(t):
            secs, rows = best_call(repeat, bn.index_chunks, str(path), n_threads=t)
            index_result[t] = rows
            return secs, size, ratios(secs, [("wc -l", wc_seconds), ("lines", lines["seconds"])])

        measure("index_chunks", run_index)
        chunks = index_result.get(1)
        if chunks is None:
            chunks = next(iter(index_result.values()), None)

        parsed = {}

        def run_parse(t):
            if chunks is None:
                raise RuntimeError("no chunk rows (index_chunks did not run)")
            secs, result = best_call(repeat, bn.parse_chunks, str(path), chunks, PANEL_NAMES, n_threads=t)
            parsed["result"] = result
            return secs, size, ratios(secs, [("parse", parse["seconds"]), ("wc -l", wc_seconds)])

        measure("parse_chunks", run_parse)

        columns, filenames, events, source, header = None, [], [], "", ""
        if chunks is not None:
            with open(path, "rb") as f:
                header = f.read(int(chunks[0, 0]) if len(chunks) else 0).decode()
            if "result" in parsed:
                columns, filenames, events, _report = parsed.pop("result")
                source = "parsed columns"
            else:
                columns = synthetic_columns(chunks, args.seed)
                source = "synthetic columns (parse_chunks not available)"

        def run_write(t):
            if columns is None:
                raise RuntimeError("no columns to write (index_chunks did not run)")
            secs, _ = best_call(repeat, bn.write_stream, str(out_path), columns, filenames, events,
                                PANEL_NAMES, "orthorhombic", "C", "?", header, n_threads=t,
                                before=remove_output)
            nbytes = out_path.stat().st_size
            return secs, nbytes, f"{nbytes / secs / write_rate:.2f}x write; {source}"

        measure("write_stream", run_write)
    finally:
        settle_writes(remove_output)

    print()
    print(f"file: {path.relative_to(HERE.parent)}: {size:,} bytes, {int(lines['count']):,} lines, "
          f"{n_rows:,} reflection rows; best of {repeat}; brindle_native {bn.__version__} "
          f"({Path(bn.__file__).relative_to(ROOT)}); "
          f"{os.cpu_count()} CPUs")
    table.print()
    print("n_threads=2 / n_threads=1 speed: "
          + ", ".join(f"{name} {value}" for name, value in speedups.items()))
    for t in THREADS:
        try:
            grown, arrays = parse_peak_memory(path, t)
        except subprocess.CalledProcessError as exc:
            print(f"parse_chunks peak memory n_threads={t}: failed: {exc.stderr.strip().splitlines()[-1:]}")
            continue
        mib = 2 ** 20
        print(f"parse_chunks peak memory n_threads={t}: {grown / mib:,.0f} MiB above the start for "
              f"{arrays / mib:,.0f} MiB of arrays ({grown / arrays:.2f}x; "
              f"bound 1.3x arrays + 64 MiB = {(1.3 * arrays + 64 * mib) / mib:,.0f} MiB)")
    # The synthetic file's columns go before the next file is measured: pages held (and their
    # write-back) would weigh on its runs, which take tens of milliseconds.
    del columns, parsed, index_result, chunks
    failures += real_derived_section(bn, exe, repeat)
    return 1 if failures else 0


CORPUS = ROOT.parent / "shared" / "corpus"
REAL_SOURCE = "cspad64_xgandalf-cell_crystfel-0.9.1.stream"
BEGIN_CHUNK = b"----- Begin chunk -----"


def corpus_derived_file(source_name: str, stem: str, mb: float = 100.0) -> Path | None:
    """A corpus file's chunks repeated to about ``mb`` MB under its header, cached as
    ``DATA/<stem>-<mb>mb.stream`` (made if missing); None without the corpus file."""
    source = CORPUS / source_name
    if not source.exists():
        return None
    data = source.read_bytes()
    at = data.index(BEGIN_CHUNK)
    return repeated_file(DATA / f"{stem}-{mb:g}mb.stream", data[:at], data[at:], mb * 1e6)


def real_derived_file(mb: float = 100.0) -> Path | None:
    """The 64-panel corpus file's chunks repeated to about ``mb`` MB under its header (made if
    missing); None without the corpus."""
    return corpus_derived_file(REAL_SOURCE, "real-derived", mb)


def real_derived_section(bn, exe: Path, repeat: int) -> int:
    """index_chunks and parse_chunks on the real-derived file against the baselines measured on it."""
    path = real_derived_file()
    if path is None:
        print(f"\nreal-derived file: {CORPUS / REAL_SOURCE} not found; skipped")
        return 0
    size = path.stat().st_size
    baseline(exe, "read", str(path))  # page cache warm-up
    # Runs over this file take tens of milliseconds (a parse about a tenth of a second), where one
    # disturbance of a shared machine weighs much: every measurement is repeated more often.
    quick = max(repeat, 9)
    wc_seconds = wc_lines_seconds(path, quick)
    lines = best_baseline(quick, exe, "lines", str(path))
    parse = best_baseline(quick, exe, "parse", str(path))
    with open(path, "rb") as f:
        header = f.read(int(bn.index_chunks(str(path))[0, 0])).decode()
    names = [line.split("/", 1)[0] for line in header.splitlines() if "/min_fs =" in line]
    table = Table()
    table.timed("baseline wc -l", wc_seconds, size)
    table.timed("baseline lines (memchr)", lines["seconds"], size)
    table.timed("baseline parse (from_chars)", parse["seconds"], size)
    seconds: dict[str, dict[int, float]] = {"index_chunks": {}, "parse_chunks": {}}
    for t in THREADS:
        secs, rows = best_call(quick, bn.index_chunks, str(path), n_threads=t)
        seconds["index_chunks"][t] = secs
        table.timed(f"index_chunks n_threads={t}", secs, size,
                    ratios(secs, [("wc -l", wc_seconds), ("lines", lines["seconds"])]))
    for t in THREADS:
        secs, _ = best_call(quick, bn.parse_chunks, str(path), rows, names, n_threads=t)
        seconds["parse_chunks"][t] = secs
        table.timed(f"parse_chunks n_threads={t}", secs, size,
                    ratios(secs, [("parse", parse["seconds"]), ("wc -l", wc_seconds)]))
    print(f"\nfile: {path.relative_to(ROOT)}: {size:,} bytes, {int(lines['count']):,} lines, "
          f"{int(parse['count']):,} reflection rows ({REAL_SOURCE}'s chunks repeated), {len(names)} panels; "
          f"best of {quick}")
    table.print()
    print("n_threads=2 / n_threads=1 speed: "
          + ", ".join(f"{name} {s[1] / s[2]:.2f}x" for name, s in seconds.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
