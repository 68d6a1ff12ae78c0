"""parse_chunks: columns, lists and exclusion report from real and generated streams."""

import math
import random
import re

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import brindle_native as bn
from conftest import CORPUS_COUNTS, CORPUS_DIR, corpus_params
from streams import BEGIN, END, HEADING, chunk, crystal, cut_file, offset_of, random_stream, reflection

COLUMNS = ["hkl", "I", "sigma", "peak", "background", "fs", "ss", "panel_id", "crystal_id", "cell", "astar",
           "bstar", "cstar", "profile_rad", "resolution", "n_refl", "image_id", "crystal_in_image",
           "beam_energy", "det_shift_x", "det_shift_y", "camera_length", "n_peaks"]
DTYPES = {"hkl": np.int16, "panel_id": np.int16, "crystal_id": np.int32, "n_refl": np.int32,
          "image_id": np.int32, "crystal_in_image": np.int32, "n_peaks": np.int32}
WIDTH = {"hkl": 3, "cell": 6, "astar": 3, "bstar": 3, "cstar": 3}


def parse(path, panels=("p0",), n_threads=1, rows=None):
    if rows is None:
        rows = bn.index_chunks(path)
    return bn.parse_chunks(path, rows, list(panels), n_threads=n_threads)


def assert_same(a, b):
    cols_a, files_a, events_a, report_a = a
    cols_b, files_b, events_b, report_b = b
    assert list(cols_a) == list(cols_b)
    for name in cols_a:
        assert cols_a[name].dtype == cols_b[name].dtype and cols_a[name].shape == cols_b[name].shape, name
        assert np.array_equal(cols_a[name], cols_b[name], equal_nan=True), name
    assert files_a == files_b and events_a == events_b and report_a == report_b


def check_invariants(cols, files, events):
    n_obs, n_cryst, n_img = len(cols["I"]), len(cols["n_refl"]), len(cols["beam_energy"])
    for name, array in cols.items():
        assert array.dtype == DTYPES.get(name, np.float32), name
        level = (n_obs if name in COLUMNS[:9] else n_cryst if name in COLUMNS[9:18] else n_img)
        assert array.shape == ((level, WIDTH[name]) if name in WIDTH else (level,)), name
    assert len(files) == len(events) == n_img
    assert cols["n_refl"].sum() == n_obs
    assert np.array_equal(cols["crystal_id"], np.repeat(np.arange(n_cryst), cols["n_refl"]))
    image_id = cols["image_id"]
    assert np.all(np.diff(image_id) >= 0) and (n_cryst == 0 or (image_id.min() >= 0 and image_id.max() < n_img))
    for img in np.unique(image_id):
        assert cols["crystal_in_image"][image_id == img].tolist() == list(range((image_id == img).sum()))


# ---------------------------------------------------------------- real files

