"""write_stream from Python: column lookup, checks and their messages, exact bytes, OS errors,
independence of threads and batches, and the work running without the lock."""

import filecmp
import os
import sys
import threading
from collections import OrderedDict

import numpy as np
import pytest

import brindle_native as bn

F32, I32, I16 = np.float32, np.int32, np.int16
NAN, INF = float("nan"), float("inf")

# The columns the writer reads, in the order in which they are looked up and checked.
WRITE_COLUMNS = ["hkl", "I", "sigma", "peak", "background", "fs", "ss", "panel_id", "cell", "astar", "bstar",
                 "cstar", "profile_rad", "resolution", "n_refl", "image_id", "beam_energy", "n_peaks",
                 "det_shift_x", "det_shift_y", "camera_length"]
OLD = b"old content that a failing call must leave alone\n"


class Sub(np.ndarray):
    """An ndarray subclass, which the writer accepts like an ndarray."""


def arrays_for(n_refl, image_id, n_img, extra_obs=0, n_panels=2, seed=0):
    """Columns as parse_chunks returns them: crystal c owns the next n_refl[c] observations;
    extra_obs trailing observations belong to no crystal."""
    rng = np.random.default_rng(seed)
    n_refl = np.asarray(n_refl, I32)
    n_cryst, n_obs = len(n_refl), int(n_refl.sum()) + extra_obs

    def real(n, scale, offset=0.0):
        return (rng.standard_normal(n) * scale + offset).astype(F32)

    return {
        "hkl": rng.integers(-60, 61, (n_obs, 3)).astype(I16),
        "I": real(n_obs, 1000), "sigma": np.abs(real(n_obs, 30)), "peak": real(n_obs, 500),
        "background": real(n_obs, 10), "fs": real(n_obs, 400, 700), "ss": real(n_obs, 200, 300),
        "panel_id": rng.integers(-n_panels, n_panels, n_obs).astype(I16),
        "crystal_id": np.concatenate([np.repeat(np.arange(n_cryst, dtype=I32), n_refl),
                                      np.full(extra_obs, -1, I32)]),
        "cell": np.column_stack([real(n_cryst, 10, 60), real(n_cryst, 10, 60), real(n_cryst, 5, 40),
                                 real(n_cryst, 1, 90), real(n_cryst, 1, 90), real(n_cryst, 1, 120)]),
        "astar": real(3 * n_cryst, 0.01).reshape(n_cryst, 3),
        "bstar": real(3 * n_cryst, 0.01).reshape(n_cryst, 3),
        "cstar": real(3 * n_cryst, 0.01).reshape(n_cryst, 3),
        "profile_rad": np.abs(real(n_cryst, 0.001)), "resolution": np.abs(real(n_cryst, 1, 3)),
        "n_refl": n_refl, "image_id": np.asarray(image_id, I32), "crystal_in_image": np.zeros(n_cryst, I32),
        "beam_energy": real(n_img, 50, 9500), "det_shift_x": real(n_img, 0.05), "det_shift_y": real(n_img, 0.05),
        "camera_length": real(n_img, 0.01, 0.15), "n_peaks": rng.integers(0, 300, n_img).astype(I32),
    }


def small_arrays():
    """n_obs 4, n_cryst 2, n_img 3: crystal 0 on image 0, crystal 1 on image 2."""
    return arrays_for([2, 2], [0, 2], 3)


def write(path, arrays, **kw):
    args = dict(filenames=["a.h5"], events=["//1"], panel_names=["p0", "p1"], lattice_type=None,
                centering=None, unique_axis=None, header="CrystFEL stream format 2.3\n")
    args.update(kw)
    bn.write_stream(str(path), arrays, **args)


def written(tmp_path, arrays, name="out.stream", **kw):
    path = tmp_path / name
    write(path, arrays, **kw)
    return path.read_bytes()


@pytest.fixture
def existing(tmp_path):
    """A file that a failing call must leave as it is."""
    path = tmp_path / "existing.stream"
    path.write_bytes(OLD)
    return path


def raises_untouched(existing, exc, arrays, **kw):
    with pytest.raises(exc) as info:
        write(existing, arrays, **kw)
    assert existing.read_bytes() == OLD
    return info.value


