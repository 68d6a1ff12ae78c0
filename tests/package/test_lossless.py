"""Writing keeps every byte the user did not ask to drop: a Stream read from a file, its pieces,
selections and joins are written from the file's own bytes; only a Stream whose columns are not
those read is formatted from them, and then with a warning."""

import re
import warnings

import numpy as np
import pytest

import brindle
from brindle_checks import unlinked

pd = pytest.importorskip("pandas")
from cli_helpers import run, write_sample
from conftest import corpus_params

BEGIN_CHUNK = b"----- Begin chunk -----"
BLOCK = re.compile(rb"^--- Begin crystal.*?^--- End crystal[^\n]*\n", re.S | re.M)


def split(data):
    """(header, chunks) of a well-formed stream file's bytes, by its chunk lines."""
    at = data.index(BEGIN_CHUNK)
    starts = [m.start() for m in re.finditer(re.escape(BEGIN_CHUNK), data)]
    return data[:at], [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def expected_bytes(data, keep_chunk, keep_crystal):
    """The file with the chunks and crystal blocks (numbered in file order) that the predicates
    drop taken out, every other byte as it was: the oracle, from the text alone."""
    header, chunks = split(data)
    out, crystal = [header], 0
    for number, text in enumerate(chunks):
        pieces, pos = [], 0
        for block in BLOCK.finditer(text):
            if not keep_crystal(crystal):
                pieces.append(text[pos:block.start()])
                pos = block.end()
            crystal += 1
        pieces.append(text[pos:])
        if keep_chunk(number, text):
            out += pieces
    return b"".join(out)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """A generated file with several crystals on some images."""
    return write_sample(tmp_path_factory.mktemp("lossless") / "sample.stream", 150)


def files(sample):
    return [sample, *(p.values[0] for p in corpus_params())]


@pytest.mark.parametrize("path", [pytest.param(None, id="sample"), *corpus_params()])
def test_unchanged_streams_write_back_identical(capsys, tmp_path, sample, path):
    path = path or sample
    data = path.read_bytes()
    out = tmp_path / "out.stream"
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no FixedValuesWarning: nothing is formatted
        brindle.read_stream(path).write(out)
        assert out.read_bytes() == data
        with brindle.StreamWriter(out) as writer:
            for piece in brindle.iter_stream(path, batch_bytes=30_000):
                writer.append(piece)
        assert out.read_bytes() == data
        brindle.concat(list(brindle.iter_stream(path, batch_bytes=30_000))).write(out)
        assert out.read_bytes() == data
    for argv in (["select"], ["convert"]):
        assert run(capsys, *argv, path, "-o", out, "-q").status == 0
        assert out.read_bytes() == data, argv


SELECTIONS = {
    # name: (select options, chunk predicate from (number, text) and the Stream, crystal predicate)
    "images": (["--images", "3:40"], lambda s, n, t: 3 <= n < 40, lambda s, c: True),
    "indexed": (["--indexed-only"], lambda s, n, t: b"--- Begin crystal" in t, lambda s, c: True),
    "resolution": (["--min-resolution", "3.9"], lambda s, n, t: True,
                   lambda s, c: s.columns["resolution"][c] <= 3.9),
    "cell": (["--cell-near", "61.4,122.6,168,90,90,90", "--tolerance", "0.6"], lambda s, n, t: True,
             lambda s, c: bool((np.abs(s.columns["cell"][c] / [61.4, 122.6, 168, 90, 90, 90] - 1) <= 0.006).all())),
    "max-crystals": (["--max-crystals", "9"], None, lambda s, c: c < 9),
}


@pytest.mark.parametrize("name", SELECTIONS)
@pytest.mark.parametrize("which", range(6))
def test_selections_cut_the_files_own_bytes(capsys, tmp_path, sample, name, which):
    path = files(sample)[which]
    data = path.read_bytes()
    argv, keep_chunk, keep_crystal = SELECTIONS[name]
    stream = brindle.read_stream(path)
    assert stream.report == {}
    if keep_chunk is None:  # up to the image of the last kept crystal
        last = int(stream.columns["image_id"][min(8, stream.n_crystals - 1)]) if stream.n_crystals else -1
        keep_chunk = (lambda s, n, t: n <= last) if stream.n_crystals >= 9 else (lambda s, n, t: True)
    expected = expected_bytes(data, lambda n, t: keep_chunk(stream, n, t), lambda c: keep_crystal(stream, c))
    out = tmp_path / "out.stream"
    assert run(capsys, "select", path, "-o", out, "--batch-size", "20K", "-q", *argv).status == 0
    assert out.read_bytes() == expected


def test_select_of_a_stream_keeps_its_chunks(tmp_path, sample):
    """Stream.select with a crystal mask: the chosen chunks, the dropped blocks cut, and the
    read-back equal to the selection, crystal_in_image counting the kept crystals."""
    stream = brindle.read_stream(sample)
    images = np.arange(0, stream.n_images, 2)
    crystals = stream.columns["crystal_in_image"] != 0  # drop every image's first crystal
    chosen = stream.select(images, crystals=crystals)
    chosen.write(tmp_path / "out.stream")
    keep_crystal = set(np.flatnonzero(crystals).tolist())
    assert (tmp_path / "out.stream").read_bytes() == expected_bytes(
        sample.read_bytes(), lambda n, t: n % 2 == 0, lambda c: c in keep_crystal)
    back = brindle.read_stream(tmp_path / "out.stream")
    for name in ("cell", "I", "hkl", "image_id", "crystal_id", "crystal_in_image", "n_refl"):
        np.testing.assert_array_equal(back.columns[name], chosen.columns[name], err_msg=name)
    assert back.filenames == chosen.filenames


def test_changed_columns_are_written_from_columns(tmp_path, sample):
    stream = brindle.read_stream(sample)
    with pytest.raises(ValueError, match="read-only"):
        stream.columns["I"][0] = 1.0
    data = sample.read_bytes()
    changes = {
        "replaced array": lambda s: s.columns.__setitem__("I", s.columns["I"] * 2),
        "file name": lambda s: s.filenames.__setitem__(0, "other.h5"),
        "header": lambda s: setattr(s, "header", s.header + "; note\n"),
    }
    for name, change in changes.items():
        changed = brindle.read_stream(sample)
        change(changed)
        with pytest.warns(brindle.FixedValuesWarning, match="without the lines that neither its columns"):
            changed.write(tmp_path / "out.stream")
        out = (tmp_path / "out.stream").read_bytes()
        assert out != data, name
        back = brindle.read_stream(tmp_path / "out.stream")
        np.testing.assert_array_equal(back.columns["I"], changed.columns["I"], err_msg=name)
        assert back.filenames == changed.filenames and back.header == changed.header
    # a Stream built from arrays is formatted too, and gives the bytes of the formatter
    built = unlinked(stream)
    with pytest.warns(brindle.FixedValuesWarning):
        built.write(tmp_path / "built.stream")
    assert b"indexed_by = xgandalf" in (tmp_path / "built.stream").read_bytes()


def test_a_file_changed_after_reading_is_not_copied(tmp_path, sample):
    path = tmp_path / "in.stream"
    path.write_bytes(sample.read_bytes())
    stream = brindle.read_stream(path)
    with open(path, "ab") as f:
        f.write(b"\n")
    target = tmp_path / "out.stream"
    target.write_bytes(b"before")
    with pytest.raises(brindle.StreamChangedError, match="in.stream: the file changed"):
        stream.write(target)
    assert target.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.stream", "out.stream"]


def test_headers_must_agree(tmp_path, sample):
    other = tmp_path / "other.stream"
    header, _ = split(sample.read_bytes())
    other.write_bytes(sample.read_bytes().replace(b"centering = C", b"centering = P", 1))
    line = 1 + header[:header.index(b"centering = C")].count(b"\n")
    joined = brindle.concat([brindle.read_stream(sample), brindle.read_stream(other)])
    with pytest.raises(brindle.HeaderMismatchError, match=f"other.stream: its header differs .* at line {line}: "
                                                          "'centering = P' instead of 'centering = C'"):
        joined.write(tmp_path / "joined.stream")
    assert not (tmp_path / "joined.stream").exists()
    # line endings aside, headers agree; the first header is kept
    crlf = tmp_path / "crlf.stream"
    data = sample.read_bytes()
    crlf.write_bytes(header.replace(b"\n", b"\r\n") + data[len(header):])
    brindle.concat([brindle.read_stream(sample), brindle.read_stream(crlf)]).write(tmp_path / "both.stream")
    assert (tmp_path / "both.stream").read_bytes() == data + data[len(header):]
    with brindle.StreamWriter(tmp_path / "first.stream", first_header=True) as writer:
        writer.append(joined)
    assert (tmp_path / "first.stream").read_bytes() == data + data[len(header):]


def test_writer_removes_its_file_on_error(tmp_path, sample):
    target = tmp_path / "out.stream"
    with pytest.raises(KeyboardInterrupt), brindle.StreamWriter(target) as writer:
        writer.append(brindle.read_stream(sample))
        raise KeyboardInterrupt
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match="not open"):
        writer.append(brindle.read_stream(sample))


