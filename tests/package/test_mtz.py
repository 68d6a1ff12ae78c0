"""Unmerged MTZ output, read back with gemmi."""

import sys
import warnings

import numpy as np
import pytest
from conftest import corpus_params
from made_streams import assembled, corpus_stream

gemmi = pytest.importorskip("gemmi")

HC = 12398.4198
BASIS = ([(0.02, 0, 0)] * 3, [(0, 0.02, 0)] * 3, [(0, 0, 0.03)] * 3)


def piece(first_crystal=0, first_image=0, energies=(9000.0, 9100.0, 9200.0), cell=None, hkl=None):
    """Three images: the first without crystals, the second with one, the third with two; indices
    all over reciprocal space, so that most of them are not in the asymmetric unit."""
    if hkl is None:
        hkl = np.random.default_rng(8).integers(-25, 26, size=(60, 3))
    lengths = np.array([50.0, 51.0, 33.0]) if cell is None else np.array(cell[:3])
    angles = (90.0, 90.0, 90.0) if cell is None else tuple(cell[3:])
    return assembled(hkl, crystal_id=np.repeat([0, 1, 2], [25, 20, 15]), astar=BASIS[0],
                     bstar=BASIS[1], cstar=BASIS[2], image_id=[1, 2, 2], beam_energy=energies,
                     cell=[(*(lengths * (1 + c / 100)), *angles) for c in range(3)],
                     first_crystal=first_crystal, first_image=first_image)


def read_back(path):
    mtz = gemmi.read_mtz_file(str(path))
    return mtz, {label: mtz.column_with_label(label).array for label in mtz.column_labels()}


