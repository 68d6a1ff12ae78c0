"""brindle cells (table and figure) and brindle sample (the generator shipped in the package)."""

import json

import numpy as np
import pytest

import brindle
from brindle import _sample
from brindle.cli.cells import shown_range
from brindle_checks import make_stream_module
from cli_helpers import leftovers, one_line_error, run, run_process, write_sample
from conftest import CORPUS_DIR

PEAKS_ONLY = CORPUS_DIR / "cspad64_peaks-only_crystfel-0.7.0.stream"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cells")
    return [write_sample(folder / "a.stream", 150), write_sample(folder / "b.stream", 90, seed=3)]


def test_cells_table_is_median_and_quartiles_over_all_files(capsys, files):
    cells = np.concatenate([brindle.read_stream(p).columns["cell"] for p in files]).astype(np.float64)
    q1, median, q3 = np.percentile(cells, [25, 50, 75], axis=0)
    result = run(capsys, "cells", "--json", *files, "--batch-size", "200K")
    assert result.status == 0
    got = json.loads(result.out)
    assert got["crystals"] == len(cells)
    for i, name in enumerate(("a", "b", "c", "alpha", "beta", "gamma")):
        assert got[name]["median"] == pytest.approx(median[i])
        assert got[name]["q1"] == pytest.approx(q1[i]) and got[name]["q3"] == pytest.approx(q3[i])
        assert got[name]["iqr"] == pytest.approx(q3[i] - q1[i])
    text = run(capsys, "cells", *files).out.splitlines()
    assert text[0] == f"{len(cells):,} crystals"
    assert text[2].split() == ["a", "(Å)", *(f"{v:.3f}" for v in (median[0], q1[0], q3[0], q3[0] - q1[0]))]


def test_cells_plot_is_a_picture(capsys, tmp_path, files):
    image = pytest.importorskip("matplotlib.image")
    out = tmp_path / "cells.png"
    result = run(capsys, "cells", *files, "--plot", out)
    assert result.status == 0, result.err
    assert out.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    pixels = image.imread(out)
    assert pixels.shape == (700, 1200, 4)
    rgb = pixels[..., :3]
    assert (rgb.min(axis=2) < 0.9).mean() > 0.05  # far from blank
    bars = np.abs(rgb - np.array([0x3B, 0x6E, 0xA8]) / 255).max(axis=2) < 0.05
    assert bars.mean() > 0.02  # the histogram bars are drawn
    assert leftovers(tmp_path, {"cells.png"}) == []


@pytest.mark.parametrize("suffix, start", [(".svg", b"<?xml"), (".pdf", b"%PDF")])
def test_cells_plot_format_from_the_suffix(capsys, tmp_path, files, suffix, start):
    pytest.importorskip("matplotlib")
    out = tmp_path / f"cells{suffix}"
    assert run(capsys, "cells", files[0], "--plot", out, "-q").status == 0
    assert out.read_bytes().startswith(start)


@pytest.mark.corpus
def test_cells_plot_without_crystals_is_refused(capsys, tmp_path):
    pytest.importorskip("matplotlib")
    result = run(capsys, "cells", PEAKS_ONLY, "--plot", tmp_path / "c.png")
    assert "0 crystals" in result.out
    one_line_error(result, "c.png", "no crystals")
    assert leftovers(tmp_path, set()) == []


@pytest.mark.parametrize("values, expected", [
    ([1.0, 2.0, 3.0, 4.0, 5.0], (1.0, 5.0)),  # nothing far out: all of it
    ([10.0, 10.1, 10.2, 10.3, 10.4, 10.5, 10.6, 10.7, 10.8, 55.0], (10.0, None)),  # a wild cell
    ([90.0] * 8, (89.5, 90.5)),  # all equal: a window around the value
])
def test_histogram_range_leaves_out_wild_cells(values, expected):
    values = np.array(values)
    q1, q3 = np.percentile(values, [25, 75])
    lo, hi = shown_range(values, q1, q3)
    assert lo == pytest.approx(expected[0])
    if expected[1] is None:
        assert values[-2] <= hi < values[-1]
    else:
        assert hi == pytest.approx(expected[1])


def test_cells_as_a_process(tmp_path, files):
    pytest.importorskip("matplotlib")
    out = tmp_path / "c.png"
    result = run_process("cells", files[0], "--plot", out)
    assert result.status == 0 and "crystals" in result.out and f"wrote {out}" in result.err
    assert out.stat().st_size > 10_000


def test_sample_writes_a_realistic_stream(capsys, tmp_path):
    out = tmp_path / "s.stream"
    result = run(capsys, "sample", "-o", out, "--images", "40")
    assert result.status == 0 and result.out == ""
    stream = brindle.read_stream(out)
    assert stream.n_images == 40 and stream.report == {}
    assert stream.panels == _sample.PANEL_NAMES  # from the embedded geometry
    assert 0 < len(np.unique(stream.columns["image_id"])) < 40 and stream.n_reflections > 1000
    again = tmp_path / "again.stream"
    assert run(capsys, "sample", "-o", again, "--images", "40").status == 0
    assert again.read_bytes() == out.read_bytes()
    assert run(capsys, "sample", "-o", again, "--images", "40", "--seed", "5").status == 0
    assert again.read_bytes() != out.read_bytes()


def test_sample_sizes_are_prefixes_of_the_benchmark_file(tmp_path):
    small, large, bench = tmp_path / "small", tmp_path / "large", tmp_path / "bench"
    _sample.write_images(small, 7)
    _sample.write_images(large, 300)  # more than one batch of chunks
    assert large.read_bytes().startswith(small.read_bytes())
    make_stream_module().generate(bench, 3_000_000)  # bench/make_stream.py, loaded by path
    data = bench.read_bytes()
    assert len(data) >= 3_000_000
    chunks = data.count(b"----- Begin chunk -----\n")
    _sample.write_images(small, chunks)
    assert small.read_bytes() == data


def test_sample_as_a_process(tmp_path):
    out = tmp_path / "s.stream"
    result = run_process("sample", "-o", out, "--images", "3")
    assert result.status == 0 and f"wrote {out}: 3 images" in result.err
    assert brindle.read_stream(out).n_images == 3
    quiet = run_process("sample", "-o", out, "--images", "3", "-q")
    assert quiet.status == 0 and quiet.err == ""
