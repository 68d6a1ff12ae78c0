"""write_chunks: write_stream with each image's and crystal's own values; refusals of details that
do not fit the columns."""

import numpy as np
import pytest

import brindle_native as bn
from streams import chunk, crystal, reflection

HEADER = "CrystFEL stream format 2.3\n"


@pytest.fixture
def parsed(write_file):
    """A two-image stream read with its details and peaks: (columns, filenames, events, details)."""
    text = HEADER + chunk([crystal([reflection(h=1)]), crystal([reflection(h=2)], keys=())], filename="a.h5") \
        + chunk([], filename="b.h5", keys=())
    path = write_file(text)
    columns, filenames, events, report, more = bn.read_chunks(path, bn.index_chunks(path), ["p0"], peaks=True)
    assert report == {}
    return {k: np.ascontiguousarray(v) for k, v in columns.items()}, filenames, events, more


def write(path, parsed, details):
    columns, filenames, events, _ = parsed
    bn.write_chunks(path, columns, filenames, events, ["p0"], None, None, None, HEADER, details)


def test_own_values_written_and_absent_lines_left_out(tmp_path, parsed):
    out = tmp_path / "out.stream"
    write(out, parsed, parsed[3])
    text = out.read_text()
    first, second = text.split("----- Begin chunk -----\n")[1:]
    # the first image as read; its second crystal had no key lines, so it gets none
    assert "Image serial number: 1\n" in first and "hit" not in first and "indexed_by" not in first
    assert first.count("lattice_type = tetragonal\n") == 1
    assert first.count("predict_refine/det_shift x = 0.034 y = -0.022 mm\n") == 1
    assert first.count("diffraction_resolution_limit") == 1 and first.count("profile_radius") == 1
    assert "  10.00   20.00       1.00     100.00   p0\n" in first
    # the second image had no energy, camera length or peak count line
    assert "photon_energy_eV" not in second and "num_peaks" not in second
    assert "n_indexing_tries" not in text and "beam_divergence" not in text
    _, _, _, report, more = bn.read_chunks(out, bn.index_chunks(out), ["p0"], peaks=True)
    assert report == {}
    for name in ("serial", "hit", "image_given", "crystal_given", "det_shift"):
        np.testing.assert_array_equal(more[name], parsed[3][name], err_msg=name)
    for name in ("indexed_by", "lattice_type", "centering", "unique_axis"):
        assert more[name] == parsed[3][name], name
    for name, values in parsed[3]["peaks"].items():
        np.testing.assert_array_equal(more["peaks"][name], values, err_msg=name)


def test_without_peaks_no_peak_list_is_written(tmp_path, parsed):
    details = {k: v for k, v in parsed[3].items() if k != "peaks"}
    write(tmp_path / "out.stream", parsed, details)
    assert "Peaks from peak search" not in (tmp_path / "out.stream").read_text()


def key_texts(lines):
    """Key lines as (row, name, value) in their order."""
    ends = lines["value_end"].tolist()
    starts = [0, *ends[:-1]]
    return [(int(r), lines["names"][k], lines["bytes"][a:b].decode())
            for r, k, a, b in zip(lines["row"], lines["key"], starts, ends)]


def test_key_lines_written_back(tmp_path, write_file):
    """Every key line read with keys=True is written back: as its text where the columns do not
    hold its value (a value that did not read, a key they do not know), from the columns where
    they do; read back, the same keys with the same texts but for those written from columns."""
    own = crystal([reflection(h=1)], keys=("lattice_type = tetragonal", "tilt = 3 deg",
                                            "predict_refine/det_shift x = 0.5 y = -0.25 mm",
                                            "det_shift_note = none", "profile_radius = x"))
    text = HEADER + chunk([own], keys=("photon_energy_eV = 9500.5", "hdf5/pump = 1", "hit = maybe",
                                       "n_indexing_tries = 2")) \
        + chunk([], filename="b.h5", keys=("photon_energy_eV = abc", "hdf5/pump = 0", "empty =")) \
        + chunk([], filename="c.h5", keys=())
    path = write_file(text)
    columns, filenames, events, report, more = bn.read_chunks(path, bn.index_chunks(path), ["p0"], keys=True)
    columns = {k: np.ascontiguousarray(v) for k, v in columns.items()}
    out = tmp_path / "out.stream"
    bn.write_chunks(out, columns, filenames, events, ["p0"], None, None, None, HEADER, more)
    written = out.read_text()
    for line in ("hdf5/pump = 1\n", "hit = maybe\n", "n_indexing_tries = 2\n", "photon_energy_eV = abc\n",
                 "empty = \n", "tilt = 3 deg\n", "det_shift_note = none\n", "profile_radius = x\n"):
        assert written.count(line) == 1, line
    # lines whose values the columns hold are written once: from the columns, or as their text
    # while the column holds the value that text reads as
    for line in ("photon_energy_eV = 9500.5\n", "lattice_type = tetragonal\n",
                 "predict_refine/det_shift x = 0.500 y = -0.250 mm\n"):
        assert written.count(line) == 1, line
    assert "photon_energy_eV = 9500.500000" not in written
    assert written.count("astar") == written.count("num_reflections") == 1
    _, _, _, back_report, back = bn.read_chunks(out, bn.index_chunks(out), ["p0"], keys=True)
    # the two values that did not read, as before
    assert back_report.keys() == report.keys() == {"key_value"}
    assert back_report["key_value"][0] == report["key_value"][0] == 2
    for level in ("image_keys", "crystal_keys"):
        got, want = sorted(key_texts(back[level])), sorted(key_texts(more[level]))
        assert [line[:2] for line in got] == [line[:2] for line in want], level
        assert [line for line in got if line[1] not in WRITTEN_FROM_COLUMNS] == \
            [line for line in want if line[1] not in WRITTEN_FROM_COLUMNS], level
    for name in ("serial", "hit", "image_given", "crystal_given", "det_shift"):
        np.testing.assert_array_equal(back[name], more[name], err_msg=name)


