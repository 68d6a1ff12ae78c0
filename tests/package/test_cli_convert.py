"""brindle convert: every output format read back with its own reader (pyarrow, gemmi, NumPy,
brindle) equals the Streams it came from; several inputs; refusals; the Dask hand-over."""

import sys
import types
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import brindle
from cli_helpers import (XGANDALF, chunks_from_text, leftovers, needs_corpus, one_line_error, peak_lines, run,
                         run_process, with_unknown_panel, write_sample)
from conftest import CORPUS_DIR

PALXFEL = CORPUS_DIR / "palxfel-single-panel_xgandalf_crystfel-0.9.1.stream"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Two generated files with different seeds (different images, headers and geometry)."""
    folder = tmp_path_factory.mktemp("convert")
    return [write_sample(folder / "a.stream", 120), write_sample(folder / "b.stream", 80, seed=7)]


def expected_frame(paths, level):
    """The frames of the files one after another, keys counting on from file to file."""
    frames, crystals, images = [], 0, 0
    for p in paths:
        stream = brindle.read_stream(p)
        frame = stream.to_pandas(level).assign(file=str(p))
        frame["image"] += images
        if "crystal" in frame:
            frame["crystal"] += crystals
        frames.append(frame)
        crystals += stream.n_crystals
        images += stream.n_images
    return pd.concat(frames, ignore_index=True)


def assert_same_frame(got, expected, exact_types=True):
    """Same columns and values; with ``exact_types`` the same numeric types too (a text format
    gives wider ones, which must convert back exactly)."""
    assert list(got.columns) == list(expected.columns)

    def plain(column):  # values as Python objects, missing ones as None
        return [None if pd.isna(v) else v for v in column.astype(object).tolist()]

    for name in expected.columns:
        want = expected[name]
        if not isinstance(want.dtype, np.dtype) or want.dtype.kind not in "biuf":
            # panel, file, filename, event, and the nullable columns (serial, hit, texts)
            assert plain(got[name]) == plain(want), name
        else:
            values = got[name].to_numpy()
            assert values.dtype == want.dtype if exact_types else values.dtype.kind in "iuf", name
            np.testing.assert_array_equal(values.astype(want.dtype), want.to_numpy(), err_msg=name)


# The generated files alone, and with the single-panel real file after them: its panel names
# differ from theirs, so the pieces of one table carry different panel dictionaries.
MIXES = [pytest.param(False, id="generated"), pytest.param(True, id="with-real", marks=needs_corpus)]


def several(inputs, mixed):
    return inputs + [PALXFEL] if mixed else list(inputs)


@pytest.mark.parametrize("mixed", MIXES)
@pytest.mark.parametrize("level", ["reflections", "crystals", "images"])
def test_parquet_read_back_with_pyarrow(capsys, tmp_path, inputs, level, mixed):
    pq = pytest.importorskip("pyarrow.parquet")
    paths = several(inputs, mixed)
    out = tmp_path / "out.parquet"
    result = run(capsys, "convert", *paths, "-o", out, "--level", level, "--batch-size", "256K")
    assert result.status == 0, result.err
    parquet = pq.ParquetFile(out)
    assert parquet.metadata.num_row_groups > len(paths)  # written piece by piece
    assert_same_frame(parquet.read().to_pandas(), expected_frame(paths, level))
    assert leftovers(tmp_path, {"out.parquet"}) == []


@pytest.mark.parametrize("mixed", MIXES)
@pytest.mark.parametrize("level", ["reflections", "crystals", "images"])
def test_csv_read_back_with_pyarrow(capsys, tmp_path, inputs, level, mixed):
    pcsv = pytest.importorskip("pyarrow.csv")
    paths = several(inputs, mixed)
    out = tmp_path / "out.csv"
    assert run(capsys, "convert", *paths, "-o", out, "--level", level, "--batch-size", "256K").status == 0
    text = out.read_text()
    assert text.count('"crystal"') + text.count('"image"') <= 2  # one heading line
    got = pcsv.read_csv(out, convert_options=pcsv.ConvertOptions(
        column_types={"event": "string", "filename": "string"} if level == "images" else {})).to_pandas()
    assert_same_frame(got, expected_frame(paths, level), exact_types=False)


def peaks_from_text(paths):
    """The peak rows of the files one after another, read from their text: image keys count
    chunks (one image each) on from file to file; numbers as float32 of the text."""
    columns = {name: [] for name in ("image", "fs", "ss", "inverse_d", "intensity", "panel", "file")}
    images = 0
    for path in paths:
        _, chunks = chunks_from_text(Path(path).read_bytes())
        for i, chunk in enumerate(chunks):
            for row in peak_lines(chunk):
                for name, value in zip(("fs", "ss", "inverse_d", "intensity", "panel"), row):
                    columns[name].append(value)
                columns["image"].append(images + i)
                columns["file"].append(str(path))
        images += len(chunks)
    for name in ("fs", "ss", "inverse_d", "intensity"):
        columns[name] = np.array(columns[name], dtype=np.float64).astype(np.float32)
    return columns


@pytest.mark.parametrize("mixed", MIXES)
@pytest.mark.parametrize("fmt, option", [("parquet", ["--peaks"]), ("csv", ["--level", "peaks"]),
                                         ("parquet", ["--peaks", "--level", "peaks"])])
def test_peaks_read_back_with_pyarrow_equal_the_peak_lines(capsys, tmp_path, inputs, fmt, option, mixed):
    pa_csv = pytest.importorskip("pyarrow.csv")
    pq = pytest.importorskip("pyarrow.parquet")
    paths = several(inputs, mixed)
    out = tmp_path / f"out.{fmt}"
    result = run(capsys, "convert", *paths, "-o", out, *option, "--batch-size", "100K")
    assert result.status == 0, result.err
    assert "warning" not in result.err
    want = peaks_from_text(paths)
    assert len(want["image"]) > 1000
    if fmt == "parquet":
        parquet = pq.ParquetFile(out)
        assert parquet.metadata.num_row_groups > len(paths)  # written piece by piece
        table = parquet.read()
    else:
        table = pa_csv.read_csv(out, convert_options=pa_csv.ConvertOptions(column_types={"panel": "string"}))
    assert table.column_names == list(want)
    got = table.to_pydict()
    assert got["image"] == want["image"]
    for name in ("fs", "ss", "inverse_d", "intensity"):
        values = table.column(name).to_numpy()
        assert values.dtype == (np.float32 if fmt == "parquet" else np.float64), name
        np.testing.assert_array_equal(values.astype(np.float32), want[name], err_msg=name)
    assert got["panel"] == want["panel"] and got["file"] == want["file"]


@needs_corpus
def test_peaks_on_a_panel_the_geometry_lacks_are_kept_and_counted(capsys, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    data = XGANDALF.read_text()
    heading = "  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel\n"
    at = data.index(heading, data.index(heading) + 1) + len(heading)  # the second list's first peak
    end = data.index("\n", at)
    bad = tmp_path / "bad.stream"
    bad.write_text(data[:at] + data[at:end].rsplit(" ", 1)[0] + " zz9" + data[end:])
    out = tmp_path / "out.parquet"
    result = run(capsys, "convert", bad, "-o", out, "--peaks")
    assert result.status == 0
    assert "warning: 1 peaks name a panel that is not among" in result.err
    panels = pq.read_table(out).column("panel").to_pylist()
    assert len(panels) == len(peaks_from_text([XGANDALF])["panel"]) and panels.count(None) == 1


def test_npz_read_back_with_numpy(capsys, tmp_path, inputs):
    out = tmp_path / "out.npz"
    assert run(capsys, "convert", *inputs, "-o", out).status == 0
    streams = [brindle.read_stream(p) for p in inputs]
    joined = brindle.concat(streams)
    with np.load(out) as npz:
        for name, array in joined.columns.items():
            assert npz[name].dtype == array.dtype, name
            np.testing.assert_array_equal(npz[name], array, err_msg=name)
        assert npz["filenames"].tolist() == joined.filenames
        assert npz["events"].tolist() == joined.events
        assert npz["panels"].tolist() == joined.panels
        assert npz["input_file"].tolist() == [str(p) for p, s in zip(inputs, streams) for _ in s.filenames]
        assert not any(a.dtype == object for a in npz.values())  # readable without pickle


@pytest.mark.parametrize("batches", ["image", "crystal"])
def test_mtz_read_back_with_gemmi(capsys, tmp_path, inputs, batches):
    gemmi = pytest.importorskip("gemmi")
    out = tmp_path / "out.mtz"
    result = run(capsys, "convert", *inputs, "-o", out, "--spacegroup", "C 2 2 21", "--mtz-batches", batches)
    assert result.status == 0, result.err
    joined = brindle.concat([brindle.read_stream(p) for p in inputs])
    cols = joined.columns
    mtz = gemmi.read_mtz_file(str(out))
    assert mtz.spacegroup.hm == "C 2 2 21"
    intensities = gemmi.Intensities()
    intensities.import_mtz(mtz)
    assert intensities.type == gemmi.DataType.Unmerged
    assert mtz.switch_to_original_hkl()
    data = {label: mtz.column_with_label(label).array for label in mtz.column_labels()}
    np.testing.assert_array_equal(np.c_[data["H"], data["K"], data["L"]].astype(np.int16), cols["hkl"])
    for label, name in [("I", "I"), ("SIGI", "sigma"), ("XDET", "fs"), ("YDET", "ss")]:
        np.testing.assert_array_equal(data[label], cols[name])
    # batch numbers continue from the first file to the second
    crystal = cols["crystal_id"]
    numbers = (cols["image_id"][crystal] if batches == "image" else crystal) + 1
    np.testing.assert_array_equal(data["BATCH"], numbers)
    assert sorted(b.number for b in mtz.batches) == np.unique(numbers).tolist()
    first = brindle.read_stream(inputs[0])
    count = first.n_images if batches == "image" else first.n_crystals
    assert f"{inputs[1]}: batches {count + 1} to" in result.err
    # several crystals share an image batch: the warning names the command's option
    assert ("--mtz-batches crystal" in result.err) == (batches == "image")
    assert "batch='crystal'" not in result.err


def chunks_of(path):
    """The bytes of a stream file after its header."""
    data = Path(path).read_bytes()
    return data[data.index(b"----- Begin chunk -----"):]


def test_stream_output_joins_inputs_byte_for_byte(capsys, tmp_path, inputs):
    """The inputs' chunks as they stand, one file after the other, under the first header."""
    out = tmp_path / "out.stream"
    assert run(capsys, "convert", *inputs, "-o", out, "--first-header", "-q").status == 0
    first = inputs[0].read_bytes()
    assert out.read_bytes() == first + chunks_of(inputs[1])
    # the same as a join of the read Streams, written by a writer that keeps the first header
    with brindle.StreamWriter(tmp_path / "expected.stream", first_header=True) as writer:
        writer.append(brindle.concat([brindle.read_stream(p) for p in inputs]))
    assert (tmp_path / "expected.stream").read_bytes() == out.read_bytes()
    # one input: a copy
    assert run(capsys, "convert", inputs[1], "-o", out, "-q").status == 0
    assert out.read_bytes() == inputs[1].read_bytes()