@pytest.mark.parametrize("path", corpus_params())
def test_corpus_counts_and_thread_counts(path):
    n_chunks, n_crystals, n_refl = CORPUS_COUNTS[path.name]
    panels = sorted(set(re.findall(rb"^([A-Za-z0-9_]+)/min_fs", path.read_bytes(), re.M)), key=bytes)
    panels = [p.decode() for p in panels] or ["p0"]
    result = parse(path, panels)
    cols, files, events, report = result
    assert (len(files), len(cols["n_refl"]), len(cols["I"])) == (n_chunks, n_crystals, n_refl)
    assert report == {}
    check_invariants(cols, files, events)
    # every reflection's panel is one of the geometry's panels, and not all map to 0
    assert len(panels) == 1 or n_refl == 0 or len(np.unique(cols["panel_id"])) > 1
    for n_threads in (2, 16):
        assert_same(parse(path, panels, n_threads=n_threads), result)


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_row_orders_and_hints(path):
    rows = bn.index_chunks(path)
    serial = parse(path, rows=rows)
    reverse = parse(path, rows=rows[::-1], n_threads=3)
    cols, files = serial[0], serial[1]
    assert reverse[1] == files[::-1]
    assert np.array_equal(reverse[0]["beam_energy"], cols["beam_energy"][::-1])
    check_invariants(*reverse[:3])
    # Batches fill their stretch of the joined columns in place as far as the hints make room:
    # hints too small (rows spill out), too large (rows move down), or some of each.
    upper = rows[:, 3]
    odd = np.arange(len(rows)) % 2 == 1
    for hints in ((0, 0), (-5, -7), (2 ** 62, 2 ** 62), (2 ** 63 - 1, -2 ** 63), (rows[:, 2], upper // 2),
                  (rows[:, 2], upper + 7), (rows[:, 2], np.where(odd, upper // 3, upper * 2)),
                  (rows[:, 2], np.where(odd, upper, 0))):
        changed = rows.copy()
        changed[:, 2], changed[:, 3] = hints
        for n_threads in (1, 2, 3):
            assert_same(parse(path, rows=changed, n_threads=n_threads), parse(path, rows=rows, n_threads=n_threads))


@pytest.mark.corpus
def test_corpus_values():
    path = CORPUS_DIR / "palxfel-single-panel_xgandalf_crystfel-0.9.1.stream"
    cols, files, events, report = parse(path, ["p0"])
    assert files[0] == "../0000085-pal40/ue_191027_SFX-r0085-c00.cxi" and events[0] == "//16"
    assert cols["beam_energy"][0] == np.float32(9700.0)
    assert cols["camera_length"][0] == np.float32(0.11259)
    assert np.all(cols["panel_id"] == 0)
    # the 16-bit ceiling in one peak column reads exactly
    assert np.float32(32767.0) in cols["peak"]


# ---------------------------------------------------------------- argument checks

def test_argument_errors(write_file):
    path = write_file(chunk())
    with pytest.raises(ValueError, match=r"^chunks must have 4 columns, got 5$"):
        bn.parse_chunks(path, np.zeros((0, 5), np.int64), [])
    with pytest.raises(ValueError, match=r"^chunks must have 4 columns, got 3$"):
        bn.parse_chunks(path, np.zeros((2, 3), np.int64), [])
    for row, text in (([-1, 10, 0, 0], "invalid chunk byte range [-1, 10]"),
                      ([10, 5, 0, 0], "invalid chunk byte range [10, 5]")):
        rows = np.array([[0, 5, 0, 0], row, [-3, -4, 0, 0]], np.int64)
        with pytest.raises(ValueError) as info:
            bn.parse_chunks(path, rows, [])
        assert str(info.value) == text
    with pytest.raises(ValueError) as info:
        bn.parse_chunks(path, np.zeros((0, 4), np.int64), ["p"] * 32769)
    assert str(info.value) == "more panels than an int16 panel_id can hold"
    bn.parse_chunks(path, np.zeros((0, 4), np.int64), ["p"] * 32768)


def test_no_rows_returns_empty_columns_without_opening_the_file(tmp_path):
    cols, files, events, report = bn.parse_chunks(tmp_path / "missing.stream", np.zeros((0, 4), np.int64), [])
    assert list(cols) == COLUMNS
    assert cols["hkl"].shape == (0, 3) and cols["cell"].shape == (0, 6) and cols["astar"].shape == (0, 3)
    assert cols["I"].shape == (0,)
    assert files == [] and events == [] and report == {}
    check_invariants(cols, files, events)


@pytest.mark.parametrize("n_threads", [1, 2])
def test_missing_file_raises(tmp_path, n_threads):
    rows = np.array([[0, 10, 0, 0], [10, 20, 0, 0]], np.int64)
    with pytest.raises(FileNotFoundError):
        bn.parse_chunks(tmp_path / "missing.stream", rows, [], n_threads=n_threads)


def test_chunk_rows_read_through_any_strides(write_file):
    text = chunk([crystal([reflection()])]) + chunk()
    path = write_file(text)
    rows = bn.index_chunks(path)
    expected = parse(path, rows=rows)
    wide = np.zeros((2, 8), np.int64)
    wide[:, ::2] = rows
    assert_same(parse(path, rows=wide[:, ::2]), expected)
    assert_same(parse(path, rows=np.asfortranarray(rows)), expected)
    rows_be = rows.astype(">i8")
    with pytest.raises(TypeError):
        parse(path, rows=rows_be)


def test_row_with_empty_range_adds_nothing(write_file):
    path = write_file(chunk())
    cols, files, _, report = parse(path, rows=np.array([[10, 10, 0, 0]], np.int64))
    assert files == [] and report == {}


def test_range_past_end_of_file(write_file):
    text = chunk([crystal([reflection()])])
    path = write_file(text)
    _, files, _, report = parse(path, rows=np.array([[0, 10 ** 12, 1, 1]], np.int64))
    assert files == ["img.h5"] and report == {}


# ---------------------------------------------------------------- result objects

def test_result_arrays(write_file):
    path = write_file(chunk([crystal([reflection(), reflection(h=-4)])]) * 2)
    cols, files, events, report = parse(path)
    assert list(cols) == COLUMNS
    check_invariants(cols, files, events)
    for name, array in cols.items():
        assert array.flags.writeable and array.flags.c_contiguous, name
        base = array
        while base.base is not None and isinstance(base.base, np.ndarray):
            base = base.base
        assert base.base is not None, name  # the owner object that holds the memory
    hkl = cols["hkl"]
    del cols
    hkl[0, 0] = 99  # outlives the dict and the other arrays
    assert hkl.tolist() == [[99, 2, 3], [-4, 2, 3], [1, 2, 3], [-4, 2, 3]]


# ---------------------------------------------------------------- image level

def image_case(**kw):
    return chunk(**kw)


@pytest.mark.parametrize("keys, energy, camera, peaks, report", [
    (("photon_energy_eV = 9500.5", "average_camera_length = 0.150000 m", "num_peaks = 7"), 9500.5, 0.15, 7, {}),
    (("num_peaks = 12.7",), 0, 0, 12, {}),
    (("num_peaks = abc",), 0, 0, 0, {"key_value": 1}),
    (("num_peaks =",), 0, 0, 0, {}),
    (("num_peaks = 1_000", "num_peaks = 2"), 0, 0, 2, {}),  # the last line decides
    (("num_peaks = 2", "num_peaks = x"), 0, 0, 0, {"key_value": 1}),  # even when it fails
    (("photon_energy_eV = inf",), math.inf, 0, 0, {}),
    (("photon_energy_eV = 1e400",), math.inf, 0, 0, {}),
    (("photon_energy_eV = 9_5_0_0",), 9500, 0, 0, {}),
    (("photon_energy_eV = 9500 eV",), 9500, 0, 0, {}),
    (("  photon_energy_eV\u3000= \u2003 12.5 ",), 12.5, 0, 0, {}),
    (("photon_energy_eV = nope", "average_camera_length = 1..5 m", "num_peaks = 3e10"), 0, 0, 0, {"key_value": 3}),
    (("average_camera_length = 12345678901234567890123",), 0, 1.2345678901234568e22, 0, {}),
    (("average_camera_length = " + "9" * 400,), 0, 0, 0, {"key_value": 1}),
    (("Photon_energy_eV = 5", "hdf5/photon_energy_eV = 5", "photon_energy_eV: 5"), 0, 0, 0, {}),
])
def test_image_key_lines(write_file, keys, energy, camera, peaks, report):
    text = chunk(keys=keys)
    cols, files, events, got = parse(write_file(text))
    assert (cols["beam_energy"][0], cols["camera_length"][0], cols["n_peaks"][0]) == (
        np.float32(energy), np.float32(camera), peaks)
    assert {k: v[0] for k, v in got.items()} == report
    for reason in got:
        assert got[reason][1] >= offset_of(text, "Image filename:")


def test_key_lines_before_the_file_name_and_after_a_missing_event(write_file):
    text = chunk(event=None, keys=("photon_energy_eV = 5", "num_peaks = 3")).replace(
        BEGIN + "\n", BEGIN + "\nphoton_energy_eV = 7\n")
    cols, files, events, report = parse(write_file(text))
    # the line after the file name is the event line: "Image serial number: 1" -> empty event
    assert events == [""] and cols["beam_energy"][0] == 5 and cols["n_peaks"][0] == 3
    text = chunk(event=None, keys=("photon_energy_eV = 5",))
    text = text.replace("Image serial number: 1\n", "")
    cols, files, events, report = parse(write_file(text))
    assert events == [""] and cols["beam_energy"][0] == 0  # the key line was taken as the event line


@pytest.mark.parametrize("text, files, events, reasons", [
    # a chunk cut right after its file name line
    (f"{BEGIN}\nImage filename: a.h5\n{END}\n" + chunk(), ["img.h5"], ["//1"], {"image_truncated": 1}),
    (f"{BEGIN}\nImage filename: a.h5\n", [], [], {"image_truncated": 1}),
    # a chunk cut inside its header or peak list still gives its image
    (f"{BEGIN}\nImage filename: a.h5\nEvent: e\nnum_peaks = 4\n", ["a.h5"], ["e"], {}),
    (f"{BEGIN}\nImage filename: a.h5\nEvent: e\nPeaks from peak search\n 1 2 3\n", ["a.h5"], ["e"], {}),
    # chunks without an image
    (f"{BEGIN}\n{END}\n{BEGIN}\n{END}\n" + chunk(), ["img.h5"], ["//1"], {"chunk_no_image": 2}),
    (f"{BEGIN}\n{BEGIN}\n", [], [], {"chunk_no_image": 2}),
    # an image without its begin line is still an image; a second file name line is ignored
    ("Image filename:   x y  \nEvent:\n" + f"Image filename: z\n{END}\n", ["x y"], [""], {}),
    ("Image filename:\n\n", [""], [""], {}),
    # markers need their exact prefix
    (f" {BEGIN}\nImage filename: a\n{BEGIN}   \nImage filename: b\nEvent: //2\n", ["b"], ["//2"],
     {"image_truncated": 1}),
    ("image filename: a\nImage filename:b\nevent: x\n", ["b"], [""], {}),
])
def test_image_level_structure(write_file, text, files, events, reasons):
    _, got_files, got_events, report = parse(write_file(text), rows=np.array([[0, len(text.encode()), 0, 0]]))
    assert (got_files, got_events) == (files, events)
    assert {k: v[0] for k, v in report.items()} == reasons


def test_exclusion_offsets_are_the_smallest_over_batches(write_file):
    no_image = f"{BEGIN}\n{END}\n"
    text = chunk() + no_image + chunk() * 3 + no_image + chunk()
    path = write_file(text)
    first = offset_of(text, BEGIN, 1)
    for n_threads in (1, 2, 4):
        _, _, _, report = parse(path, n_threads=n_threads)
        assert report == {"chunk_no_image": (2, first)}
        rows = bn.index_chunks(path)[::-1]
        assert parse(path, rows=rows, n_threads=n_threads)[3] == {"chunk_no_image": (2, first)}


# ---------------------------------------------------------------- crystal level

def one_crystal(write_file, panels=("p0",), **kw):
    text = chunk([crystal(**kw)])
    return text, parse(write_file(text), panels)


def test_well_formed_chunk_with_two_crystals(write_file):
    text = chunk([crystal([reflection(1, 2, 3), reflection(-1, -2, -3, panel="q1")]),
                  crystal([reflection(5, 6, 7, i=-4.5, panel="q0")])])
    cols, files, events, report = parse(write_file(text), ["q0", "q1", "p0"])
    assert report == {} and files == ["img.h5"] and events == ["//1"]
    assert cols["n_refl"].tolist() == [2, 1] and cols["crystal_id"].tolist() == [0, 0, 1]
    assert cols["image_id"].tolist() == [0, 0] and cols["crystal_in_image"].tolist() == [0, 1]
    assert cols["hkl"].tolist() == [[1, 2, 3], [-1, -2, -3], [5, 6, 7]]
    assert cols["panel_id"].tolist() == [2, 1, 0]
    assert cols["I"].tolist() == [100.0, 100.0, -4.5]
    assert np.allclose(cols["cell"][0], [78.4, 78.4, 37.9, 90, 90, 90])
    assert cols["cell"][0].tolist() == np.float32([78.4, 78.4, 37.9, 90, 90, 90]).tolist()
    assert cols["astar"][0].tolist() == np.float32([0.1275510 / 10, 0, 0]).tolist()
    assert cols["cstar"][0].tolist() == np.float32([0, 0, 0.2638522 / 10]).tolist()
    assert cols["profile_rad"].tolist() == [np.float32(0.00025)] * 2
    assert cols["resolution"].tolist() == [np.float32(10 / 2.43)] * 2
    assert (cols["det_shift_x"][0], cols["det_shift_y"][0]) == (np.float32(0.034), np.float32(-0.022))
    assert cols["sigma"][0] == 10 and cols["peak"][0] == 50 and cols["background"][0] == 1
    assert cols["fs"][0] == np.float32(100.5) and cols["ss"][0] == np.float32(200.5)


KEYS = ("profile_radius = 0.00250 nm^-1", "diffraction_resolution_limit = 2.43 nm^-1 or 4.12 A")


@pytest.mark.parametrize("keys, profile, resolution, shift, reasons", [
    ((), 0.004, 999.0, (0, 0), {}),
    (("profile_radius = x",), 0.004, 999.0, (0, 0), {"key_value": 1}),
    (("profile_radius = 0.5", "profile_radius = x"), 0.004, 999.0, (0, 0), {"key_value": 1}),
    (("profile_radius = x", "profile_radius = 0.5"), 0.05, 999.0, (0, 0), {}),
    (("diffraction_resolution_limit = 0.00 nm^-1 or inf A",), 0.004, 999.0, (0, 0), {}),
    (("diffraction_resolution_limit = -2 nm^-1",), 0.004, 999.0, (0, 0), {}),
    (("diffraction_resolution_limit = nan nm^-1",), 0.004, 999.0, (0, 0), {}),
    (("diffraction_resolution_limit = 2.5",), 0.004, 4.0, (0, 0), {}),
    (("diffraction_resolution_limit = none",), 0.004, 999.0, (0, 0), {"key_value": 1}),
    (("diffraction_resolution_limit =",), 0.004, 999.0, (0, 0), {}),
    (("predict_refine/det_shift x = 0.034 y = -0.022 mm",), 0.004, 999.0, (0.034, -0.022), {}),
    (("det_shift x = 1 y = 2mm y = 3",), 0.004, 999.0, (1, 2), {}),
    (("predict_refine/det_shift x = 0.034 mm y = -0.022 mm",), 0.004, 999.0, (0, 0), {"det_shift": 1}),
    (("det_shift x = 1 y = 2 mm", "det_shift x = a y = 3 mm"), 0.004, 999.0, (1, 2), {"det_shift": 1}),
    (("det_shift x = 1, y 2 mm",), 0.004, 999.0, (0, 0), {}),  # no "y =": not a shift line
    (("no equals sign here", ""), 0.004, 999.0, (0, 0), {}),
])
def test_crystal_key_lines(write_file, keys, profile, resolution, shift, reasons):
    _, (cols, _, _, report) = one_crystal(write_file, reflections=[reflection()], keys=keys)
    assert cols["profile_rad"].tolist() == [np.float32(profile)]
    assert cols["resolution"].tolist() == [np.float32(resolution)]
    assert (cols["det_shift_x"][0], cols["det_shift_y"][0]) == (np.float32(shift[0]), np.float32(shift[1]))
    assert {k: v[0] for k, v in report.items()} == reasons


@pytest.mark.parametrize("line, reason", [
    ("   1    2    3     100.00      10.00      50.00       1.00  100.5  200.5", "reflection_short"),
    ("", "reflection_short"),
    ("--- End crystal", "reflection_short"),
    ("   1.0    2    3     100.00      10.00      50.00       1.00  100.5  200.5 p0", "reflection_value"),
    ("   1    2    3     1e       10.00      50.00       1.00  100.5  200.5 p0", "reflection_value"),
    ("   1    2    3     100.00      10.00      50.00       1.00  100.5  0x10 p0", "reflection_value"),
    ("   40000    2    3     100.00      10.00      50.00       1.00  100.5  200.5 p0", "reflection_hkl_range"),
    ("   1    -32769    3     100.00      10.00      50.00       1.00  100.5  200.5 p0", "reflection_hkl_range"),
    ("   1    2    99999999999999999999     100.00      10.00      50.00       1.00  100.5  200.5 p0",
     "reflection_hkl_range"),
    ("   99999999999999999999  2  3  x  10.00  50.00  1.00  100.5  200.5 p0", "reflection_value"),
])
def test_rejected_reflection_lines(write_file, line, reason):
    text, (cols, _, _, report) = one_crystal(write_file, reflections=[reflection(), line, reflection(h=7)])
    assert cols["hkl"][:, 0].tolist() == [1, 7] and cols["n_refl"].tolist() == [2]
    assert report == {reason: (1, offset_of(text, HEADING) + len(HEADING) + 1 + len(reflection()) + 1)}


@pytest.mark.parametrize("line, hkl, values", [
    ("1 2 3 4 5 6 7 8 9 p0 extra tokens", [1, 2, 3], [4, 5, 6, 7, 8, 9]),
    ("-32768 32767 +0 -0 1_0 1e3 .5 5. nan p0", [-32768, 32767, 0], [-0.0, 10, 1000, 0.5, 5, math.nan]),
    ("0 0 0 inf -Infinity 3.4e39 1e-50 -1e-50 +7 p0", [0, 0, 0], [math.inf, -math.inf, math.inf, 0, -0.0, 7]),
    ("\t1\u20032\u00a03\x1c4\x1f5 6 7 8 9 p0", [1, 2, 3], [4, 5, 6, 7, 8, 9]),
    ("1 2 3 4 5 6 7 8 9 unknown_panel", [1, 2, 3], [4, 5, 6, 7, 8, 9]),
])
def test_reflection_values(write_file, line, hkl, values):
    _, (cols, _, _, report) = one_crystal(write_file, reflections=[line])
    assert report == {}
    assert cols["hkl"].tolist() == [hkl]
    got = [cols[c][0] for c in ("I", "sigma", "peak", "background", "fs", "ss")]
    expected = np.float32(values)
    assert np.array_equal(got, expected, equal_nan=True)
    assert [math.copysign(1, g) for g in got] == [math.copysign(1, e) for e in expected]
    assert cols["panel_id"].tolist() == [0]


@pytest.mark.parametrize("kw, reason, line_start", [
    (dict(cell="Cell parameters 1 2 3 nm, 90 90 deg"), "crystal_cell", "Cell parameters"),
    (dict(cell=""), "crystal_cell", ""),
    (dict(vectors=("astar = 1 2 3", "bstar = 1 2", "cstar = 1 2 3")), "crystal_vector", "bstar"),
    (dict(vectors=("astar = 1 2 3", "bstar 1 2 3", "cstar = 1 2 3")), "crystal_vector", "bstar"),
    (dict(vectors=("astar = 1 2 3", "", "cstar = 1 2 3")), "crystal_vector", ""),
])
def test_rejected_crystals(write_file, kw, reason, line_start):
    text = chunk([crystal([reflection()], **kw), crystal([reflection(h=9)])])
    cols, files, _, report = parse(write_file(text))
    assert files == ["img.h5"]
    assert cols["hkl"][:, 0].tolist() == [9] and cols["crystal_in_image"].tolist() == [0]
    start = offset_of(text, "--- Begin crystal") + len("--- Begin crystal\n")
    if reason == "crystal_vector":
        start += len(crystal()[1]) + 1 + len("astar = 1 2 3\n")
    assert report == {reason: (1, start)}


def test_cell_and_vector_lines_skip_non_numbers(write_file):
    _, (cols, _, _, _) = one_crystal(
        write_file, reflections=[reflection()],
        cell="x 1 nm 2 3 , 4.5 y 5 6 7",
        vectors=("whatever = a 1 b 2 c 3 d 4", "b=-1 -2 -3", "cstar = nan inf 1e400"))
    assert cols["cell"].tolist() == [np.float32([10, 20, 30, 4.5, 5, 6]).tolist()]
    assert cols["astar"].tolist() == [np.float32([0.1, 0.2, 0.3]).tolist()]
    assert cols["bstar"].tolist() == [np.float32([-0.1, -0.2, -0.3]).tolist()]
    assert np.array_equal(cols["cstar"][0], [np.nan, np.inf, np.inf], equal_nan=True)


def test_truncated_crystals_roll_back(write_file):
    good = crystal([reflection(h=1)])
    cut = crystal([reflection(h=2)] * 5, end_reflections=False, end_crystal=False)
    text = chunk([good, cut]) + chunk([crystal([reflection(h=3)])])
    cols, files, _, report = parse(write_file(text))
    assert files == ["img.h5", "img.h5"]
    assert cols["hkl"][:, 0].tolist() == [1, 3] and cols["crystal_id"].tolist() == [0, 1]
    assert cols["n_refl"].tolist() == [1, 1]
    assert report == {"crystal_truncated": (1, offset_of(text, "--- Begin crystal", 1))}
    # the same cut at the end of the range
    text = chunk([good, cut], end=False)
    cols, files, _, report = parse(write_file(text))
    assert cols["n_refl"].tolist() == [1] and report == {"crystal_truncated": (1, offset_of(text, "--- Begin crystal", 1))}


@pytest.mark.parametrize("cut_after", ["--- Begin crystal", "Cell parameters", "astar", "cstar",
                                       "num_reflections", "Reflections measured"])
def test_crystal_cut_in_each_state(write_file, cut_after):
    lines = chunk([crystal([reflection()])]).splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith(cut_after))
    text = "\n".join(lines[:at + 1]) + "\n" + END + "\n"
    cols, files, _, report = parse(write_file(text))
    assert files == ["img.h5"] and len(cols["n_refl"]) == 0
    assert report == {"crystal_truncated": (1, offset_of(text, "--- Begin crystal"))}


def test_crystal_oddities(write_file):
    # an empty reflection list
    cols, _, _, report = parse(write_file(chunk([crystal([])])))
    assert cols["n_refl"].tolist() == [0] and report == {}
    # a crystal right after the header, without a peak list
    cols, _, _, report = parse(write_file(chunk([crystal([reflection()])], peaks=False)))
    assert cols["n_refl"].tolist() == [1] and report == {}


BAD_CELL = "Cell parameters 7.8 7.8 nm, 90.0 deg"


# A crystal whose "--- End crystal" line is missing, cut in each state, followed by a whole one.
@pytest.mark.parametrize("first, kept, reason", [
    # completed: kept, and the next crystal is read too
    (crystal([reflection(h=1)], end_crystal=False), [1, 2], None),
    # rejected: stays rejected, and the next crystal is read
    (crystal([reflection(h=1)], cell=BAD_CELL, end_crystal=False), [2], ("crystal_cell", 1)),
    # ... unless its reflection list is still open: the next crystal's lines belong to that list
    (crystal([reflection(h=1)], cell=BAD_CELL, end_reflections=False, end_crystal=False), [],
     ("crystal_cell", 1)),
    (crystal([reflection(h=1)], vectors=("astar = 1 2",), end_crystal=False), [2], ("crystal_vector", 2)),
    # still before its reflection list: dropped at the next crystal's begin line
    (["--- Begin crystal"], [2], ("crystal_truncated", 0)),
    (crystal()[:3], [2], ("crystal_truncated", 0)),
    (crystal()[:9], [2], ("crystal_truncated", 0)),
    (crystal()[:11], [2], ("crystal_truncated", 0)),
], ids=["after-reflections", "skip-cell", "skip-cell-open-list", "skip-vector", "expect-cell",
        "reciprocal-vectors", "crystal-keys", "crystal-keys-num"])
def test_missing_end_crystal_line_keeps_the_next_crystal(write_file, first, kept, reason):
    text = chunk([first, crystal([reflection(h=2)])])
    path = write_file(text)
    cols, _, _, report = parse(path)
    assert cols["hkl"][:, 0].tolist() == kept
    assert cols["n_refl"].tolist() == [1] * len(kept)
    assert cols["crystal_in_image"].tolist() == list(range(len(kept)))
    if reason is None:
        assert report == {}
    else:
        name, line = reason
        assert report == {name: (1, offset_of(text, "--- Begin crystal") + sum(
            len(x) + 1 for x in first[:line]))}
    # every crystal the index counts is either read or counted as left out
    left_out = sum(report.get(r, (0,))[0] for r in ("crystal_cell", "crystal_vector", "crystal_truncated"))
    assert bn.index_chunks(path)[:, 2].sum() == len(cols["n_refl"]) + left_out


def test_crystal_opener_inside_a_reflection_list_is_a_reflection_line(write_file):
    # Inside a list, whether the crystal was rejected or not, a "--- Begin crystal" line starts
    # nothing, as the index counts it; files with their end lines read as before.
    for cell, expected in [(crystal()[1], {"reflection_short": 1}), (BAD_CELL, {"crystal_cell": 1})]:
        lines = crystal([reflection(h=1), "--- Begin crystal", reflection(h=3)], cell=cell)
        path = write_file(chunk([lines]))
        cols, _, _, report = parse(path)
        assert {name: count for name, (count, _) in report.items()} == expected
        assert cols["hkl"][:, 0].tolist() == ([1, 3] if "reflection_short" in expected else [])
        assert bn.index_chunks(path)[:, 2].sum() == 1


def test_panel_names_last_position_wins(write_file):
    text = chunk([crystal([reflection(panel="A"), reflection(panel="B"), reflection(panel="C")])])
    cols = parse(write_file(text), ["A", "B", "A"])[0]
    assert cols["panel_id"].tolist() == [2, 1, 0]
    assert parse(write_file(text), [])[0]["panel_id"].tolist() == [0, 0, 0]


def test_detector_shift_of_last_completed_crystal(write_file):
    def with_shift(x, **kw):
        return crystal([reflection()], keys=(f"det_shift x = {x} y = {x} mm",), **kw)

    cols = parse(write_file(chunk([with_shift(1), with_shift(2)])))[0]
    assert cols["det_shift_x"].tolist() == [2]
    cols = parse(write_file(chunk([with_shift(1), with_shift(2, end_reflections=False, end_crystal=False)])))[0]
    assert cols["det_shift_x"].tolist() == [1]


# ---------------------------------------------------------------- bytes and line ends

def test_crlf_same_as_lf(write_file):
    text = chunk([crystal([reflection(), reflection(h=5)])]) + chunk(keys=("num_peaks = x",))
    lf = parse(write_file(text))
    crlf = parse(write_file(text.replace("\n", "\r\n")))
    assert_same((*crlf[:3], {k: v[0] for k, v in crlf[3].items()}), (*lf[:3], {k: v[0] for k, v in lf[3].items()}))


def test_long_lines_nul_bytes_and_bad_utf8(write_file):
    long_name = "n" * 200_000
    text = (chunk(filename=long_name, keys=("x" * 300_000, "num_peaks = 3")) +
            chunk(filename="a\0b\xff.h5".encode("latin-1").decode("latin-1"), event="\u00e9v\u2028") +
            chunk([crystal([reflection(), "1 2 3 4 5 6 7 8 9 \udcff"])]))
    raw = text.encode("utf-8", "surrogateescape")
    raw = raw.replace("a\0bÿ.h5".encode(), b"a\0b\xff\xe2\x82.h5")
    path = write_file(raw)
    cols, files, events, report = parse(path, ["p0", "\ufffd"])
    assert files[0] == long_name and cols["n_peaks"][0] == 3
    assert files[1] == "a\0b\ufffd\ufffd.h5" and events[1] == "\u00e9v"
    assert cols["panel_id"].tolist() == [0, 1]


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=40), st.binary(max_size=20))
def test_names_decode_like_python(tmp_path_factory, name, event):
    path = tmp_path_factory.mktemp("names") / "s.stream"
    name = name.replace(b"\n", b"")
    event = event.replace(b"\n", b"")
    path.write_bytes(b"Image filename:" + name + b"\nEvent:" + event + b"\n")
    _, files, events, _ = bn.parse_chunks(path, np.array([[0, 1000, 0, 0]], np.int64), [])
    assert files == [name.rstrip(b"\r").decode("utf-8", "replace").strip()]
    assert events == [event.rstrip(b"\r").decode("utf-8", "replace").strip()]


