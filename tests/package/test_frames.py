"""Flat frames of a Stream: pandas, Arrow and Parquet, and how their keys join the three levels."""

import sys

import numpy as np
import pytest
from conftest import corpus_params
from made_streams import assembled, corpus_stream

from brindle import frames

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

REFLECTION_NAMES = ["crystal", "image", "h", "k", "l", "I", "sigma", "peak", "background", "fs",
                    "ss", "panel"]
CRYSTAL_NAMES = ["crystal", "image", "crystal_in_image", "a", "b", "c", "alpha", "beta", "gamma",
                 "astar_x", "astar_y", "astar_z", "bstar_x", "bstar_y", "bstar_z",
                 "cstar_x", "cstar_y", "cstar_z", "profile_rad", "resolution", "n_refl",
                 "lattice_type", "centering", "unique_axis", "det_shift_x", "det_shift_y"]
IMAGE_NAMES = ["image", "filename", "event", "beam_energy", "det_shift_x", "det_shift_y",
               "camera_length", "n_peaks", "serial", "hit", "indexed_by"]
NAMES = {"reflections": REFLECTION_NAMES, "crystals": CRYSTAL_NAMES, "images": IMAGE_NAMES}


def piece(first_crystal=0, first_image=0):
    """Three images: the first without crystals, the second with one, the third with two; the
    last reflection lies on a panel not among the names (-1)."""
    basis = [(0.1 * (c + 1), 0.01, 0) for c in range(3)]
    return assembled(
        hkl=[(1, 2, 3), (-4, 5, -6), (7, 8, 9), (10, -11, 12), (0, 0, 1)],
        crystal_id=[0, 0, 1, 2, 2], astar=basis, bstar=[(0, 0.2, 0)] * 3, cstar=[(0, 0, 0.3)] * 3,
        image_id=[1, 2, 2], beam_energy=[9000.0, 9100.0, 9200.0],
        cell=[(10 + c, 20 + c, 30 + c, 90 - c, 95 + c, 100 + c) for c in range(3)],
        panel_id=[1, 0, 2, 1, -1], panels=["a0", "b1", "c2"],
        first_crystal=first_crystal, first_image=first_image)


@pytest.mark.parametrize("level", list(NAMES))
def test_columns_and_dtypes(level):
    stream = piece()
    frame = stream.to_pandas(level)
    assert list(frame.columns) == NAMES[level]
    assert frame.index.equals(pd.RangeIndex(len(frame)))
    for name in ("crystal", "image"):
        if name in frame:
            assert frame[name].dtype == np.int64
    # every numeric column keeps the dtype it has in the stream
    sources = {"h": "hkl", "a": "cell", "astar_x": "astar", "cstar_z": "cstar", "I": "I",
               "fs": "fs", "n_refl": "n_refl", "crystal_in_image": "crystal_in_image",
               "beam_energy": "beam_energy", "n_peaks": "n_peaks", "resolution": "resolution"}
    for name, source in sources.items():
        if name in frame:
            assert frame[name].dtype == stream.columns[source].dtype or (
                name == "n_peaks" and frame[name].dtype == "Int32"), name  # a peak count may be missing


def test_reflection_values_split_out():
    stream = piece()
    cols = stream.columns
    frame = stream.to_pandas()
    np.testing.assert_array_equal(frame[["h", "k", "l"]].to_numpy(), cols["hkl"])
    for name in ("I", "sigma", "peak", "background", "fs", "ss"):
        np.testing.assert_array_equal(frame[name].to_numpy(), cols[name])
    panel = frame["panel"]
    assert isinstance(panel.dtype, pd.CategoricalDtype)
    assert list(panel.cat.categories) == ["a0", "b1", "c2"]
    assert panel.tolist()[:4] == ["b1", "a0", "c2", "b1"]
    assert panel.isna().tolist() == [False] * 4 + [True]


def test_crystal_values_split_out():
    stream = piece()
    frame = stream.to_pandas("crystals")
    np.testing.assert_array_equal(frame[["a", "b", "c", "alpha", "beta", "gamma"]].to_numpy(),
                                  stream.columns["cell"])
    for vector in ("astar", "bstar", "cstar"):
        names = [f"{vector}_{axis}" for axis in "xyz"]
        np.testing.assert_array_equal(frame[names].to_numpy(), stream.columns[vector])
    assert frame["crystal_in_image"].tolist() == [0, 0, 1]