# ---- column lookup -----------------------------------------------------------------------------

@pytest.mark.parametrize("name", WRITE_COLUMNS)
def test_missing_column_raises_key_error_with_its_name(existing, name):
    arrays = small_arrays()
    del arrays[name]
    error = raises_untouched(existing, KeyError, arrays)
    assert error.args == (name,)
    assert not hasattr(error, "__notes__")


def unaligned(values):
    """A C-ordered but misaligned copy of values."""
    raw = np.zeros(values.nbytes + 1, np.uint8)
    out = np.ndarray(values.shape, values.dtype, buffer=raw, offset=1)
    out[...] = values
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("name, replace, message", [
    ("I", lambda a: a.astype(np.float64), "I: 'ndarray' object is not an instance of 'ndarray'"),
    ("n_refl", lambda a: a.astype(np.int64), "n_refl: 'ndarray' object is not an instance of 'ndarray'"),
    ("sigma", lambda a: a.astype(">f4"), "sigma: 'ndarray' object is not an instance of 'ndarray'"),
    ("n_peaks", lambda a: a.astype(">i4"), "n_peaks: 'ndarray' object is not an instance of 'ndarray'"),
    ("hkl", lambda a: a.astype(I32), "hkl: 'ndarray' object is not an instance of 'ndarray'"),
    ("panel_id", lambda a: a.astype(np.uint16), "panel_id: 'ndarray' object is not an instance of 'ndarray'"),
    ("image_id", lambda a: a.astype(F32), "image_id: 'ndarray' object is not an instance of 'ndarray'"),
    ("camera_length", lambda a: a.astype(np.float16),
     "camera_length: 'ndarray' object is not an instance of 'ndarray'"),
    ("cell", lambda a: a.astype(np.float64).view(Sub), "cell: 'Sub' object is not an instance of 'ndarray'"),
    ("hkl", lambda a: a.tolist(), "hkl: 'list' object is not an instance of 'ndarray'"),
    ("beam_energy", lambda a: None, "beam_energy: 'None' is not an instance of 'ndarray'"),
    ("fs", lambda a: a[0], "fs: 'float32' object is not an instance of 'ndarray'"),
    ("det_shift_y", lambda a: memoryview(a), "det_shift_y: 'memoryview' object is not an instance of 'ndarray'"),
])
def test_column_of_wrong_type(existing, name, replace, message):
    arrays = small_arrays()
    arrays[name] = replace(arrays[name])
    error = raises_untouched(existing, TypeError, arrays)
    assert error.args == (message,)
    assert not hasattr(error, "__notes__")


@pytest.mark.parametrize("name, replace", [
    ("hkl", np.asfortranarray),
    ("hkl", lambda a: a.T.copy().T),
    ("I", lambda a: np.repeat(a, 2)[::2]),
    ("sigma", lambda a: a[::-1]),
    ("cell", unaligned),
    ("astar", lambda a: np.hstack([a, a])[:, :3]),
    ("n_peaks", lambda a: np.repeat(a, 3)[::3]),
    ("camera_length", lambda a: np.repeat(a, 2)[::2]),  # layout is checked although length is not
])
def test_column_not_c_contiguous(existing, name, replace):
    arrays = small_arrays()
    arrays[name] = replace(arrays[name])
    assert arrays[name].size > 1
    error = raises_untouched(existing, ValueError, arrays)
    assert error.args == (f"{name} must be C-contiguous",)
    assert not hasattr(error, "__notes__")


def change(**columns):
    """A transformation of a small_arrays() dict: None deletes a column, a callable replaces it."""
    def apply(arrays):
        for name, how in columns.items():
            if how is None:
                del arrays[name]
            else:
                arrays[name] = how(arrays[name])
        return arrays
    return apply


STRIDED = lambda a: np.repeat(a, 2, axis=0)[::2]  # noqa: E731