# ---------------------------------------------------------------- batching and cuts

@pytest.mark.parametrize("seed", range(3))
def test_generated_files_independent_of_threads_and_cuts(write_file, seed):
    text = random_stream(seed, 150)
    path = write_file(text)
    rows = bn.index_chunks(path)
    expected = parse(path, ["p0", "p1"], rows=rows)
    assert set(expected[3]) >= {"reflection_short", "reflection_value", "reflection_hkl_range",
                                "crystal_truncated", "chunk_no_image", "key_value"}
    check_invariants(*expected[:3])
    for n_threads in (2, 3, 16):
        assert_same(parse(path, ["p0", "p1"], rows=rows, n_threads=n_threads), expected)
    # rows split into single chunks or joined into one range give the same result
    joined = np.array([[rows[0, 0], rows[-1, 1], 0, 0]], np.int64)
    assert_same(parse(path, ["p0", "p1"], rows=joined), expected)


@settings(max_examples=40, deadline=None)
@given(st.integers(0, 2 ** 32), st.lists(st.integers(0, 10 ** 6), max_size=6), st.integers(1, 5))
def test_arbitrary_cuts_same_at_equal_thread_counts(tmp_path_factory, seed, cuts, n_threads):
    path, rows = cut_file(tmp_path_factory.mktemp("cuts"), seed, cuts)
    result = parse(path, ["p0"], rows=rows, n_threads=n_threads)
    check_invariants(*result[:3])
    # the same cuts with other hints batch differently but parse the same ranges
    assert_same(parse(path, ["p0"], rows=np.column_stack([rows[:, :2], rows[:, 2:] * 0]), n_threads=n_threads),
                result)


