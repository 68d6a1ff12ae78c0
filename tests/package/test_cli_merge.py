"""brindle stats and brindle merge: a file read piece by piece gives the figures and the merged
reflections of the whole Stream, narrowed by the choices of brindle select."""

import json
import math
import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

import brindle
from cli_helpers import leftovers, needs_corpus, one_line_error, run, run_process, write_sample
from conftest import CORPUS_DIR

gemmi = pytest.importorskip("gemmi")

# the space group of each corpus file's crystals, by their cells
SYMMETRY = {
    "cspad64_mosflm-nocell_crystfel-0.7.0.stream": "C 2 2 21",
    "cspad64_mosflm-partial-cell_crystfel-0.7.0.stream": "C 2 2 21",
    "cspad64_xgandalf-cell_crystfel-0.9.1.stream": "C 2 2 21",
    "palxfel-single-panel_xgandalf_crystfel-0.9.1.stream": "P 43 21 2",
}
PEAKS_ONLY = CORPUS_DIR / "cspad64_peaks-only_crystfel-0.7.0.stream"


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return write_sample(tmp_path_factory.mktemp("merge") / "sample.stream", 300)


def same_figures(got, expected):
    """``got`` from JSON (null for an undefined figure) against ``Merged.statistics``'s row."""
    assert got.keys() == expected.keys()
    for name, value in expected.items():
        if isinstance(value, float) and math.isnan(value):
            assert got[name] is None, name
        else:
            assert got[name] == pytest.approx(value, rel=1e-9, abs=1e-12), name


@needs_corpus
@pytest.mark.parametrize("name", sorted(SYMMETRY))
@pytest.mark.parametrize("anomalous", [False, True])
def test_stats_of_pieces_are_the_stats_of_the_whole_file(capsys, name, anomalous):
    path = CORPUS_DIR / name
    flags = ["--anomalous"] if anomalous else []
    # pieces of about 64 KiB: the file's results are combined from many
    result = run(capsys, "stats", path, "--symmetry", SYMMETRY[name], "--shells", "7", "--json",
                 "--batch-size", "64K", *flags)
    assert result.status == 0, result.err
    expected = brindle.read_stream(path).merge(SYMMETRY[name], anomalous=anomalous).statistics(7)
    table = json.loads(result.out)
    assert list(table) == ["shells", "overall"] and len(table["shells"]) == 7
    for got, want in zip(table["shells"], expected["shells"], strict=True):
        same_figures(got, want)
    same_figures(table["overall"], expected["overall"])
    assert "observations of" in result.err and "reference cell" in result.err


def test_stats_table(capsys, sample):
    result = run(capsys, "stats", sample, "--symmetry", "C 2 2 21", "--shells", "3")
    assert result.status == 0, result.err
    lines = result.out.splitlines()
    assert lines[0].split() == ["shell", "d_max", "d_min", "n_obs", "n_unique", "n_possible",
                                "completeness", "multiplicity", "i_over_sigma", "cc_half",
                                "cc_star", "r_split"]
    assert [line.split()[0] for line in lines[1:]] == ["1", "2", "3", "overall"]
    overall = brindle.read_stream(sample).merge("C 2 2 21").statistics(3)["overall"]
    cells = lines[-1].split()
    assert cells[3] == f"{overall['n_observations']:,}" and cells[4] == f"{overall['n_unique']:,}"
    assert float(cells[6]) == pytest.approx(overall["completeness"], abs=5e-5)
    quiet = run(capsys, "stats", sample, "--symmetry", "C 2 2 21", "--shells", "3", "-q")
    assert quiet.out == result.out and quiet.err == ""


@needs_corpus
def test_undefined_figures_show_as_missing(capsys, tmp_path):
    # one crystal: no reflection is measured in both halves
    path = tmp_path / "one.stream"
    source = brindle.read_stream(CORPUS_DIR / "palxfel-single-panel_xgandalf_crystfel-0.9.1.stream")
    first_image = int(source.columns["image_id"][0])
    source.select([first_image], crystals=np.arange(source.n_crystals) == 0).write(path)
    table = run(capsys, "stats", path, "--symmetry", "P 43 21 2", "--shells", "2")
    assert table.status == 0, table.err
    assert table.out.splitlines()[-1].split()[-3:] == ["-", "-", "-"]
    figures = json.loads(run(capsys, "stats", path, "--symmetry", "96", "--shells", "2", "--json").out)
    assert figures["overall"]["cc_half"] is None and figures["overall"]["r_split"] is None
    assert figures["overall"]["n_unique"] > 0