def test_linked_and_formatted_pieces_continue_serial_numbers(tmp_path, sample):
    """Chunks formatted from columns after copied ones are numbered on from them."""
    pieces = list(brindle.iter_stream(sample, batch_bytes=200_000))
    assert len(pieces) >= 2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", brindle.FixedValuesWarning)
        with brindle.StreamWriter(tmp_path / "out.stream") as writer:
            writer.append(pieces[0])
            writer.append(unlinked(pieces[1]))
    text = (tmp_path / "out.stream").read_text()
    serials = [int(line.split(":")[1]) for line in text.splitlines() if line.startswith("Image serial number:")]
    n = pieces[0].n_images
    assert serials[n:] == list(range(n, n + pieces[1].n_images))


@pytest.mark.corpus
def test_streams_of_other_detectors_are_not_joined_into_one_file(tmp_path):
    """A join of files with other geometries would read back on unknown panels: refused."""
    cspad, palxfel = (p.values[0] for p in corpus_params() if p.values[0].name.startswith(("cspad64_x", "palxfel")))
    joined = brindle.concat([brindle.read_stream(cspad), brindle.read_stream(palxfel)])
    with pytest.raises(brindle.HeaderMismatchError, match="palxfel.*its header differs"):
        joined.write(tmp_path / "joined.stream")
    assert list(tmp_path.iterdir()) == []