@pytest.mark.parametrize("transform, exc, text", [
    # every presence and type failure comes before any layout failure
    (change(cell=None, I=STRIDED), KeyError, "cell"),
    (change(hkl=STRIDED, n_refl=lambda a: a.astype(np.int64)), TypeError,
     "n_refl: 'ndarray' object is not an instance of 'ndarray'"),
    (change(I=STRIDED, camera_length=None), KeyError, "camera_length"),
    # within a pass, the first column in the writer's order is reported
    (change(camera_length=None, hkl=lambda a: a.astype(np.float32)), TypeError,
     "hkl: 'ndarray' object is not an instance of 'ndarray'"),
    (change(sigma=lambda a: a.astype(np.float64), peak=None), TypeError,
     "sigma: 'ndarray' object is not an instance of 'ndarray'"),
    (change(image_id=None, n_refl=None), KeyError, "n_refl"),
    (change(det_shift_y=STRIDED, ss=STRIDED), ValueError, "ss must be C-contiguous"),
    # a layout failure comes before the length checks of the work
    (change(sigma=lambda a: a[:3], cell=STRIDED), ValueError, "cell must be C-contiguous"),
])
def test_first_failure_in_lookup_order(existing, transform, exc, text):
    error = raises_untouched(existing, exc, transform(small_arrays()))
    assert error.args == (text,)


@pytest.mark.parametrize("kw, exc, param", [
    (dict(images_per_batch=-1), OverflowError, "images_per_batch"),
    (dict(panel_names=["p0", 1]), TypeError, "panel_names"),
    (dict(header=None), TypeError, "header"),
])
def test_argument_conversions_come_before_the_columns(existing, kw, exc, param):
    error = raises_untouched(existing, exc, {}, **kw)
    assert error.__notes__ == [f"while processing '{param}'"]


class EvilKey:
    """A key whose hash meets the one of "hkl" and whose comparison fails once armed."""

    armed = False

    def __hash__(self):
        return hash("hkl")

    def __eq__(self, other):
        if self.armed:
            raise RuntimeError("comparison refused")
        return NotImplemented


def test_error_of_the_dict_lookup_passes_unchanged(existing):
    key = EvilKey()
    arrays = {key: 0, **small_arrays()}
    key.armed = True
    error = raises_untouched(existing, RuntimeError, arrays)
    assert error.args == ("comparison refused",)


def offset_view(values):
    """A C-contiguous view that starts one row into a larger array."""
    return np.concatenate([values[:1], values])[1:]


class Columns(dict):
    pass


@pytest.mark.parametrize("transform", [
    change(hkl=lambda a: a.ravel().copy()),  # a 1-D hkl of 3n int16 values
    change(hkl=lambda a: a.reshape(-1, 1, 3)),
    change(cell=lambda a: a.ravel(), astar=lambda a: a.ravel(), bstar=lambda a: a.reshape(3, 2)),
    change(I=lambda a: a.reshape(2, 2), beam_energy=lambda a: a.reshape(1, 3, 1)),
    change(hkl=offset_view, I=offset_view, n_refl=offset_view, camera_length=offset_view),
    change(crystal_id=None, crystal_in_image=None),
    change(crystal_id=lambda a: "not read", crystal_in_image=lambda a: None),
    change(**{name: lambda a: a.view(Sub) for name in WRITE_COLUMNS}),
    lambda arrays: {**arrays, "extra": object(), 7: None},
    lambda arrays: Columns(arrays),
    lambda arrays: OrderedDict(reversed(arrays.items())),
], ids=["hkl-flat", "hkl-3d", "crystal-flat", "reshaped", "offset-views", "ids-absent", "ids-junk",
        "subclass", "extra-keys", "dict-subclass", "key-order"])
def test_accepted_forms_give_the_same_bytes(tmp_path, transform):
    expected = written(tmp_path, small_arrays(), "expected.stream")
    assert written(tmp_path, transform(small_arrays())) == expected


def test_read_only_arrays_are_accepted(tmp_path):
    arrays = small_arrays()
    expected = written(tmp_path, arrays, "expected.stream")
    for values in arrays.values():
        values.flags.writeable = False
    assert written(tmp_path, arrays) == expected