@pytest.mark.parametrize("options, select", [
    (["--max-crystals", "9"], lambda s: (np.ones(s.n_images, bool), np.arange(s.n_crystals) < 9)),
    (["--min-resolution", "3.5"], lambda s: (np.ones(s.n_images, bool), s.columns["resolution"] <= 3.5)),
    (["--images", "50:120"], lambda s: ((np.arange(s.n_images) >= 50) & (np.arange(s.n_images) < 120),
                                        None)),
])
def test_choices_narrow_the_crystals_merged(capsys, tmp_path, sample, options, select):
    out = tmp_path / "chosen.hkl"
    result = run(capsys, "merge", sample, "--symmetry", "C 2 2 21", "-o", out, "--batch-size", "256K",
                 *options)
    assert result.status == 0, result.err
    stream = brindle.read_stream(sample)
    images, crystals = select(stream)
    if crystals is not None:
        crystals = crystals & images[stream.columns["image_id"]]
    chosen = stream.select(images, crystals=crystals)
    assert 0 < chosen.n_crystals < stream.n_crystals
    expected = chosen.merge("C 2 2 21").to_pandas()
    got = read_hkl(out)
    assert got[0] == "mmm"
    assert np.array_equal(got[1], expected[["h", "k", "l"]].to_numpy())
    assert np.allclose(got[2], expected["I"], atol=0.005) and np.array_equal(got[4], expected["n"])


def read_hkl(path):
    """(point group, hkl, I, sigma, n) of a reflection list."""
    lines = path.read_text().splitlines()
    assert lines[0] == "CrystFEL reflection list version 2.0"
    assert lines[1].startswith("Symmetry: ") and lines[2].split()[:3] == ["h", "k", "l"]
    assert lines[-1] == "End of reflections"
    rows = [line.split() for line in lines[3:-1]]
    assert all(len(r) == 7 and r[4] == "-" for r in rows)
    numbers = np.array([[float(v) for i, v in enumerate(r) if i != 4] for r in rows]).reshape(-1, 6)
    return (lines[1].removeprefix("Symmetry: "), numbers[:, :3].astype(int), numbers[:, 3], numbers[:, 4],
            numbers[:, 5].astype(int))


@pytest.mark.parametrize("anomalous", [False, True])
def test_merged_mtz_holds_the_merged_reflections(capsys, tmp_path, sample, anomalous):
    out = tmp_path / "merged.mtz"
    flags = ["--anomalous"] if anomalous else []
    result = run(capsys, "merge", sample, "--symmetry", "C 2 2 21", "-o", out, "--d-min", "3", *flags)
    assert result.status == 0, result.err
    merged = brindle.read_stream(sample).merge("C 2 2 21", anomalous=anomalous, d_min=3)
    frame = merged.to_pandas()
    mtz = gemmi.read_mtz_file(str(out))
    assert mtz.spacegroup.xhm() == "C 2 2 21"
    assert mtz.cell.parameters == pytest.approx(merged.cell, rel=1e-6)
    data = {label: mtz.column_with_label(label).array for label in mtz.column_labels()}
    hkl = np.stack([data["H"], data["K"], data["L"]], axis=1).astype(int)
    assert (mtz.cell.calculate_d_array(hkl.astype(np.int32)) >= 3).all()
    if not anomalous:
        assert mtz.column_labels() == ["H", "K", "L", "I", "SIGI", "N"]
        assert np.array_equal(hkl, frame[["h", "k", "l"]].to_numpy())
        assert np.array_equal(data["I"], frame["I"].to_numpy(np.float32))
        assert np.array_equal(data["SIGI"], frame["sigma"].to_numpy(np.float32))
        assert np.array_equal(data["N"], frame["n"].to_numpy(np.float32))
    else:
        assert mtz.column_labels() == ["H", "K", "L", "I(+)", "SIGI(+)", "N(+)", "I(-)", "SIGI(-)", "N(-)"]
        written = {}
        for sign, label in ((1, "+"), (-1, "-")):
            have = ~np.isnan(data[f"I({label})"])
            for row in np.flatnonzero(have).tolist():
                written[tuple((sign * hkl[row]).tolist())] = (data[f"I({label})"][row], data[f"N({label})"][row])
        expected = {(h, k, l): (np.float32(i), n) for h, k, l, i, n
                    in frame[["h", "k", "l", "I", "n"]].itertuples(index=False)}
        assert written == expected
    assert f"wrote {out}: {len(frame):,} merged reflections" in result.err


