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


def changed(parsed, change):
    details = dict(parsed[3])
    details["peaks"] = dict(details["peaks"])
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
], ids=["missing", "dtype", "texts", "length", "line-feed", "peak-order", "peak-panel", "peak-length"])
def test_details_that_do_not_fit_are_refused(tmp_path, parsed, change, error, message):
    out = tmp_path / "out.stream"
    with pytest.raises(error, match=message):
        write(out, parsed, changed(parsed, change))
    assert not out.exists()