def test_empty_columns_accept_any_layout(tmp_path):
    plain = arrays_for([0, 0], [0, 1], 2)  # two crystals without observations
    expected = written(tmp_path, plain, "expected.stream")
    odd = dict(plain)
    odd["hkl"] = np.zeros((4, 6), I16)[:0, ::2]  # (0, 3) with the strides of a column slice
    odd["I"] = np.ndarray((0,), F32, buffer=bytearray(8), offset=1)  # a misaligned data pointer
    odd["sigma"] = np.zeros(5, F32)[::-1][:0]
    odd["fs"] = np.zeros((0, 3), F32, order="F")
    odd["panel_id"] = np.zeros((3, 0), I16).T
    assert odd["hkl"].strides != (6, 2)
    assert written(tmp_path, odd) == expected


def test_zero_dimensional_column(tmp_path):
    arrays = arrays_for([1], [0], 1)
    expected = written(tmp_path, arrays, "expected.stream")
    arrays["camera_length"] = arrays["camera_length"].reshape(())
    assert written(tmp_path, arrays) == expected


# ---- checks of the work ------------------------------------------------------------------------

@pytest.mark.parametrize("name, shape, message", [
    ("hkl", (3, 3), "hkl: length 9, expected 12"),
    ("sigma", (3,), "sigma: length 3, expected 4"),
    ("peak", (5,), "peak: length 5, expected 4"),
    ("background", (0,), "background: length 0, expected 4"),
    ("fs", (2, 3), "fs: length 6, expected 4"),
    ("ss", (3,), "ss: length 3, expected 4"),
    ("panel_id", (1,), "panel_id: length 1, expected 4"),
    ("cell", (1, 6), "cell: length 6, expected 12"),
    ("astar", (3, 3), "astar: length 9, expected 6"),
    ("bstar", (1, 3), "bstar: length 3, expected 6"),
    ("cstar", (7,), "cstar: length 7, expected 6"),
    ("profile_rad", (1,), "profile_rad: length 1, expected 2"),
    ("resolution", (3,), "resolution: length 3, expected 2"),
    ("image_id", (0,), "image_id: length 0, expected 2"),
    ("n_peaks", (2,), "n_peaks: length 2, expected 3"),
    ("det_shift_x", (4,), "det_shift_x: length 4, expected 3"),
    ("det_shift_y", (0,), "det_shift_y: length 0, expected 3"),
    # the counts come from I, n_refl and beam_energy
    ("I", (5,), "hkl: length 12, expected 15"),
    ("n_refl", (3,), "cell: length 12, expected 18"),
    ("beam_energy", (2,), "n_peaks: length 3, expected 2"),
])
def test_length_mismatch(existing, name, shape, message):
    arrays = small_arrays()
    arrays[name] = np.zeros(shape, arrays[name].dtype)
    error = raises_untouched(existing, ValueError, arrays)
    assert error.args == (message,)


def test_first_length_mismatch_wins(existing):
    arrays = small_arrays()
    arrays["det_shift_x"] = arrays["det_shift_x"][:1]
    arrays["cell"] = arrays["cell"][:1]
    arrays["sigma"] = arrays["sigma"][:1]
    assert raises_untouched(existing, ValueError, arrays).args == ("sigma: length 1, expected 4",)


@pytest.mark.parametrize("camera_length, printed", [
    ([], ["0.000000"] * 3),
    ([0.5], ["0.500000", "0.000000", "0.000000"]),
    ([0.5, 0.25, 0.125, 9, 9, 9, 9], ["0.500000", "0.250000", "0.125000"]),
])
def test_camera_length_is_not_length_checked(tmp_path, camera_length, printed):
    arrays = small_arrays()
    arrays["camera_length"] = np.array(camera_length, F32)
    lines = written(tmp_path, arrays).decode().splitlines()
    assert [line for line in lines if line.startswith("average_camera_length")] == [
        f"average_camera_length = {value} m" for value in printed]


@pytest.mark.parametrize("n_refl, message", [
    ([2, -1], "n_refl[1] = -1 overruns the 12 observations"),
    ([10, 3], "n_refl[1] = 3 overruns the 12 observations"),
    ([13, 0], "n_refl[0] = 13 overruns the 12 observations"),
    ([-2147483648, 0], "n_refl[0] = -2147483648 overruns the 12 observations"),
])
def test_n_refl_overrun(existing, n_refl, message):
    arrays = arrays_for([6, 6], [0, 0], 1)
    arrays["n_refl"] = np.array(n_refl, I32)
    assert raises_untouched(existing, ValueError, arrays).args == (message,)