@pytest.mark.parametrize("argv, needles", [
    (["stats", "{sample}", "--symmetry", "P 7"], ["--symmetry", "unknown space group 'P 7'"]),
    (["merge", "{sample}", "--symmetry", "C 2 2 21", "-o", "{folder}/out.txt"], ["out.txt", ".mtz or .hkl"]),
    (["stats", "{sample}", "--symmetry", "19", "--d-min", "4", "--d-max", "3"], ["--d-min 4.0", "--d-max 3.0"]),
    (["stats", "{sample}", "--symmetry", "19", "--shells", "0"], ["--shells", "at least 1"]),
    (["merge", "{peaks}", "--symmetry", "19", "-o", "{folder}/out.mtz"], ["no reflection to merge"]),
    (["stats", "{sample}", "--symmetry", "19", "--indexed-by", "nobody", "-q"], ["no reflection to merge"]),
    (["stats", "{sample}", "--symmetry", "19", "--shells", "99999999999999999999"], ["--shells", "at most 1000"]),
    (["stats", "{sample}", "--symmetry", ""], ["--symmetry", "empty"]),
    (["merge", "{sample}", "--symmetry", "  ", "-o", "{folder}/out.mtz"], ["--symmetry", "empty"]),
    (["stats", "{sample}", "--symmetry", "19", "--cell", "10,10,10,180,90,90"], ["--cell", "180"]),
    (["merge", "{sample}", "--symmetry", "19", "--cell", "10,10,10,180,90,90", "-o", "{folder}/out.mtz"],
     ["--cell"]),
    (["stats", "{sample}", "--symmetry", "19", "--d-min", "100", "-q"], ["--d-min 100", "leaves out all"]),
    (["merge", "{sample}", "--symmetry", "19", "--d-max", "0.5", "-o", "{folder}/out.hkl", "-q"],
     ["--d-max 0.5", "leaves out all"]),
])
def test_errors_are_one_line_and_leave_no_output(capsys, tmp_path, sample, argv, needles):
    if "{peaks}" in argv and not PEAKS_ONLY.exists():
        pytest.skip("needs the corpus")
    names = {"sample": sample, "folder": tmp_path, "peaks": PEAKS_ONLY}
    result = run(capsys, *(a.format(**names) for a in argv))
    one_line_error(result, *needles)
    assert result.out == ""
    assert leftovers(tmp_path, set()) == []


def edited(source, path, **columns):
    """``source`` read, with the columns changed by the functions given, written to ``path``."""
    stream = brindle.read_stream(source)
    for name, change in columns.items():
        stream.columns[name] = change(stream.columns[name].copy())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # written from the columns: FixedValuesWarning
        stream.write(path)
    return path


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")
    return json.loads(text, parse_constant=refuse)


def test_json_holds_null_for_figures_that_are_not_numbers(capsys, tmp_path, sample):
    # even crystals measure +1, odd ones -1: the halves cancel, Rsplit has no denominator and
    # CC1/2 no spread
    def opposite(intensity):
        crystal = brindle.read_stream(sample).columns["crystal_id"]
        return np.where(crystal % 2 == 0, 1.0, -1.0).astype(intensity.dtype)

    path = edited(sample, tmp_path / "cancel.stream", I=opposite)
    result = run(capsys, "stats", path, "--symmetry", "C 2 2 21", "--shells", "2", "--json", "-q")
    assert result.status == 0, result.err
    table = strict_json(result.out)
    assert table["overall"]["r_split"] is None and table["overall"]["cc_half"] is None
    assert table["overall"]["n_unique"] > 0


def test_bad_sigma_is_left_out_and_counted(capsys, tmp_path, sample):
    def spoiled(sigma):
        sigma[::7] = -sigma[::7] - 1
        sigma[3::11] = np.nan
        return sigma

    path = edited(sample, tmp_path / "bad.stream", sigma=spoiled)
    stream = brindle.read_stream(path)
    sigma, intensity = stream.columns["sigma"], stream.columns["I"]
    bad = int(np.count_nonzero(np.isfinite(intensity) & ~(sigma >= 0)))
    assert bad > 0
    for name in ("merged.mtz", "merged.hkl"):
        out = tmp_path / name
        result = run(capsys, "merge", path, "--symmetry", "C 2 2 21", "-o", out)
        assert result.status == 0, result.err
        assert f"{bad:,} bad sigma" in result.err
        if name.endswith(".mtz"):
            mtz = gemmi.read_mtz_file(str(out))
            sigi, n = mtz.column_with_label("SIGI").array, mtz.column_with_label("N").array
        else:
            _, _, _, sigi, n = read_hkl(out)
        assert len(sigi) and np.isfinite(sigi).all() and (sigi >= 0).all()
        assert n.sum() == int(np.count_nonzero(np.isfinite(intensity))) - bad - \
            sum(brindle.read_stream(path).merge("C 2 2 21").left_out[r]
                for r in ("systematically_absent", "origin"))


