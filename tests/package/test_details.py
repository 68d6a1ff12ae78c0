"""What a Stream holds beyond the columns, as frames: serials, hit flags, indexers, each crystal's
lattice and shift, peak lists and key lines, against the file's own text; missing values are
missing; pieces, selections and joins keep them."""

import re

import numpy as np
import pytest

import brindle
from conftest import corpus_params
from streams import BEGIN, END, chunk, crystal, reflection

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")


def chunks_of(text):
    return [c for c in re.split(r"^----- Begin chunk -----\n", text, flags=re.M)[1:]]


def image_lines(chunk_text):
    """The key lines of an image header, as (key, value) in file order."""
    head = chunk_text.split("Peaks from peak search")[0].split("--- Begin crystal")[0]
    return [tuple(part.strip() for part in line.split("=", 1)) for line in head.splitlines() if "=" in line]


def crystal_blocks(chunk_text):
    return re.findall(r"^--- Begin crystal\n(.*?)^Reflections measured after indexing", chunk_text, re.S | re.M)


def peak_rows(chunk_text):
    body = chunk_text.split("Peaks from peak search\n", 1)[1].split("End of peak list", 1)[0]
    return [line.split() for line in body.splitlines()[1:]]


@pytest.mark.parametrize("path", corpus_params())
def test_frames_hold_what_the_lines_say(path):
    text = path.read_text()
    chunks = chunks_of(text)
    stream = brindle.read_stream(path, peaks=True, keys=True)
    images, crystals = stream.to_pandas("images"), stream.to_pandas("crystals")
    assert len(images) == len(chunks)

    def value(lines, key):
        return next((v for k, v in lines if k == key), None)

    serials = [int(re.search(r"^Image serial number: (\d+)$", c, re.M).group(1)) for c in chunks]
    assert images["serial"].tolist() == serials
    heads = [image_lines(c) for c in chunks]
    hits = [None if value(h, "hit") is None else value(h, "hit") == "1" for h in heads]
    assert [None if pd.isna(v) else bool(v) for v in images["hit"]] == hits
    assert [None if pd.isna(v) else v for v in images["indexed_by"]] == [value(h, "indexed_by") for h in heads]
    # every key line of the headers, as written, under its own name
    for row, head in enumerate(heads):
        for key, written in head:
            if key in ("hit", "indexed_by"):
                continue
            assert images.at[row, key] == written, (row, key)
    assert images["photon_energy_eV"].astype(float).to_numpy() == pytest.approx(
        images["beam_energy"].to_numpy(), rel=1e-6)

    blocks = [block for c in chunks for block in crystal_blocks(c)]
    assert len(blocks) == len(crystals)
    for row, block in enumerate(blocks):
        lines = [tuple(p.strip() for p in line.split("=", 1)) for line in block.splitlines() if "=" in line]
        for key in ("lattice_type", "centering", "unique_axis"):
            assert crystals.at[row, key] == value(lines, key), (row, key)
        shift = re.search(r"det_shift x = (\S+) y = (\S+) mm", block)
        assert (crystals.at[row, "det_shift_x"], crystals.at[row, "det_shift_y"]) == pytest.approx(
            (float(shift.group(1)), float(shift.group(2))))
        assert crystals.at[row, "profile_radius"] == value(lines, "profile_radius")

    peaks = stream.to_pandas("peaks")
    expected = [(image, *row) for image, c in enumerate(chunks) for row in peak_rows(c)]
    assert len(peaks) == len(expected) > 0
    assert peaks["image"].tolist() == [e[0] for e in expected]
    for i, name in enumerate(("fs", "ss", "inverse_d", "intensity")):
        np.testing.assert_array_equal(peaks[name].to_numpy(), np.array([e[i + 1] for e in expected], np.float32))
    assert peaks["panel"].astype(object).tolist() == [e[5] for e in expected]

    # reading peaks and keys changes no column
    plain = brindle.read_stream(path)
    for name, values in plain.columns.items():
        np.testing.assert_array_equal(stream.columns[name], values, err_msg=name)