def write(stream, path, spacegroup, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stream.to_mtz(path, spacegroup, **kwargs)


TETRAGONAL = (78.0, 78.0, 37.0, 90.0, 90.0, 90.0)
HEXAGONAL = (60.0, 60.0, 90.0, 90.0, 90.0, 120.0)


# gemmi reads the setting of a rhombohedral group from the cell, so each group gets a cell of its
# own crystal system
@pytest.mark.parametrize(("spacegroup", "cell"), [
    ("P 43 21 2", TETRAGONAL), ("C 1 2 1", (70.0, 50.0, 40.0, 90.0, 105.0, 90.0)),
    ("P 1", (30.0, 40.0, 50.0, 80.0, 85.0, 95.0)), ("P 61 2 2", HEXAGONAL),
    ("I 21 3", (90.0, 90.0, 90.0, 90.0, 90.0, 90.0)), ("R 3 :H", HEXAGONAL),
    ("R 3 2 :R", (50.0, 50.0, 50.0, 80.0, 80.0, 80.0)),
    (19, (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)), ("P 21 21 21", (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)),
])
def test_read_back_unmerged_with_original_indices(tmp_path, spacegroup, cell):
    stream = piece(cell=cell)
    cols = stream.columns
    path = tmp_path / "out.mtz"
    write(stream, path, spacegroup)
    mtz, data = read_back(path)
    assert mtz.column_labels() == ["H", "K", "L", "M/ISYM", "BATCH", "I", "SIGI", "XDET", "YDET"]
    assert [c.type for c in mtz.columns] == ["H", "H", "H", "Y", "B", "J", "Q", "R", "R"]
    assert mtz.nreflections == stream.n_reflections
    group = mtz.spacegroup
    wanted = (gemmi.SpaceGroup(spacegroup) if isinstance(spacegroup, str)
              else gemmi.find_spacegroup_by_number(spacegroup))
    assert group.xhm() == wanted.xhm()
    # as stored: indices in the asymmetric unit, with the operator in M/ISYM
    asu = gemmi.ReciprocalAsu(group)
    stored = np.c_[data["H"], data["K"], data["L"]].astype(int)
    assert all(asu.is_in(h) for h in stored.tolist())
    assert (data["M/ISYM"] >= 1).all()
    if group.number != 1:
        assert len(np.unique(data["M/ISYM"])) > 2
    assert mtz.switch_to_original_hkl()
    np.testing.assert_array_equal(stored_hkl(mtz), cols["hkl"])
    for label, name in [("I", "I"), ("SIGI", "sigma"), ("XDET", "fs"), ("YDET", "ss")]:
        np.testing.assert_array_equal(data[label], cols[name])


def stored_hkl(mtz):
    return np.array(mtz)[:, :3].astype(np.int16)


def test_gemmi_reads_it_as_unmerged_and_merges_it(tmp_path):
    # crystals 1 and 2 saw the reflections of crystal 0 under two operations of the point group
    # 422 (a four-fold and a two-fold), each with Friedel's law on every second index
    base = np.random.default_rng(3).permutation(np.array(
        [(h, k, l) for h in range(1, 7) for k in range(h + 1, 8) for l in range(1, 4)]))[:25]
    h, k, l = base.T
    four, two = np.c_[-k, h, l], np.c_[k, h, -l]
    four[::2], two[1::2] = -four[::2], -two[1::2]
    path = tmp_path / "out.mtz"
    write(piece(cell=TETRAGONAL, hkl=np.r_[base, four[:20], two[:15]]), path, "P 43 21 2")
    mtz = gemmi.read_mtz_file(str(path))
    assert len(mtz.batches) > 0
    intensities = gemmi.Intensities()
    intensities.import_mtz(mtz)
    assert intensities.type == gemmi.DataType.Unmerged
    intensities.merge_in_place(gemmi.DataType.Mean)
    assert len(intensities.miller_array) == 25
    assert sorted(intensities.nobs_array.tolist()) == [1] * 5 + [2] * 5 + [3] * 15


@pytest.mark.parametrize(("batch", "first_crystal", "first_image"),
                         [("image", 0, 0), ("image", 40, 1000), ("crystal", 0, 0),
                          ("crystal", 40, 1000)])
def test_batches_and_their_headers(tmp_path, batch, first_crystal, first_image):
    stream = piece(first_crystal, first_image)
    cols = stream.columns
    path = tmp_path / "out.mtz"
    write(stream, path, "P 43 21 2", batch=batch)
    mtz, data = read_back(path)
    crystal_of_row = cols["crystal_id"]
    image_of_row = cols["image_id"][crystal_of_row]
    expected = (image_of_row + first_image + 1 if batch == "image"
                else crystal_of_row + first_crystal + 1)
    np.testing.assert_array_equal(data["BATCH"], expected)
    numbers = [b.number for b in mtz.batches]
    assert numbers == sorted(set(expected.tolist()))  # one header per batch number, in order
    for header in mtz.batches:
        row = int(np.argmax(expected == header.number))
        c, i = crystal_of_row[row], image_of_row[row]
        assert header.cell.parameters == pytest.approx(tuple(cols["cell"][c].tolist()))
        assert header.wavelength == pytest.approx(HC / cols["beam_energy"][i], rel=1e-6)
        assert header.dataset_id == mtz.datasets[-1].id


def main_header_batch_list(path):
    """The batch numbers listed by the BATCH records of the file's main header."""
    data = path.read_bytes()
    position = 4 * (int(np.frombuffer(data, dtype=np.int32, count=1, offset=4)[0]) - 1)
    numbers = []
    while not data[position:position + 80].startswith(b"END "):
        if data[position:position + 6] == b"BATCH ":
            numbers += [int(word) for word in data[position + 6:position + 80].split()]
        position += 80
    return numbers


@pytest.mark.parametrize("n_crystals", [1, 2, 12, 13, 30])
def test_main_header_lists_every_batch_number(tmp_path, n_crystals):
    # CCP4-library readers take the batch numbers of a dataset from these records
    stream = assembled(np.ones((n_crystals, 3)), np.arange(n_crystals), *(
        [v] * n_crystals for v in ((0.1, 0, 0), (0, 0.1, 0), (0, 0, 0.1))),
        image_id=np.arange(n_crystals), beam_energy=[9000.0] * n_crystals, first_crystal=500)
    path = tmp_path / "out.mtz"
    stream.to_mtz(path, "P 1", batch="crystal")
    expected = list(range(501, 501 + n_crystals))
    assert main_header_batch_list(path) == expected
    assert [b.number for b in gemmi.read_mtz_file(str(path)).batches] == expected


def test_image_batches_warn_when_an_image_has_several_crystals(tmp_path):
    with pytest.warns(UserWarning, match="1 image batches hold the reflections of several crystals"):
        piece().to_mtz(tmp_path / "a.mtz", "P 1")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        piece().to_mtz(tmp_path / "b.mtz", "P 1", batch="crystal")


def test_image_without_energy_gets_wavelength_zero_and_a_warning(tmp_path):
    stream = piece(energies=(9000.0, 9100.0, 0.0))
    with pytest.warns(UserWarning, match="2 of 3 batches come from images without a photon energy"):
        stream.to_mtz(tmp_path / "out.mtz", "P 1", batch="crystal")
    mtz, _ = read_back(tmp_path / "out.mtz")
    assert [b.wavelength for b in mtz.batches] == [pytest.approx(HC / 9100.0), 0.0, 0.0]


@pytest.mark.parametrize(("first_image", "ok"), [(2**24 - 3, True), (2**24 - 2, False)])
def test_batch_numbers_past_2_24_are_refused(tmp_path, first_image, ok):
    # the last image of the piece is file-wide image first_image + 2, batch number first_image + 3
    stream = piece(first_image=first_image)
    path = tmp_path / "out.mtz"
    if ok:
        write(stream, path, "P 1")
        _, data = read_back(path)
        assert data["BATCH"].max() == 2**24
    else:
        with pytest.raises(ValueError, match="past 2\\*\\*24"):
            write(stream, path, "P 1")
        assert not path.exists()


@pytest.mark.parametrize(("spacegroup", "error", "message"), [
    ("P 7", ValueError, "unknown space group 'P 7'"),
    ("", TypeError, "spacegroup must be"),
    (0, ValueError, "unknown space group 0"),
    (231, ValueError, "unknown space group 231"),
    (True, TypeError, "spacegroup must be"),
    (None, TypeError, "spacegroup must be"),
    (19.0, TypeError, "spacegroup must be"),
])
def test_spacegroup_must_be_known(tmp_path, spacegroup, error, message):
    with pytest.raises(error, match=message):
        piece().to_mtz(tmp_path / "out.mtz", spacegroup)
    assert not (tmp_path / "out.mtz").exists()


def test_spacegroup_object_is_taken_as_is(tmp_path):
    write(piece(), tmp_path / "out.mtz", gemmi.SpaceGroup("P 41 21 2"))
    assert read_back(tmp_path / "out.mtz")[0].spacegroup.hm == "P 41 21 2"


def set_cell(crystal, parameter, value):
    def change(stream):
        stream.columns["cell"][crystal, parameter] = value
        return stream
    return change


@pytest.mark.parametrize(("change", "batch", "message"), [
    (lambda s: s, "frame", "batch must be 'image' or 'crystal'"),
    (lambda s: assembled(np.zeros((0, 3)), [], [], [], [], [], []), "image", "no reflections"),
    (set_cell(1, 0, 0.0), "crystal", r"1 crystals have no valid unit cell .* crystal 1 "),
    (set_cell(2, 4, 180.0), "crystal", "crystal 2 "),
    (set_cell(1, 1, np.nan), "image", "crystal 1 "),
])
def test_refusals(tmp_path, change, batch, message):
    stream = change(piece())
    with pytest.raises(ValueError, match=message):
        stream.to_mtz(tmp_path / "out.mtz", "P 1", batch=batch)
    assert not (tmp_path / "out.mtz").exists()


def test_missing_gemmi_names_the_extra(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "gemmi", None)
    with pytest.raises(ImportError, match=r"brindle\[mtz\]"):
        piece().to_mtz(tmp_path / "out.mtz", "P 1")


@pytest.mark.parametrize("path", [p for p in corpus_params()
                                  if "peaks-only" not in p.values[0].name])
def test_corpus_round_trip(tmp_path, path):
    stream = corpus_stream(path)
    cols = stream.columns
    out = tmp_path / "out.mtz"
    write(stream, out, "P 43 21 2", batch="crystal")
    mtz, data = read_back(out)
    assert len(mtz.batches) == len(np.unique(cols["crystal_id"]))
    for label, name in [("I", "I"), ("SIGI", "sigma"), ("XDET", "fs"), ("YDET", "ss")]:
        np.testing.assert_array_equal(data[label], cols[name])
    mtz.switch_to_original_hkl()
    np.testing.assert_array_equal(stored_hkl(mtz), cols["hkl"])