def test_resolution_warning_names_the_option(capsys, sample):
    result = run(capsys, "stats", sample, "--symmetry", "C 2 2 21", "--shells", "2")
    assert result.status == 0, result.err
    warning = [line for line in result.err.splitlines() if "warning" in line]
    assert len(warning) == 1 and "--d-min" in warning[0] and "d_min=" not in warning[0]
    limit = float(brindle.read_stream(sample).merge("C 2 2 21").crystal_limit)
    cut = run(capsys, "stats", sample, "--symmetry", "C 2 2 21", "--shells", "2", "--d-min", limit)
    assert cut.status == 0 and "warning" not in cut.err


# Runs that went on for minutes, or did not end: each ends with an error within the hang guard.
@pytest.mark.parametrize("options, needles", [
    pytest.param(["--cell", "10,10,10,120,120,120"], ["--cell", "close no cell"], id="flat-cell"),
    pytest.param(["--stray-index"], ["--d-min", "lattice points"], id="h-5000"),
])
def test_runaway_statistics_end_with_an_error(tmp_path, sample, options, needles):
    path = sample
    if "--stray-index" in options:
        def stray(hkl):
            hkl[5] = (5000, 0, 1)
            return hkl

        path = edited(sample, tmp_path / "stray.stream", hkl=stray)
        options = []
    result = run_process("stats", path, "--symmetry", "C 2 2 21", *options, timeout=60)
    assert result.status == 2, result.err
    last = result.err.strip().splitlines()[-1]
    assert "unexpected" not in result.err and all(n in last for n in needles), result.err


def repeated(source, path, times):
    """The chunks of ``source`` ``times`` over under its header."""
    data = source.read_bytes()
    at = data.index(b"----- Begin chunk -----")
    path.write_bytes(data[:at] + data[at:] * times)
    return path


def wait_until_open(process, path, timeout=60.0):
    """Return once ``process`` has ``path`` open (seen in /proc)."""
    wanted = str(path)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, "the run ended before it was seen reading"
        try:
            fds = os.listdir(f"/proc/{process.pid}/fd")
        except FileNotFoundError:
            fds = []
        for fd in fds:
            try:
                if os.readlink(f"/proc/{process.pid}/fd/{fd}") == wanted:
                    return
            except OSError:
                continue
        time.sleep(0.001)
    raise AssertionError(f"{wanted} was not opened within {timeout} s")


@needs_corpus
@pytest.mark.parametrize("command", ["stats", "merge"])
def test_sigterm_ends_a_long_run(tmp_path, command):
    # P 1 to the 0.3 Å of mosflm's supercells in 300 shells: the rows hold fewer points than
    # there are shell edges, so the tens of millions of possible reflections are counted one by
    # one; the merge reads a file eight times as long in small pieces and is signalled as soon as it
    # has the file open (its handlers are in place by then), well before it can finish
    source = CORPUS_DIR / "cspad64_mosflm-nocell_crystfel-0.7.0.stream"
    out = tmp_path / "out" / "merged.mtz"
    out.parent.mkdir()
    if command == "stats":
        argv = ["stats", source, "--symmetry", "P 1", "--shells", "300"]
    else:
        argv = ["merge", repeated(source, tmp_path / "long.stream", 8), "--symmetry", "P 1",
                "--batch-size", "32K", "-o", out]
    process = subprocess.Popen([sys.executable, "-m", "brindle", *map(str, argv)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if command == "stats":
            process.stderr.readline()  # the merge's note: the count of possible reflections follows
            time.sleep(1.0)
        else:
            wait_until_open(process, argv[1])
        assert process.poll() is None, "the run ended before the signal"
        process.send_signal(signal.SIGTERM)
        out_text, err_text = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 128 + signal.SIGTERM, err_text
    assert "interrupted by SIGTERM" in err_text
    assert out_text == ""
    assert list(out.parent.iterdir()) == []