def test_every_reason_counted_with_its_first_offset(write_file):
    """One file with each fault twice; the report holds every reason with the first occurrence."""
    faults = {
        "reflection_short": lambda: chunk([crystal([reflection(), "1 2 3"])]),
        "reflection_value": lambda: chunk([crystal(["1 2 3 x 5 6 7 8 9 p0"])]),
        "reflection_hkl_range": lambda: chunk([crystal(["1 2 40000 4 5 6 7 8 9 p0"])]),
        "crystal_cell": lambda: chunk([crystal([reflection()], cell="Cell parameters 1 2 3 nm")]),
        "crystal_vector": lambda: chunk([crystal([reflection()], vectors=("a = 1 2 3", "b = 1", "c = 1 2 3"))]),
        "crystal_truncated": lambda: chunk([crystal([reflection()], end_reflections=False, end_crystal=False)]),
        "image_truncated": lambda: f"{BEGIN}\nImage filename: cut.h5\n{END}\n",
        "chunk_no_image": lambda: f"{BEGIN}\n{END}\n",
        "key_value": lambda: chunk(keys=("num_peaks = many",)),
        "det_shift": lambda: chunk([crystal([reflection()], keys=("det_shift x = 1 y = two mm",))]),
    }
    marker = {"reflection_short": "1 2 3", "reflection_value": "1 2 3 x", "reflection_hkl_range": "1 2 40000",
              "crystal_cell": "Cell parameters 1 2 3 nm", "crystal_vector": "b = 1",
              "crystal_truncated": "--- Begin crystal", "image_truncated": "Image filename: cut.h5",
              "chunk_no_image": BEGIN, "key_value": "num_peaks = many", "det_shift": "det_shift x = 1 y = two"}
    order = list(faults) * 2
    random.Random(5).shuffle(order)
    parts, expected = [], {}
    for reason in order:
        prefix = "".join(parts)
        piece = faults[reason]()
        start = len(prefix.encode()) + offset_of(piece, marker[reason])
        count, first = expected.get(reason, (0, start))
        expected[reason] = (count + 1, min(first, start))
        parts.append(piece)
        parts.append(chunk())  # a clean chunk between faults
    path = write_file("".join(parts))
    for n_threads in (1, 2, 4):
        _, files, _, report = parse(path, n_threads=n_threads)
        assert list(report) == [r for r in faults if r in report]  # the fixed reason order
        assert report == expected
        assert len(files) == len(order) * 2 - 4  # the image_truncated and chunk_no_image chunks add no image