@pytest.mark.parametrize(("first_crystal", "first_image"), [(0, 0), (1000, 250), (2**33, 2**32)])
def test_keys_join_the_levels(first_crystal, first_image):
    stream = piece(first_crystal, first_image)
    cols = stream.columns
    refl, cryst, img = (stream.to_pandas(level) for level in ("reflections", "crystals", "images"))
    assert refl["crystal"].tolist() == [c + first_crystal for c in cols["crystal_id"].tolist()]
    assert cryst["crystal"].tolist() == [first_crystal + c for c in range(3)]
    assert img["image"].tolist() == [first_image + i for i in range(3)]
    joined = refl.merge(cryst, on="crystal", suffixes=("", "_crystal")).merge(
        img, left_on="image_crystal", right_on="image", suffixes=("", "_img"))
    assert len(joined) == len(refl)
    # each reflection reaches the file name of its own image, by either key
    expected = [stream.filenames[i] for i in cols["image_id"][cols["crystal_id"]]]
    assert joined["filename"].tolist() == expected
    assert (joined["image"] == joined["image_crystal"]).all()
    np.testing.assert_array_equal(joined["a"].to_numpy(), cols["cell"][cols["crystal_id"], 0])


def test_image_frame_holds_texts():
    stream = piece()
    frame = stream.to_pandas("images")
    assert frame["filename"].tolist() == stream.filenames
    assert frame["event"].tolist() == stream.events
    np.testing.assert_array_equal(frame["beam_energy"].to_numpy(), stream.columns["beam_energy"])


@pytest.mark.parametrize("level", list(NAMES))
def test_frame_owns_its_data(level):
    stream = piece()
    frame = stream.to_pandas(level)
    for name in frame.columns:
        values = frame[name].to_numpy()
        for column in stream.columns.values():
            assert not np.shares_memory(values, column), name


@pytest.mark.parametrize("level", list(NAMES))
def test_empty_stream(level):
    stream = assembled(np.zeros((0, 3)), [], [], [], [], [], [])
    frame = stream.to_pandas(level)
    assert list(frame.columns) == NAMES[level] and len(frame) == 0
    table = stream.to_arrow(level)
    assert table.column_names == NAMES[level] and table.num_rows == 0


@pytest.mark.parametrize("level", list(NAMES))
def test_arrow_matches_pandas(level):
    stream = piece(7, 3)
    table = stream.to_arrow(level)
    assert table.column_names == NAMES[level]
    def plain(frame):  # missing values as None, whatever type pandas gives a nullable column
        return frame.astype(object).where(frame.notna(), None)

    pd.testing.assert_frame_equal(plain(table.to_pandas()), plain(stream.to_pandas(level)), check_dtype=False,
                                  check_categorical=False)
    frame = stream.to_pandas(level)
    for name, column in zip(table.column_names, table.columns):
        numpy_dtype = isinstance(frame[name].dtype, np.dtype)  # not a nullable one of pandas
        if numpy_dtype and (pa.types.is_floating(column.type) or pa.types.is_integer(column.type)):
            assert column.type.to_pandas_dtype() == frame[name].dtype, name


def test_arrow_panel_is_dictionary_with_null_for_unknown():
    column = piece().to_arrow().column("panel")
    assert pa.types.is_dictionary(column.type)
    assert column.type.index_type == pa.int16()
    assert column.to_pylist() == ["b1", "a0", "c2", "b1", None]
    assert column.null_count == 1


@pytest.mark.parametrize("level", list(NAMES))
def test_parquet_round_trip(tmp_path, level):
    stream = piece(5, 9)
    path = tmp_path / f"{level}.parquet"
    stream.to_parquet(path, level=level)
    assert pq.read_table(path).equals(stream.to_arrow(level))


@pytest.mark.parametrize("convert", [frames.to_pandas, frames.to_arrow])
@pytest.mark.parametrize(("change", "message"), [
    (lambda s: s.columns.__setitem__("panel_id", np.array([0, 0, 3, 0, 0], np.int16)),
     "panel_id outside -1"),
    (lambda s: s.columns.__setitem__("panel_id", np.array([0, -2, 0, 0, 0], np.int16)),
     "panel_id outside -1"),
    (lambda s: s.panels.append("a0"), "'a0' appears more than once"),
])
def test_refuses_panels_it_cannot_name(convert, change, message):
    stream = piece()
    change(stream)
    with pytest.raises(ValueError, match=message):
        convert(stream, "reflections")


