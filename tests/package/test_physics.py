"""d-spacing, scattering vectors and s1 per reflection."""

import math

import numpy as np
import pytest
from conftest import corpus_params
from made_streams import assembled, corpus_stream, parsed
from streams import chunk, crystal, reflection

from brindle import physics

HC = 12398.4198

# (a*, b*, c*, hkl, q by hand)
Q_CASES = [
    pytest.param((0.1, 0, 0), (0, 0.1, 0), (0, 0, 0.1), (1, 0, 0), (0.1, 0, 0), id="cubic-100"),
    pytest.param((0.1, 0, 0), (0, 0.1, 0), (0, 0, 0.1), (1, 2, 3), (0.1, 0.2, 0.3), id="cubic-123"),
    pytest.param((0.1, 0.02, 0), (0, 0.05, 0.01), (0.003, 0, 0.2), (2, -1, 3), (0.209, -0.01, 0.59),
                 id="oblique"),
    pytest.param((0.02, 0, 0), (0, 0.025, 0), (0, 0, 0.01), (-300, 0, 1000), (-6, 0, 10),
                 id="large-indices"),
    pytest.param((0.1, 0, 0), (0, 0.1, 0), (0, 0, 0.1), (0, 0, 0), (0, 0, 0), id="origin"),
]


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(("astar", "bstar", "cstar", "hkl", "q"), Q_CASES)
def test_q_and_d_by_hand(astar, bstar, cstar, hkl, q):
    stream = assembled([hkl], [0], [astar], [bstar], [cstar], [0], [9000.0])
    np.testing.assert_allclose(physics.scattering_vectors(stream), [q], rtol=1e-6, atol=1e-9)
    length = math.sqrt(sum(x * x for x in q))
    expected_d = 1 / length if length else math.inf
    np.testing.assert_allclose(stream.d_spacing(), [expected_d], rtol=1e-6)


def test_each_reflection_uses_its_own_crystal_and_image():
    # image 0: crystal 0; image 1: crystals 1 and 2, each with a different basis and energy
    astar = [(0.1, 0, 0), (0.05, 0, 0), (0.02, 0, 0)]
    bstar = [(0, 0.1, 0), (0, 0.05, 0), (0, 0.02, 0)]
    cstar = [(0, 0, 0.1), (0, 0, 0.05), (0, 0, 0.02)]
    stream = assembled([(1, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], [0, 1, 1, 2],
                       astar, bstar, cstar, image_id=[0, 1, 1], beam_energy=[6000.0, 12000.0])
    np.testing.assert_allclose(stream.d_spacing(), [10, 20, 20, 50], rtol=1e-6)
    s0 = np.array([6000.0, 12000.0, 12000.0, 12000.0]) / HC
    q = np.array([(0.1, 0, 0), (0.05, 0, 0), (0, 0.05, 0), (0, 0, 0.02)])
    np.testing.assert_allclose(stream.s1(), q + np.c_[np.zeros((4, 2)), s0], rtol=1e-6)


def test_values_from_stream_text_are_in_angstrom(write_file):
    # 7.84 nm, 0.1275510 nm^-1 in the text; the columns hold 78.4 Å and 0.0127551 Å^-1
    refl = [reflection(1, 0, 0), reflection(0, 0, 1), reflection(1, 1, 0)]
    stream = parsed(write_file(chunk([crystal(refl)])), ["p0"])
    np.testing.assert_allclose(stream.d_spacing(), [78.4, 37.9, 78.4 / math.sqrt(2)], rtol=1e-5)
    wavelength = HC / 9500.5
    s1 = stream.s1()
    np.testing.assert_allclose(s1[:, 2] - stream.scattering_vectors()[:, 2], 1 / wavelength, rtol=1e-6)
    np.testing.assert_allclose(physics.wavelength(stream), [wavelength], rtol=1e-6)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("energy", [0.0, -5.0, math.nan, math.inf, -math.inf])
def test_image_without_usable_energy_gives_nan_rows(energy):
    basis = ([(0.1, 0, 0)] * 2, [(0, 0.1, 0)] * 2, [(0, 0, 0.1)] * 2)
    stream = assembled([(1, 0, 0), (0, 1, 0), (0, 0, 1)], [0, 1, 1], *basis,
                       image_id=[0, 1], beam_energy=[9000.0, energy])
    s1 = stream.s1()
    assert np.isfinite(s1[0]).all()
    assert np.isnan(s1[1:]).all()
    assert np.isnan(physics.wavelength(stream)[1])
    # q and d do not depend on the energy
    np.testing.assert_allclose(stream.d_spacing(), [10, 10, 10], rtol=1e-6)


@pytest.mark.filterwarnings("error")
def test_energy_missing_from_the_file_gives_nan(write_file):
    keys = ("average_camera_length = 0.150000 m", "num_peaks = 2")
    stream = parsed(write_file(chunk([crystal([reflection()])], keys=keys)), ["p0"])
    assert stream.columns["beam_energy"][0] == 0  # how the parser stores a missing energy
    assert np.isnan(stream.s1()).all()


@pytest.mark.filterwarnings("error")
def test_empty_stream_gives_empty_arrays():
    stream = assembled(np.zeros((0, 3)), [], [], [], [], [], [])
    assert stream.d_spacing().shape == (0,)
    assert stream.scattering_vectors().shape == (0, 3)
    assert stream.s1().shape == (0, 3)


@pytest.mark.parametrize("path", corpus_params())
def test_d_spacing_agrees_with_gemmi_on_the_corpus(path):
    gemmi = pytest.importorskip("gemmi")
    stream = corpus_stream(path)
    cols = stream.columns
    d = stream.d_spacing()
    assert d.shape == (stream.n_reflections,)
    cells = cols["cell"].astype(np.float64)
    cell_objects = [gemmi.UnitCell(*c) for c in cells.tolist()]
    expected = np.array([cell_objects[c].calculate_d(list(h))
                         for c, h in zip(cols["crystal_id"].tolist(), cols["hkl"].tolist())])
    # the file rounds the cell and the basis separately: they agree to parts per million, not exactly
    np.testing.assert_allclose(d, expected, rtol=1e-4)