def test_missing_values_look_missing(write_file):
    bare = crystal([reflection()], keys=())  # no profile radius, resolution or shift lines
    text = ("CrystFEL stream format 2.3\n"
            + BEGIN + "\nImage filename: a.h5\nEvent: //1\nImage serial number: 7\nhit = 1\n"
            + "indexed_by = xgandalf\nphoton_energy_eV = 9000\nnum_peaks = 3\naverage_camera_length = 0.1 m\n"
            + "\n".join(crystal([reflection()])) + "\n" + END + "\n"
            + BEGIN + "\nImage filename: b.h5\nEvent: //2\nhit = 2\n" + "\n".join(bare) + "\n" + END + "\n")
    stream = brindle.read_stream(write_file(text))
    images, crystals = stream.to_pandas("images"), stream.to_pandas("crystals")
    assert images["serial"].tolist()[0] == 7 and images["serial"].isna().tolist() == [False, True]
    assert images["hit"].isna().tolist() == [False, True] and bool(images["hit"][0])  # "2" is no flag
    assert images["indexed_by"].isna().tolist() == [False, True]
    for name in ("beam_energy", "camera_length", "n_peaks"):
        assert images[name].isna().tolist() == [False, True], name
    assert images["n_peaks"].dtype == "Int32"
    for name in ("profile_rad", "resolution", "det_shift_x", "det_shift_y", "lattice_type"):
        assert crystals[name].isna().tolist() == [False, True], name
    # the columns keep the module's values, stand-ins included
    assert stream.columns["resolution"][1] == 999.0 and stream.columns["beam_energy"][1] == 0.0
    arrow = stream.to_arrow("images")
    assert arrow.column("serial").null_count == 1 and arrow.column("hit").null_count == 1


def test_each_crystal_keeps_its_own_detector_shift(write_file):
    crystals = [crystal([reflection()], keys=(f"predict_refine/det_shift x = {x} y = {y} mm",))
                for x, y in ((0.011, -0.021), (0.033, 0.044))]
    stream = brindle.read_stream(write_file("CrystFEL stream format 2.3\n" + chunk(crystals)))
    frame = stream.to_pandas("crystals")
    np.testing.assert_allclose(frame[["det_shift_x", "det_shift_y"]].to_numpy(), [[0.011, -0.021], [0.033, 0.044]],
                               rtol=1e-6)


def test_pieces_selections_and_joins_keep_the_details(tmp_path):
    from cli_helpers import write_sample

    path = write_sample(tmp_path / "sample.stream", 120)
    whole = brindle.read_stream(path, peaks=True, keys=True)
    joined = brindle.concat(list(brindle.iter_stream(path, batch_bytes=100_000, peaks=True, keys=True)))
    for level in ("images", "crystals", "peaks"):
        pd.testing.assert_frame_equal(joined.to_pandas(level), whole.to_pandas(level), check_exact=True)
    rows = np.array([5, 3, 3, 90])  # reordered and repeated
    chosen = whole.select(rows, crystals=whole.columns["crystal_in_image"] == 0)
    for level, key in (("images", "image"), ("peaks", "image")):
        got = chosen.to_pandas(level)
        full = whole.to_pandas(level)
        expected = pd.concat([full[full[key] == r] for r in rows.tolist()], ignore_index=True)
        expected[key] = np.repeat(np.arange(len(rows)), [int((full[key] == r).sum()) for r in rows.tolist()])
        pd.testing.assert_frame_equal(got, expected, check_exact=True)
    crystals = chosen.to_pandas("crystals")
    assert (crystals["crystal_in_image"] == 0).all()
    first = whole.to_pandas("crystals").query("crystal_in_image == 0").set_index("image")
    for row, image in enumerate(rows.tolist()):
        mine = crystals[crystals["image"] == row]
        if image in first.index:
            assert mine["lattice_type"].tolist() == [first.at[image, "lattice_type"]]
            assert mine["det_shift_x"].tolist() == [first.at[image, "det_shift_x"]]


def test_a_stream_without_peaks_says_so(write_file):
    stream = brindle.read_stream(write_file("CrystFEL stream format 2.3\n" + chunk([crystal([reflection()])])))
    with pytest.raises(ValueError, match="peaks=True"):
        stream.to_pandas("peaks")
    assert brindle.read_stream(stream.path, peaks=True).to_pandas("peaks").shape[0] > 0