def test_writing_in_place_over_the_source_is_refused(tmp_path, sample):
    path = tmp_path / "in.stream"
    path.write_bytes(sample.read_bytes())
    stream = brindle.read_stream(path)
    with pytest.raises(ValueError, match="is the file the chunks are copied from"):
        stream.write(path, atomic=False)
    assert path.read_bytes() == sample.read_bytes()
    first = stream.select(np.arange(5))
    first.write(path)  # beside it, then renamed: the source is read whole before it goes
    assert path.read_bytes() == expected_bytes(sample.read_bytes(), lambda n, t: n < 5, lambda c: True)


@pytest.mark.parametrize("path", [pytest.param(None, id="sample"), *corpus_params()])
def test_written_from_columns_the_details_come_back(tmp_path, sample, path):
    """A changed Stream is formatted from its columns, with each image's serial, hit flag,
    indexer and peaks, each crystal's lattice and shift and every key line as read: read back,
    they are equal; the key lines whose values the columns hold come back as the writer formats
    those values."""
    stream = brindle.read_stream(path or sample, peaks=True, keys=True)
    changed = brindle.Stream({**stream.columns, "I": stream.columns["I"] * 2}, list(stream.filenames),
                             list(stream.events), {}, stream.header, list(stream.panels), details=stream.details)
    with pytest.warns(brindle.FixedValuesWarning, match="every key line as read$"):
        changed.write(tmp_path / "out.stream")
    back = brindle.read_stream(tmp_path / "out.stream", peaks=True, keys=True)
    np.testing.assert_array_equal(back.columns["I"], changed.columns["I"])
    for level in ("images", "crystals", "peaks"):
        got, want = back.to_pandas(level), stream.to_pandas(level)
        assert sorted(got.columns) == sorted(want.columns)
        formatted = [name for name in got.columns if name in FORMATTED_KEYS]
        # what the file wrote at full precision comes back as its float32 value
        pd.testing.assert_frame_equal(got.drop(columns=formatted), want[got.columns].drop(columns=formatted),
                                      check_exact=True)
        for name in formatted:  # written where the file had them
            assert (got[name].isna() == want[name].isna()).all(), name


# The key lines that a Stream written from its columns carries with its columns' values, formatted.
FORMATTED_KEYS = ("photon_energy_eV", "average_camera_length", "num_peaks", "astar", "bstar", "cstar",
                  "num_reflections", "profile_radius", "diffraction_resolution_limit", "predict_refine/det_shift x")


def test_peaks_on_unknown_panels_are_refused(tmp_path, sample):
    stream = brindle.read_stream(sample, peaks=True)
    stream.details.peaks["panel_id"] = stream.details.peaks["panel_id"].copy()
    stream.details.peaks["panel_id"][3] = -1
    built = unlinked(stream)
    built.details = stream.details
    target = tmp_path / "out.stream"
    with pytest.raises(ValueError, match="1 peaks have panel_id -1"):
        built.write(target, atomic=False)
    assert not target.exists()


# Writing from columns keeps the file's text where the value is unchanged -------------------------

from streams import chunk as text_chunk, crystal as text_crystal, reflection as text_reflection  # noqa: E402

TEXT_HEADER = "CrystFEL stream format 2.3\nGenerated by a test\n"


def formatted(stream):
    """``stream`` with writable copies of its columns, so that it is written from them, with its
    details kept (through write_chunks)."""
    import dataclasses

    return dataclasses.replace(stream, columns={name: a.copy() for name, a in stream.columns.items()})