# Key lines whose values the columns above hold; their text reads back as the writer formats it.
WRITTEN_FROM_COLUMNS = ("photon_energy_eV", "average_camera_length", "num_peaks", "astar", "bstar", "cstar",
                        "num_reflections", "lattice_type", "centering", "unique_axis", "diffraction_resolution_limit",
                        "predict_refine/det_shift x")


def changed(parsed, change):
    details = dict(parsed[3])
    details["peaks"] = dict(details["peaks"])
    # one key line "a = x" for each of the two images
    details["image_keys"] = {"names": ["a"], "row": np.array([0, 1], np.int32), "key": np.array([0, 0], np.int32),
                             "value_end": np.array([1, 2], np.int64), "bytes": b"xy"}
    change(details)
    return details


@pytest.mark.parametrize("change, error, message", [
    (lambda d: d.pop("serial"), KeyError, "details lack serial"),
    (lambda d: d.update(hit=d["hit"].astype(np.int64)), TypeError, "hit: "),
    (lambda d: d.update(indexed_by="xgandalf"), TypeError, "list of str or None"),
    (lambda d: d.update(serial=d["serial"][:1]), ValueError, "serial: length 1, expected 2"),
    (lambda d: d.update(lattice_type=["a\nb", None]), ValueError, "line feed"),
    (lambda d: d["peaks"].update(image_id=d["peaks"]["image_id"][::-1].copy()), ValueError, "out of image order"),
    (lambda d: d["peaks"].update(panel_id=np.array([0, 5], np.int16)), ValueError, "panel_id 5 has no name"),
    (lambda d: d["peaks"].update(fs=d["peaks"]["fs"][:0]), ValueError, "peaks ss: length 2, expected 0"),
    (lambda d: d["image_keys"].update(row=np.array([1, 0], np.int32)), ValueError, "image_keys: row.1. = 0 is out of"),
    (lambda d: d["image_keys"].update(row=np.array([0, 2], np.int32)), ValueError, "outside the 2 rows"),
    (lambda d: d["image_keys"].update(key=np.array([0, 1], np.int32)), ValueError, "names none of the 1"),
    (lambda d: d["image_keys"].update(value_end=np.array([1, 3], np.int64)), ValueError, "beyond the 2 bytes"),
    (lambda d: d["image_keys"].update(value_end=np.array([2, 1], np.int64)), ValueError, "out of order"),
    (lambda d: d["image_keys"].update(names=["a = b"]), ValueError, "holds an '='"),
    (lambda d: d["image_keys"].update(bytes=b"x\n"), ValueError, "value 1 holds a line feed"),
    (lambda d: d["image_keys"].update(bytes="xy"), TypeError, "bytes"),
    (lambda d: d["image_keys"].update(row=np.array([0], np.int32)), ValueError, "differ in length"),
], ids=["missing", "dtype", "texts", "length", "line-feed", "peak-order", "peak-panel", "peak-length",
        "key-row-order", "key-row-range", "key-name-range", "key-bytes-range", "key-end-order", "key-name",
        "key-line-feed", "key-bytes-type", "key-lengths"])
def test_details_that_do_not_fit_are_refused(tmp_path, parsed, change, error, message):
    out = tmp_path / "out.stream"
    with pytest.raises(error, match=message):
        write(out, parsed, changed(parsed, change))
    assert not out.exists()