@pytest.mark.parametrize("panel_names, bad, message", [
    (["a", "b", "c", "d"], 7, "panel_id 7 has no name (4 panel names)"),
    (["a", "b", "c", "d"], -5, "panel_id -5 has no name (4 panel names)"),
    (["a", "b", "c"], -4, "panel_id -4 has no name (3 panel names)"),
    (["a", "b", "c"], 3, "panel_id 3 has no name (3 panel names)"),
    ([], 0, "panel_id 0 has no name (0 panel names)"),
    (["a"], 32767, "panel_id 32767 has no name (1 panel names)"),
    (["a"], -32768, "panel_id -32768 has no name (1 panel names)"),
])
@pytest.mark.parametrize("row", [1, 4])  # row 4 belongs to no crystal and is checked all the same
def test_panel_id_without_name(existing, panel_names, bad, message, row):
    arrays = arrays_for([2, 2], [0, 0], 1, extra_obs=1)
    arrays["panel_id"] = np.zeros(5, I16) if panel_names else np.full(5, bad, I16)
    arrays["panel_id"][row] = bad
    assert raises_untouched(existing, ValueError, arrays, panel_names=panel_names).args == (message,)


def test_checks_in_order(existing):
    arrays = arrays_for([2, 2], [0, 0], 1)
    arrays["panel_id"][0] = 9
    kw = dict(filenames=["x\ny"])
    assert raises_untouched(existing, ValueError, arrays, **kw).args == (
        "panel_id 9 has no name (2 panel names)",)
    arrays["n_refl"][1] = 3
    assert raises_untouched(existing, ValueError, arrays, **kw).args == (
        "n_refl[1] = 3 overruns the 4 observations",)
    arrays["det_shift_y"] = np.zeros(2, F32)
    assert raises_untouched(existing, ValueError, arrays, **kw).args == ("det_shift_y: length 2, expected 1",)


@pytest.mark.parametrize("kw, message", [
    (dict(filenames=["a.h5", "b\n.h5"]), "filenames[1] holds a line feed at position 1"),
    (dict(filenames=["\u00dcn\u00efcode\n"]), "filenames[0] holds a line feed at position 7"),
    (dict(events=["\n"]), "events[0] holds a line feed at position 0"),
    (dict(panel_names=["p0", "\u00e9\nx"]), "panel_names[1] holds a line feed at position 1"),
    (dict(lattice_type="tetra\ngonal"), "lattice_type holds a line feed at position 5"),
    (dict(centering="\n"), "centering holds a line feed at position 0"),
    (dict(unique_axis="c\n"), "unique_axis holds a line feed at position 1"),
])
def test_line_feed_in_a_text_is_refused(existing, kw, message):
    error = raises_untouched(existing, ValueError, small_arrays(), **kw)
    assert error.args == (message,)


def test_carriage_returns_and_header_line_feeds_pass(tmp_path):
    text = written(tmp_path, arrays_for([1], [0], 1), filenames=["a\rb"], header="line 1\nline 2\r\n")
    assert text.startswith(b"line 1\nline 2\r\n----- Begin chunk -----\nImage filename: a\rb\n")


# ---- output ------------------------------------------------------------------------------------

