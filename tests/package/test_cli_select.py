"""brindle select: the output read back holds exactly the chosen images, crystals and reflections,
and writing it piece by piece gives the same bytes as one write."""

import numpy as np
import pytest

import brindle
from cli_helpers import (chunks_from_text, crystal_blocks, key_values, leftovers, needs_corpus, one_line_error, run,
                         run_process, with_unknown_panel, write_sample, write_varied_sample)
from conftest import CORPUS_DIR


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    path = write_sample(tmp_path_factory.mktemp("select") / "in.stream", 300)
    return path, brindle.read_stream(path)


def chosen(stream, images=(0, None), indexed_only=False, max_crystals=None, min_resolution=None,
           cell_near=None, tolerance=5.0):
    """The image and crystal rows to keep, image by image, as the help text describes them."""
    cols = stream.columns
    start, stop = images
    keep_images, keep_crystals = [], []
    for image in range(stream.n_images):
        if image < start or (stop is not None and image >= stop):
            continue
        crystals = []
        for c in np.flatnonzero(cols["image_id"] == image).tolist():
            d = float(cols["resolution"][c])
            if min_resolution is not None and not (d <= min_resolution and d != 999.0):
                continue
            if cell_near is not None and any(abs(float(v) - t) / t * 100 > tolerance
                                             for v, t in zip(cols["cell"][c], cell_near)):
                continue
            crystals.append(c)
        if max_crystals is not None:
            crystals = crystals[:max_crystals - len(keep_crystals)]
        if indexed_only and not crystals:
            continue
        keep_images.append(image)
        keep_crystals += crystals
        if max_crystals is not None and len(keep_crystals) >= max_crystals:
            break
    return keep_images, keep_crystals


def assert_holds(got, stream, images, crystals):
    """``got`` (read back) holds exactly these image and crystal rows of ``stream``."""
    cols, out = stream.columns, got.columns
    assert got.filenames == [stream.filenames[i] for i in images]
    assert got.events == [stream.events[i] for i in images]
    for name in ("beam_energy", "camera_length", "n_peaks"):
        np.testing.assert_array_equal(out[name], cols[name][images], err_msg=name)
    # a stream file keeps the detector shift in the crystal blocks: without crystals it reads as 0,
    # and an image reads the shift of its last crystal, so it is known where that one is kept
    last_crystal = {int(i): c for c, i in enumerate(cols["image_id"].tolist())}
    kept = set(crystals)
    for name in ("det_shift_x", "det_shift_y"):
        for row, image in enumerate(images):
            if not kept.intersection(np.flatnonzero(cols["image_id"] == image).tolist()):
                assert out[name][row] == 0, (name, image)
            elif last_crystal[image] in kept:
                assert out[name][row] == cols[name][image], (name, image)
    for name in ("cell", "astar", "bstar", "cstar", "profile_rad", "resolution", "n_refl"):
        np.testing.assert_array_equal(out[name], cols[name][crystals], err_msg=name)
    np.testing.assert_array_equal(out["image_id"], np.searchsorted(images, cols["image_id"][crystals]))
    rows = np.flatnonzero(np.isin(cols["crystal_id"], crystals))
    for name in ("hkl", "I", "sigma", "peak", "background", "fs", "ss", "panel_id"):
        np.testing.assert_array_equal(out[name], cols[name][rows], err_msg=name)
    assert got.header == stream.header and got.panels == stream.panels and got.report == {}


SELECTIONS = {
    "everything": ([], {}),
    "indexed": (["--indexed-only"], dict(indexed_only=True)),
    "range": (["--images", "17:123"], dict(images=(17, 123))),
    "open range": (["--images", "250:"], dict(images=(250, None))),
    "range past the end": (["--images", "400:500"], dict(images=(400, 500))),
    "first crystals": (["--max-crystals", "25"], dict(max_crystals=25)),
    "resolution": (["--min-resolution", "3.5"], dict(min_resolution=3.5)),
    "cell": (["--cell-near", "61.4,122.6,168,90,90,90", "--tolerance", "0.5"],
             dict(cell_near=(61.4, 122.6, 168, 90, 90, 90), tolerance=0.5)),
    "combined": (["--indexed-only", "--images", "30:", "--min-resolution", "4",
                  "--cell-near", "61.4,122.6,168,90,90,90", "--tolerance", "1", "--max-crystals", "40"],
                 dict(indexed_only=True, images=(30, None), min_resolution=4.0,
                      cell_near=(61.4, 122.6, 168, 90, 90, 90), tolerance=1.0, max_crystals=40)),
}