def test_stream_output_renumbers_serials_only_when_asked(capsys, tmp_path, inputs):
    twice = tmp_path / "twice.stream"
    assert run(capsys, "convert", inputs[0], inputs[0], "-o", twice, "-q").status == 0
    serials = [line for line in twice.read_text().splitlines() if line.startswith("Image serial number:")]
    assert len(serials) == 240 and serials[:120] == serials[120:]  # each chunk keeps its own
    renumbered = tmp_path / "renumbered.stream"
    assert run(capsys, "convert", inputs[0], inputs[0], "-o", renumbered, "--renumber-serials", "-q").status == 0
    lines = renumbered.read_text().splitlines()
    assert [line for line in lines if line.startswith("Image serial number:")] == \
        [f"Image serial number: {i}" for i in range(1, 241)]
    assert [line for line in lines if not line.startswith("Image serial number:")] == \
        [line for line in twice.read_text().splitlines() if not line.startswith("Image serial number:")]
    one_line_error(run(capsys, "convert", inputs[0], "-o", renumbered, "--renumber-serials"), "several files")


def test_format_option_overrides_the_suffix(capsys, tmp_path, inputs):
    out = tmp_path / "table.txt"
    assert run(capsys, "convert", inputs[0], "-o", out, "--format", "csv", "--level", "images").status == 0
    assert out.read_text().startswith('"image","filename","event"')