def exact_case():
    """Two images, the first with two crystals; special values in every kind of field."""
    arrays = {
        "hkl": np.array([[1, 2, 3], [-1, 0, -12], [100, -1000, 32767]], I16),
        "I": np.array([100.5, NAN, -0.0], F32),
        "sigma": np.array([0.125, INF, 0.0], F32),
        "peak": np.array([0.375, -INF, 1.0], F32),
        "background": np.array([-0.001, 1e8, 2.0], F32),
        "fs": np.array([12.25, 1e6, 3.0], F32),
        "ss": np.array([-0.0, 0.05, 4.0], F32),
        "panel_id": np.array([0, -1, 1], I16),
        "cell": np.array([[78.9, 78.9, 38.0, 90, 90, 120], [NAN, -0.0, INF, -90, 90.125, 1e9]], F32),
        "astar": np.array([[0.015625, -0.03125, 0.0], [NAN, -0.0, -INF]], F32),
        "bstar": np.array([[0.0, 0.0625, 0.0], [0.5, 1e-9, -1e-9]], F32),
        "cstar": np.array([[0.0, 0.0, 0.125], [2.0, -2.0, 0.0001]], F32),
        "profile_rad": np.array([0.00048828125, NAN], F32),
        "resolution": np.array([2.0, NAN], F32),
        "n_refl": np.array([2, 1], I32),
        "image_id": np.array([0, 0], I32),
        "beam_energy": np.array([9500.5, NAN], F32),
        "n_peaks": np.array([12, 0], I32),
        "det_shift_x": np.array([0.0125, 2.0], F32),
        "det_shift_y": np.array([-0.0, -1.5], F32),
        "camera_length": np.array([0.25], F32),  # the second image has none
    }
    texts = dict(filenames=["run1/img 0.h5"], events=["//7"], panel_names=["p0", "q1"],
                 lattice_type="tetragonal", centering=None, unique_axis="c",
                 header="CrystFEL stream format 2.3\nGenerated by a test\n")
    return arrays, texts


EXACT_TEXT = """\
CrystFEL stream format 2.3
Generated by a test
----- Begin chunk -----
Image filename: run1/img 0.h5
Event: //7
Image serial number: 0
hit = 1
indexed_by = xgandalf
n_indexing_tries = 1
photon_energy_eV = 9500.500000
beam_divergence = 0.00e+00 rad
beam_bandwidth = 1.00e-08 (fraction)
average_camera_length = 0.250000 m
num_peaks = 12
Peaks from peak search
  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel
End of peak list
--- Begin crystal
Cell parameters 7.89000 7.89000 3.80000 nm, 90.00000 90.00000 120.00000 deg
astar = +0.1562500 -0.3125000 +0.0000000 nm^-1
bstar = +0.0000000 +0.6250000 +0.0000000 nm^-1
cstar = +0.0000000 +0.0000000 +1.2500000 nm^-1
lattice_type = tetragonal
unique_axis = c
profile_radius = 0.00488 nm^-1
predict_refine/initial_residual = 0.000000 (0.000000 0.000000 0.000000)
predict_refine/final_residual = 0.000000 (0.000000 0.000000 0.000000)
predict_refine/total_shifts = 0.000000e+00 0.000000e+00 0.000000e+00
predict_refine/det_shift x = 0.013 y = -0.000 mm
diffraction_resolution_limit = 5.00 nm^-1 or 2.00 A
num_reflections = 2
num_saturated_reflections = 0
num_implausible_reflections = 0
Reflections measured after indexing
   h    k    l          I   sigma(I)       peak background  fs/px  ss/px panel
   1    2    3     100.50       0.12       0.38      -0.00   12.2   -0.0 p0
  -1    0  -12        nan        inf       -inf 100000000.00 1000000.0    0.1 q1
End of reflections
--- End crystal
--- Begin crystal
Cell parameters nan -0.00000 inf nm, -90.00000 90.12500 1000000000.00000 deg
astar = +nan -0.0000000 -inf nm^-1
bstar = +5.0000000 +0.0000000 -0.0000000 nm^-1
cstar = +20.0000000 -20.0000000 +0.0010000 nm^-1
lattice_type = tetragonal
unique_axis = c
profile_radius = nan nm^-1
predict_refine/initial_residual = 0.000000 (0.000000 0.000000 0.000000)
predict_refine/final_residual = 0.000000 (0.000000 0.000000 0.000000)
predict_refine/total_shifts = 0.000000e+00 0.000000e+00 0.000000e+00
predict_refine/det_shift x = 0.013 y = -0.000 mm
diffraction_resolution_limit = 0.00 nm^-1 or nan A
num_reflections = 1
num_saturated_reflections = 0
num_implausible_reflections = 0
Reflections measured after indexing
   h    k    l          I   sigma(I)       peak background  fs/px  ss/px panel
 100 -1000 32767      -0.00       0.00       1.00       2.00    3.0    4.0 q1
End of reflections
--- End crystal
----- End chunk -----
----- Begin chunk -----
Image filename: image_1
Event: //1
Image serial number: 1
hit = 1
indexed_by = none
n_indexing_tries = 1
photon_energy_eV = nan
beam_divergence = 0.00e+00 rad
beam_bandwidth = 1.00e-08 (fraction)
average_camera_length = 0.000000 m
num_peaks = 0
Peaks from peak search
  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel
End of peak list
----- End chunk -----
"""