@pytest.mark.parametrize("name", list(SELECTIONS))
def test_selection_read_back(capsys, tmp_path, source, name):
    path, stream = source
    argv, kwargs = SELECTIONS[name]
    images, crystals = chosen(stream, **kwargs)
    if name not in ("everything", "range past the end"):
        # the case chooses something, and not everything
        assert crystals and (len(images), len(crystals)) != (stream.n_images, stream.n_crystals)
    whole, pieces = tmp_path / "whole.stream", tmp_path / "pieces.stream"
    assert run(capsys, "select", path, "-o", whole, *argv).status == 0
    # one chunk per piece: the pieces' texts are joined, serial numbers moved on
    assert run(capsys, "select", path, "-o", pieces, "--batch-size", "1", *argv).status == 0
    assert pieces.read_bytes() == whole.read_bytes()
    assert_holds(brindle.read_stream(whole), stream, images, crystals)
    assert leftovers(tmp_path, {"whole.stream", "pieces.stream"}) == []


@pytest.mark.parametrize("argv, rows", [
    (["--images", "5:60"], slice(5, 60)),
    (["--indexed-only", "--batch-size", "50K"], "indexed"),
])
def test_image_selections_equal_stream_select_and_write(capsys, tmp_path, source, argv, rows):
    """Whole images only: the output is byte for byte what Stream.select + Stream.write give."""
    path, stream = source
    if rows == "indexed":
        rows = np.unique(stream.columns["image_id"])
    else:
        rows = np.arange(stream.n_images)[rows]
    expected = tmp_path / "expected.stream"
    stream.select(rows).write(expected)
    out = tmp_path / "out.stream"
    assert run(capsys, "select", path, "-o", out, *argv).status == 0
    assert out.read_bytes() == expected.read_bytes()


@pytest.fixture(scope="module")
def varied(tmp_path_factory):
    return write_varied_sample(tmp_path_factory.mktemp("select-lines") / "varied.stream", 150)


def resolution_from_text(block):
    """The crystal's resolution limit in Å from its text (1/d in nm^-1 written first), or None."""
    (value,) = key_values(block, "diffraction_resolution_limit")
    inverse = float(value.split()[0])
    return 10.0 / inverse if inverse > 0 else None


def selected_from_text(path, names=None, hit_only=False, min_resolution=None, max_crystals=None):
    """The header, then each chunk whose indexed_by is among ``names`` and (with ``hit_only``)
    whose hit line says 1, without the crystal blocks whose limit is not ``min_resolution`` or
    better, up to the chunk of the ``max_crystals``-th kept block and without the blocks after it:
    the bytes a selection by those lines writes, found in the file's text."""
    header, chunks = chunks_from_text(path.read_bytes())
    out = [header]
    kept = 0
    for chunk in chunks:
        if max_crystals is not None and kept >= max_crystals:
            break
        if names is not None and not set(key_values(chunk, "indexed_by")) & set(names):
            continue
        if hit_only and key_values(chunk, "hit") != ["1"]:
            continue
        for is_block, text in crystal_blocks(chunk):
            if is_block and min_resolution is not None:
                d = resolution_from_text(text)
                assert d is None or abs(d - min_resolution) > 1e-3  # no limit at the edge
                if d is None or d > min_resolution:
                    continue
            if is_block and max_crystals is not None:
                if kept == max_crystals:
                    continue
                kept += 1
            out.append(text)
    return b"".join(out)


def corpus(name, *argv):
    return pytest.param(CORPUS_DIR / name, list(argv), marks=needs_corpus, id=name.split("_")[1] + ":" + " ".join(argv))


LINE_SELECTIONS = [
    pytest.param("varied", ["--indexed-by", "xgandalf-nolatt-cell"], id="indexer"),
    pytest.param("varied", ["--indexed-by", "none", "--indexed-by", "other-method"], id="two indexers"),
    pytest.param("varied", ["--hit-only"], id="hits"),
    pytest.param("varied", ["--hit-only", "--indexed-by", "xgandalf-nolatt-cell", "--min-resolution", "3.5"],
                 id="hits, indexer, resolution"),
    pytest.param("varied", ["--indexed-by", "xgandalf-nolatt-cell", "--max-crystals", "30"],
                 id="indexer, first crystals"),
    pytest.param("varied", ["--indexed-by", "mosflm-nolatt-nocell"], id="indexer nobody has"),
    corpus("cspad64_xgandalf-cell_crystfel-0.9.1.stream", "--indexed-by", "xgandalf-nolatt-cell"),
    corpus("palxfel-single-panel_xgandalf_crystfel-0.9.1.stream", "--hit-only", "--indexed-by", "none"),
    corpus("cspad64_peaks-only_crystfel-0.7.0.stream", "--hit-only"),
    corpus("cspad64_mosflm-nocell_crystfel-0.7.0.stream", "--indexed-by", "mosflm-nolatt-nocell"),
    corpus("cspad64_mosflm-partial-cell_crystfel-0.7.0.stream", "--indexed-by", "none",
           "--indexed-by", "mosflm-latt-nocell"),
]