def header_changed(tmp_path, path, old, new):
    data = path.read_text()
    changed = tmp_path / f"changed-{path.name}"
    changed.write_text(data.replace(old, new, 1))
    return changed


@pytest.mark.parametrize("first, change, line", [
    pytest.param("a", ("centering = C", "centering = P"), "'centering = P' instead of 'centering = C'",
                 id="cell-settings"),
    pytest.param("palxfel", ("lattice_type = tetragonal\nunique_axis = c\ncentering = P\n",
                             "lattice_type = orthorhombic\ncentering = C\n"), "", id="other-geometry"),
])
def test_stream_output_refuses_other_headers(capsys, tmp_path, inputs, first, change, line):
    if first == "palxfel" and not PALXFEL.exists():
        pytest.skip("corpus")
    original = inputs[0] if first == "a" else PALXFEL
    other = header_changed(tmp_path, original, *change)
    out = tmp_path / "out.stream"
    out.write_bytes(b"before")
    result = run(capsys, "convert", XGANDALF if first == "palxfel" else original, other, "-o", out, "-q")
    one_line_error(result, other.name, "header differs", "at line", line, "--first-header")
    assert out.read_bytes() == b"before"
    assert leftovers(tmp_path, {other.name, "out.stream"}) == []


@needs_corpus
def test_unknown_panel_is_kept_as_it_stands(capsys, tmp_path, inputs):
    bad = with_unknown_panel(tmp_path / "bad.stream", last=True)
    out = tmp_path / "out.stream"
    result = run(capsys, "convert", XGANDALF, bad, "-o", out, "--batch-size", "50K")
    assert result.status == 0
    assert out.read_bytes() == XGANDALF.read_bytes() + chunks_of(bad)
    # tables keep such a reflection, with no panel
    table = tmp_path / "out.csv"
    assert run(capsys, "convert", bad, "-o", table, "-q").status == 0
    frame = pd.read_csv(table)
    assert frame["panel"].isna().sum() == 1 and len(frame) == brindle.read_stream(XGANDALF).n_reflections