@pytest.mark.parametrize("n_threads, images_per_batch", [(1, 1024), (0, 0), (2, 1), (4, 1024)])
def test_exact_bytes_of_a_small_file(tmp_path, n_threads, images_per_batch):
    arrays, texts = exact_case()
    path = tmp_path / "exact.stream"
    bn.write_stream(path, arrays, **texts, n_threads=n_threads, images_per_batch=images_per_batch)
    assert path.read_bytes() == EXACT_TEXT.encode()


def test_existing_file_is_truncated(tmp_path, existing):
    arrays, texts = exact_case()
    existing.write_bytes(b"x" * 100_000)
    bn.write_stream(existing, arrays, **texts)
    assert existing.read_bytes() == EXACT_TEXT.encode()


@pytest.mark.parametrize("header", ["", "CrystFEL stream format 2.3\n", "caf\u00e9 without line feed"])
def test_no_images_gives_the_header_alone(tmp_path, existing, header):
    write(existing, arrays_for([], [], 0), header=header)
    assert existing.read_bytes() == header.encode()


def varied_arrays():
    """37 images with 0 to 3 crystals each, some crystals on no image, observations beyond the last
    crystal, and name lists and camera lengths shorter than the image count."""
    rng = np.random.default_rng(5)
    n_img = 37
    image_id = np.sort(rng.integers(-1, n_img + 1, 60))
    n_refl = rng.integers(0, 25, len(image_id))
    arrays = arrays_for(n_refl, image_id, n_img, extra_obs=3, seed=6)
    arrays["camera_length"] = arrays["camera_length"][:30]
    return arrays


@pytest.mark.parametrize("n_threads", [0, 1, 2, 4])
@pytest.mark.parametrize("images_per_batch", [0, 1, 3, 1024])
def test_same_bytes_for_every_thread_count_and_batch_size(tmp_path, n_threads, images_per_batch):
    kw = dict(filenames=[f"img{i}.h5" for i in range(20)], events=[], lattice_type="monoclinic",
              centering="C", unique_axis="b")
    expected = written(tmp_path, varied_arrays(), "expected.stream", **kw)
    assert expected.count(b"----- Begin chunk -----") == 37
    got = written(tmp_path, varied_arrays(), n_threads=n_threads, images_per_batch=images_per_batch, **kw)
    assert got == expected


@pytest.mark.parametrize("n_threads", [1, 2])
def test_full_device_raises_os_error(n_threads):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(OSError) as info:
        write("/dev/full", small_arrays(), n_threads=n_threads)
    assert type(info.value) is OSError
    assert info.value.args == ("No space left on device (os error 28)",)
    assert info.value.errno is None and info.value.strerror is None and info.value.filename is None


@pytest.mark.parametrize("make_path, exc, message", [
    (lambda d: d, IsADirectoryError, "Is a directory (os error 21)"),
    (lambda d: d / "missing" / "x.stream", FileNotFoundError, "No such file or directory (os error 2)"),
])
def test_path_that_cannot_be_created(tmp_path, make_path, exc, message):
    with pytest.raises(exc) as info:
        write(make_path(tmp_path), small_arrays())
    assert info.value.args == (message,)
    assert info.value.errno is None


# ---- the lock and the caller's objects ---------------------------------------------------------

def big_arrays():
    """About 32 MB of stream text: long enough to watch the file grow."""
    return arrays_for(np.full(2000, 200), np.arange(2000), 2000, seed=3)