@pytest.mark.parametrize("path, argv", LINE_SELECTIONS)
def test_selection_by_image_lines_writes_the_matching_chunks(capsys, tmp_path, varied, path, argv):
    path = varied if path == "varied" else path
    names = [argv[i + 1] for i, a in enumerate(argv) if a == "--indexed-by"]
    hit_only = "--hit-only" in argv
    limit = float(argv[argv.index("--min-resolution") + 1]) if "--min-resolution" in argv else None
    first = int(argv[argv.index("--max-crystals") + 1]) if "--max-crystals" in argv else None
    expected = selected_from_text(path, names or None, hit_only, limit, first)
    header, chunks = chunks_from_text(path.read_bytes())
    carried = {value for chunk in chunks for value in key_values(chunk, "indexed_by")}
    unmatched = set(names) - carried
    if path == varied and not unmatched:  # the case keeps some images and drops others
        assert len(header) < len(expected) < path.stat().st_size
    if limit is not None:  # and it cuts crystals out of kept chunks
        assert expected != selected_from_text(path, names or None, hit_only)
    out = tmp_path / "out.stream"
    result = run(capsys, "select", path, "-o", out, *argv, "--batch-size", "20K")
    assert result.status == 0, result.err
    assert out.read_bytes() == expected
    # a name that no image carries, or --hit-only without hit lines, is pointed out
    no_hit_lines = hit_only and not any(key_values(chunk, "hit") for chunk in chunks)
    assert ("warning" in result.err) == bool(unmatched or no_hit_lines), result.err
    for name in unmatched:
        assert f"--indexed-by {name!r}: no image read has that indexer" in result.err
    if no_hit_lines:
        assert "--hit-only: no image read has a hit line" in result.err


def test_max_crystals_cuts_within_an_image(capsys, tmp_path, source):
    path, stream = source
    image_id = stream.columns["image_id"]
    crowded = next(i for i in np.unique(image_id) if np.count_nonzero(image_id == i) >= 2)
    before = int(np.count_nonzero(image_id < crowded))
    out = tmp_path / "out.stream"
    assert run(capsys, "select", path, "-o", out, "--max-crystals", before + 1).status == 0
    got = brindle.read_stream(out)
    assert got.n_crystals == before + 1
    assert got.n_images == crowded + 1  # the image of the last crystal is the last image
    assert_holds(got, stream, list(range(crowded + 1)), list(range(before + 1)))


def test_empty_selection_keeps_the_header(capsys, tmp_path, source):
    path, stream = source
    out = tmp_path / "out.stream"
    assert run(capsys, "select", path, "-o", out, "--min-resolution", "0.5", "--indexed-only").status == 0
    assert out.read_text() == stream.header
    assert "0 chunks" in run(capsys, "select", path, "-o", out, "--images", "5:5").err
    assert out.read_text() == stream.header


def test_select_over_its_own_input_is_refused(capsys, tmp_path, source):
    """Writing the subset over the file it is cut from would lose the rest of it without a word:
    refused, and the input is left as it was."""
    path, stream = source
    copy = tmp_path / "copy.stream"
    copy.write_bytes(path.read_bytes())
    result = run(capsys, "select", copy, "-o", copy, "--images", ":10", "--batch-size", "100K")
    one_line_error(result, str(copy), "is the input")
    assert copy.read_bytes() == path.read_bytes()


@needs_corpus
def test_unknown_panel_is_copied_as_it_stands(capsys, tmp_path):
    """A reflection on a panel the geometry does not list is the file's own line: it is copied,
    and reads back on the same unknown panel."""
    bad = with_unknown_panel(tmp_path / "bad.stream")
    out = tmp_path / "out.stream"
    result = run(capsys, "select", bad, "-o", out, "--batch-size", "10K", "--min-resolution", "100")
    assert result.status == 0 and "panel" in result.err
    with pytest.warns(brindle.UnknownPanelWarning):
        before = brindle.read_stream(bad)
    with pytest.warns(brindle.UnknownPanelWarning):
        after = brindle.read_stream(out)
    assert after.report["unknown_panel"][0] == before.report["unknown_panel"][0]
    assert out.read_bytes() == bad.read_bytes()


def test_select_as_a_process(tmp_path, source):
    path, stream = source
    out = tmp_path / "out.stream"
    result = run_process("select", path, "-o", out, "--indexed-only", "--max-crystals", "7")
    assert result.status == 0 and result.out == ""
    assert "7 crystals" in result.err
    images, crystals = chosen(stream, indexed_only=True, max_crystals=7)
    assert_holds(brindle.read_stream(out), stream, images, crystals)