def test_convert_as_a_process(tmp_path, inputs):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    result = run_process("convert", inputs[0], "-o", out, "--level", "crystals", "--threads", "1")
    assert result.status == 0 and result.out == "" and "wrote" in result.err
    assert_same_frame(pq.read_table(out).to_pandas(), expected_frame(inputs[:1], "crystals"))


# The Dask hand-over: checked against a stand-in module, and against brindle.dask where it exists.

@pytest.fixture
def fake_dask(monkeypatch):
    calls = []
    module = types.ModuleType("brindle.dask")

    def convert_to_parquet(paths, out_dir, *, scheduler, level, partition_bytes=None, progress):
        calls.append(dict(paths=paths, out_dir=out_dir, scheduler=scheduler, level=level,
                          partition_bytes=partition_bytes, progress=progress))
        if scheduler == "fail":
            (Path(out_dir) / "part.0.parquet").write_bytes(b"half")
            raise OSError(5, "Input/output error")
        (Path(out_dir) / "part.0.parquet").write_bytes(b"data")

    module.convert_to_parquet = convert_to_parquet
    monkeypatch.setitem(sys.modules, "brindle.dask", module)
    return calls


def test_scheduler_hands_over_to_brindle_dask(capsys, tmp_path, inputs, fake_dask, monkeypatch):
    monkeypatch.chdir(inputs[0].parent)
    out = tmp_path / "dataset"
    result = run(capsys, "convert", inputs[0].name, inputs[1].name, "-o", out, "--scheduler", "tcp://h:8786",
                 "--level", "crystals", "--batch-size", "32M")
    assert result.status == 0, result.err
    (call,) = fake_dask
    assert call["paths"] == [str(p) for p in inputs]  # absolute, for the workers
    assert (call["scheduler"], call["level"], call["partition_bytes"], call["progress"]) == (
        "tcp://h:8786", "crystals", 32 * 2**20, False)
    assert Path(call["out_dir"]).parent == tmp_path and (out / "part.0.parquet").read_bytes() == b"data"
    assert leftovers(tmp_path, {"dataset"}) == []
    run(capsys, "convert", inputs[0], "-o", tmp_path / "other", "--scheduler", "local")
    assert fake_dask[-1]["partition_bytes"] is None and fake_dask[-1]["level"] == "reflections"


def test_scheduler_takes_peaks_as_the_peaks_level(capsys, tmp_path, inputs, fake_dask):
    assert run(capsys, "convert", inputs[0], "-o", tmp_path / "dataset", "--scheduler", "local", "--peaks").status == 0
    assert fake_dask[-1]["level"] == "peaks"


def test_scheduler_failure_leaves_no_folder(capsys, tmp_path, inputs, fake_dask):
    one_line_error(run(capsys, "convert", inputs[0], "-o", tmp_path / "dataset", "--scheduler", "fail"),
                   "dataset", "Input/output error")
    assert leftovers(tmp_path, set()) == []


def test_scheduler_without_dask_support(capsys, tmp_path, inputs, monkeypatch):
    monkeypatch.setitem(sys.modules, "brindle.dask", None)
    one_line_error(run(capsys, "convert", inputs[0], "-o", tmp_path / "d", "--scheduler", "local"),
                   "--scheduler", "brindle.dask")


@pytest.mark.parametrize("level", ["reflections", "crystals", "peaks"])
def test_scheduler_with_brindle_dask_gives_the_one_machine_table(capsys, tmp_path, inputs, level):
    pytest.importorskip("brindle.dask")
    pq = pytest.importorskip("pyarrow.parquet")
    out, one = tmp_path / "dataset", tmp_path / "one.parquet"
    result = run(capsys, "convert", *inputs, "-o", out, "--scheduler", "local", "--level", level,
                 "--batch-size", "1M", "-q")
    assert result.status == 0, result.err
    assert run(capsys, "convert", *inputs, "-o", one, "--level", level, "-q").status == 0
    got = pq.read_table(out).to_pandas()
    assert len(list(out.iterdir())) > len(inputs)  # partitions
    # the generated files are clean, so the keys that the cluster takes from the index agree
    expected = pq.read_table(one).to_pandas()
    keys = {"reflections": ["crystal", "h", "k", "l"], "crystals": ["crystal"],
            "peaks": ["image", "fs", "ss", "intensity"]}[level]
    got = got.sort_values(keys, ignore_index=True)
    expected = expected.sort_values(keys, ignore_index=True)
    assert_same_frame(got[expected.columns], expected)