def written_from_columns(stream, path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", brindle.FixedValuesWarning)
        stream.write(path)
    return path.read_text()


def digits_file(path):
    limit = "diffraction_resolution_limit = 2.22 nm^-1 or 4.51 A"
    path.write_text(TEXT_HEADER + text_chunk([text_crystal([text_reflection()],
                                                           keys=("profile_radius = 0.00250 nm^-1", limit))],
                                             keys=("photon_energy_eV = 9513.541751",
                                                   "average_camera_length = 0.1234567 m", "num_peaks = 1")))
    return path


@pytest.mark.parametrize("line", ["photon_energy_eV = 9513.541751", "average_camera_length = 0.1234567 m",
                                  "diffraction_resolution_limit = 2.22 nm^-1 or 4.51 A"])
def test_unchanged_value_is_written_as_its_text(tmp_path, line):
    stream = brindle.read_stream(digits_file(tmp_path / "in.stream"), keys=True)
    assert line in written_from_columns(formatted(stream), tmp_path / "out.stream").splitlines()


@pytest.mark.parametrize("column, value, line", [
    ("beam_energy", 9000.0, "photon_energy_eV = 9000.000000"),
    ("camera_length", 0.2, "average_camera_length = 0.200000 m"),
    ("resolution", 2.0, "diffraction_resolution_limit = 5.00 nm^-1 or 2.00 A"),
])
def test_changed_value_is_formatted(tmp_path, column, value, line):
    stream = formatted(brindle.read_stream(digits_file(tmp_path / "in.stream"), keys=True))
    stream.columns[column][0] = value
    assert line in written_from_columns(stream, tmp_path / "out.stream").splitlines()


NO_LIMIT_CRYSTAL = 18  # its line: "diffraction_resolution_limit = 0.00 nm^-1 or inf A"


@pytest.fixture(scope="module")
def nocell():
    from conftest import CORPUS_DIR

    path = CORPUS_DIR / "cspad64_mosflm-nocell_crystfel-0.7.0.stream"
    if not path.exists():
        pytest.skip("corpus file not present")
    return brindle.read_stream(path)


@pytest.mark.corpus
def test_crystal_without_limit_is_inf_and_written_as_such(nocell, tmp_path):
    frame = nocell.to_pandas("crystals")
    assert frame["resolution"].iloc[NO_LIMIT_CRYSTAL] == np.inf
    assert np.isfinite(frame["resolution"].drop(index=NO_LIMIT_CRYSTAL)).all()
    text = written_from_columns(formatted(nocell), tmp_path / "out.stream")
    blocks = re.findall(r"^--- Begin crystal.*?^--- End crystal", text, re.S | re.M)
    assert "diffraction_resolution_limit = 0.00 nm^-1 or inf A" in blocks[NO_LIMIT_CRYSTAL]
    assert text.count(" or inf A") == 1


def test_crystal_without_resolution_line_is_missing(tmp_path):
    path = tmp_path / "in.stream"
    path.write_text(TEXT_HEADER + text_chunk([text_crystal([text_reflection()], keys=("profile_radius = 0.00250",)),
                                              text_crystal([text_reflection()],
                                                           keys=("diffraction_resolution_limit = 0 nm^-1 or inf A",))]))
    resolution = brindle.read_stream(path).to_pandas("crystals")["resolution"]
    assert np.isnan(resolution[0]) and resolution[1] == np.inf


@pytest.mark.parametrize("keys", [False, True])
def test_chunk_without_event_line_is_written_without_one(tmp_path, keys):
    path = tmp_path / "in.stream"
    path.write_text(TEXT_HEADER + text_chunk([], filename="a.h5", event=None)
                    + text_chunk([], filename="b.h5", event=""))
    text = written_from_columns(formatted(brindle.read_stream(path, keys=keys)), tmp_path / "out.stream")
    lines = text.splitlines()
    # the first chunk had none, the second one with an empty text
    assert not lines[lines.index("Image filename: a.h5") + 1].startswith("Event:")
    assert lines[lines.index("Image filename: b.h5") + 1] == "Event: "


@pytest.mark.parametrize("keys", [False, True])
def test_energy_in_the_event_line_place_stays_missing(tmp_path, keys):
    path = tmp_path / "in.stream"
    path.write_text(TEXT_HEADER + "----- Begin chunk -----\nImage filename: a.h5\nphoton_energy_eV = 6000\n"
                    "Image serial number: 1\nnum_peaks = 0\n----- End chunk -----\n")
    out = tmp_path / "out.stream"
    text = written_from_columns(formatted(brindle.read_stream(path, keys=keys)), out)
    energy = brindle.read_stream(out).to_pandas("images")["beam_energy"]
    assert np.isnan(energy[0])
    assert ("photon_energy_eV = 6000" in text) == keys