def watch_partial_sizes(path, final_size, stop, seen, on_first=None):
    """Records every size of `path` strictly between empty and final_size until stop is set."""
    while not stop.is_set():
        try:
            size = os.stat(path).st_size
        except FileNotFoundError:
            continue
        if 0 < size < final_size:
            if on_first is not None and not seen:
                on_first()
            seen.add(size)


@pytest.mark.parametrize("n_threads", [0, 2])
def test_lock_is_released_during_the_work(tmp_path, n_threads):
    arrays = big_arrays()
    reference, target = tmp_path / "reference.stream", tmp_path / "target.stream"
    write(reference, arrays)
    final_size = reference.stat().st_size
    stop, seen = threading.Event(), set()
    watcher = threading.Thread(target=watch_partial_sizes, args=(target, final_size, stop, seen))
    watcher.start()
    try:
        write(target, arrays, n_threads=n_threads)
    finally:
        stop.set()
        watcher.join()
    # A Python thread saw the file grow while the call had not returned yet; with the lock held
    # throughout it could have looked at most once, from a system call begun before the call.
    assert len(seen) >= 2
    assert filecmp.cmp(reference, target, shallow=False)
    reference.unlink()
    target.unlink()


@pytest.mark.parametrize("n_threads", [1, 2])
def test_work_does_not_depend_on_the_callers_objects(tmp_path, n_threads):
    """While the work runs, the caller empties the dict and the lists and fills fresh memory: the
    file comes out as if nothing had happened, since the work reads only its own copies of the
    texts and the arrays it keeps alive."""
    reference, target = tmp_path / "reference.stream", tmp_path / "target.stream"
    arrays = big_arrays()
    filenames, panel_names = [f"img{i}.h5" for i in range(2000)], ["p0", "p1"]
    write(reference, arrays, filenames=list(filenames), panel_names=list(panel_names))
    final_size = reference.stat().st_size
    sizes = [arrays[name].nbytes for name in WRITE_COLUMNS]
    junk, done_during_work = [], []

    def mutate():
        arrays.clear()
        filenames[:] = ["changed\n"] * 5
        panel_names.clear()
        junk.extend(np.full(size, 0x7F, np.uint8) for size in sizes)
        done_during_work.append(0 < os.stat(target).st_size < final_size)

    stop, seen = threading.Event(), set()
    watcher = threading.Thread(target=watch_partial_sizes, args=(target, final_size, stop, seen, mutate))
    watcher.start()
    try:
        write(target, arrays, filenames=filenames, panel_names=panel_names, n_threads=n_threads)
    finally:
        stop.set()
        watcher.join()
    assert done_during_work == [True]
    assert not arrays and panel_names == []
    assert filecmp.cmp(reference, target, shallow=False)
    reference.unlink()
    target.unlink()


def test_calls_keep_no_references(tmp_path):
    arrays = small_arrays()
    without_cell = {name: values for name, values in arrays.items() if name != "cell"}
    short_sigma = {**arrays, "sigma": np.zeros(1, F32)}
    bad_layout = {**arrays, "camera_length": np.zeros(6, F32)[::2]}
    before = [sys.getrefcount(values) for values in arrays.values()]
    write(tmp_path / "ok.stream", arrays, n_threads=2)
    for failing, exc in ((without_cell, KeyError), (short_sigma, ValueError), (bad_layout, ValueError)):
        with pytest.raises(exc):
            write(tmp_path / "failing.stream", failing)
    assert [sys.getrefcount(values) for values in arrays.values()] == before


def test_concurrent_calls_share_nothing(tmp_path):
    cases = [(arrays_for([3, 0, 5], [0, 1, 1], 2, seed=s), f"h{s}\n") for s in range(4)]
    expected = [written(tmp_path, arrays, f"e{s}.stream", header=header)
                for s, (arrays, header) in enumerate(cases)]
    errors = []

    def run(s):
        try:
            for _ in range(20):
                arrays, header = cases[s]
                write(tmp_path / f"c{s}.stream", arrays, header=header, n_threads=2)
                assert (tmp_path / f"c{s}.stream").read_bytes() == expected[s]
        except BaseException as error:  # noqa: BLE001 - reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