@pytest.mark.parametrize("convert", [frames.to_pandas, frames.to_arrow])
def test_refuses_texts_not_one_per_image(convert):
    stream = piece()
    stream.events.pop()
    with pytest.raises(ValueError, match="3 images but 3 file names and 2 events"):
        convert(stream, "images")


@pytest.mark.parametrize("convert", [frames.to_pandas, frames.to_arrow])
def test_unknown_level(convert):
    with pytest.raises(ValueError, match="level must be one of"):
        convert(piece(), "observations")


@pytest.mark.parametrize(("call", "module", "extra"), [
    (lambda s, tmp: s.to_pandas(), "pandas", "pandas"),
    (lambda s, tmp: s.to_arrow(), "pyarrow", "arrow"),
    (lambda s, tmp: s.to_parquet(tmp / "x.parquet"), "pyarrow", "arrow"),
])
def test_missing_library_names_the_extra(monkeypatch, tmp_path, call, module, extra):
    for name in list(sys.modules):
        if name == module or name.startswith(module + "."):
            monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match=rf"brindle\[{extra}\]"):
        call(piece(), tmp_path)
    assert not (tmp_path / "x.parquet").exists()


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_frames(path):
    stream = corpus_stream(path)
    refl, cryst, img = (stream.to_pandas(level) for level in ("reflections", "crystals", "images"))
    assert (len(refl), len(cryst), len(img)) == (stream.n_reflections, stream.n_crystals,
                                                 stream.n_images)
    assert refl["crystal"].isin(cryst["crystal"]).all()
    assert cryst["image"].isin(img["image"]).all()
    assert refl["panel"].notna().all()
    codes = refl["panel"].cat.codes.to_numpy()
    np.testing.assert_array_equal(codes, stream.columns["panel_id"])
    assert list(refl["panel"].cat.categories) == stream.panels


def test_unknown_panel_read_from_a_file_is_missing(write_file):
    from streams import chunk, crystal, reflection

    import brindle

    text = chunk([crystal([reflection(panel="p0"), reflection(panel="p9"), reflection(panel="p1")])])
    with pytest.warns(brindle.UnknownPanelWarning):
        stream = brindle.read_stream(write_file(text), panels=["p0", "p1"])
    assert stream.to_pandas()["panel"].tolist()[::2] == ["p0", "p1"]
    assert stream.to_pandas()["panel"].isna().tolist() == [False, True, False]
    assert stream.to_arrow().column("panel").to_pylist() == ["p0", None, "p1"]


@pytest.mark.parametrize("level", list(NAMES))
def test_pieces_of_a_file_give_the_frame_of_the_whole(write_file, level):
    from streams import chunk, crystal, reflection

    import brindle

    chunks = [chunk([crystal([reflection(h=i, k=j, panel=f"p{j % 2}") for j in range(i % 3)])
                     for _ in range(i % 2 + 1)], filename=f"f{i}.h5") for i in range(12)]
    path = write_file("".join(chunks))
    whole = brindle.read_stream(path).to_pandas(level)
    pieces = list(brindle.iter_stream(path, batch_bytes=700))
    assert len(pieces) > 3
    # the panel categories of each piece are the names learnt so far, so compare them as text
    joined = pd.concat([p.to_pandas(level) for p in pieces], ignore_index=True)
    if level == "reflections":
        whole["panel"], joined["panel"] = whole["panel"].astype(str), joined["panel"].astype(str)
    pd.testing.assert_frame_equal(joined, whole)


@pytest.mark.parametrize("texts", [[], [""], ["a", "", "é/ü", "\ufffd", "x" * 300]])
def test_arrow_text_columns_hold_the_texts(texts):
    assert frames.text_array(texts).to_pylist() == texts


def test_arrow_numeric_columns_share_memory_and_mark_nulls():
    values = np.array([3, -1, 0, 2, -1, 7, 1, 1, 1, -1], np.int16)
    array = frames.numeric_array(values, valid=values >= 0)
    assert array.to_pylist() == [None if v < 0 else int(v) for v in values]
    assert array.null_count == 3
    strided = np.arange(12, dtype=np.float32)[::3]
    assert frames.numeric_array(strided).to_pylist() == strided.tolist()
