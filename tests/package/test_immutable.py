"""A Stream read from a file cannot be changed in place: every array reachable from it is read-only
for good, so that what it is written from (the file's bytes) is what it holds; an edited copy is
written from its columns and details, with a FixedValuesWarning."""

import dataclasses
import warnings

import numpy as np
import pytest

import brindle
import brindle_native as bn
from brindle.writer import FixedValuesWarning
from conftest import corpus_params


def reachable_arrays(obj):
    """Every NumPy array reachable from ``obj`` through dataclass fields, dict values, list and
    tuple items and array bases, each once."""
    found, seen, todo = [], set(), [obj]
    while todo:
        x = todo.pop()
        if id(x) in seen:
            continue
        seen.add(id(x))
        if isinstance(x, np.ndarray):
            found.append(x)
            todo.append(x.base)
        elif dataclasses.is_dataclass(x) and not isinstance(x, type):
            todo.extend(getattr(x, f.name) for f in dataclasses.fields(x))
        elif isinstance(x, dict):
            todo.extend(x.values())
        elif isinstance(x, (list, tuple)):
            todo.extend(x)
    return found


def first_piece(path, **options):
    return next(brindle.iter_stream(path, batch_bytes=1 << 14, **options))


def selection(path, **options):
    s = brindle.read_stream(path, **options)
    crystals = np.arange(s.n_crystals) % 2 == 0  # drops crystals from kept images: cuts in the origin
    return s.select(np.arange(s.n_images)[::-2], crystals=crystals)


def joined(path, **options):
    return brindle.concat(list(brindle.iter_stream(path, batch_bytes=1 << 14, **options)))


SOURCES = {
    "read": brindle.read_stream,
    "piece": first_piece,
    "select": selection,
    "concat": joined,
}
OPTIONS = {"plain": {}, "peaks-keys": {"peaks": True, "keys": True}}


@pytest.mark.parametrize("options", OPTIONS)
@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("path", corpus_params())
def test_every_reachable_array_is_read_only_for_good(path, source, options):
    stream = SOURCES[source](path, **OPTIONS[options])
    assert stream.origin is not None and stream.origin.holds_for(stream)
    arrays = reachable_arrays(stream)
    # the walk reaches the columns, the details' arrays and the peaks
    reached = {id(a) for a in arrays}
    details = stream.details
    expected = [*stream.columns.values(), details.images["serial"], details.crystals["det_shift"]]
    if options == "peaks-keys":
        expected += [details.peaks["fs"], *(c.rows for c in details.image_keys.values())]
    assert all(id(a) in reached for a in expected)
    for a in arrays:
        with pytest.raises(ValueError, match="read-only"):
            a[...] = 0
        with pytest.raises(ValueError, match="WRITEABLE"):
            a.flags.writeable = True


def write_quietly(stream, path):
    with warnings.catch_warnings():
        warnings.simplefilter("error", FixedValuesWarning)
        stream.write(path)


@pytest.mark.parametrize("options", OPTIONS)
@pytest.mark.parametrize("path", corpus_params())
def test_an_unedited_stream_copies_the_file(path, options, tmp_path):
    out = tmp_path / "out.stream"
    write_quietly(brindle.read_stream(path, **OPTIONS[options]), out)
    assert out.read_bytes() == path.read_bytes()


def _replaced(stream, level, name, value):
    details = dataclasses.replace(stream.details, **{level: {**getattr(stream.details, level), name: value}})
    return dataclasses.replace(stream, details=details)


def edit_column(s):
    values = s.columns["I"].copy()
    values[0] += 1000
    return dataclasses.replace(s, columns={**s.columns, "I": values}), lambda r: r.columns["I"][0] == values[0]


def edit_serial(s):
    serial = np.array(s.details.images["serial"])
    serial[0] = 999
    return _replaced(s, "images", "serial", serial), lambda r: r.details.images["serial"][0] == 999


def edit_crystal_shift(s):
    shift = s.details.crystals["det_shift"].copy()
    shift[0] = (0.25, -0.5)
    return (_replaced(s, "crystals", "det_shift", shift),
            lambda r: r.details.crystals["det_shift"][0].tolist() == [0.25, -0.5])


def edit_lattice_in_place(s):
    s.details.crystals["lattice_type"][0] = "triclinic"  # a list: changed where it is
    return s, lambda r: r.details.crystals["lattice_type"][0] == "triclinic"


def edit_indexer_in_place(s):
    s.details.images["indexed_by"][0] = "dirax"
    return s, lambda r: r.details.images["indexed_by"][0] == "dirax"


def edit_peak(s):
    fs = s.details.peaks["fs"].copy()
    fs[0] = 12.5
    return _replaced(s, "peaks", "fs", fs), lambda r: r.details.peaks["fs"][0] == np.float32(12.5)


EDITS = [edit_column, edit_serial, edit_crystal_shift, edit_lattice_in_place, edit_indexer_in_place, edit_peak]
# the two files with crystals and an indexer on their first image
WITH_CRYSTALS = [p for p in corpus_params() if p.id in ("cspad64-xgandalf-cell", "palxfel-single-panel-xgandalf")]


@pytest.mark.parametrize("edit", EDITS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("path", WITH_CRYSTALS)
def test_an_edited_stream_is_written_from_its_content(path, edit, tmp_path):
    stream = brindle.read_stream(path, peaks=True)
    edited, shows = edit(stream)
    assert not shows(brindle.read_stream(path, peaks=True))  # the edit changes something
    out = tmp_path / "out.stream"
    with pytest.warns(FixedValuesWarning):
        edited.write(out)
    assert shows(brindle.read_stream(out, peaks=True))


@pytest.mark.parametrize("path", WITH_CRYSTALS)
def test_selection_and_join_of_an_edited_stream_are_not_linked(path, tmp_path):
    stream = brindle.read_stream(path)
    stream.details.crystals["lattice_type"][0] = "triclinic"
    for derived in (stream.select(np.arange(stream.n_images)), brindle.concat([stream])):
        assert derived.origin is None
        out = tmp_path / "out.stream"
        with pytest.warns(FixedValuesWarning):
            derived.write(out)
        assert brindle.read_stream(out).details.crystals["lattice_type"][0] == "triclinic"


def test_read_only_view_hides_its_memory():
    source = np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::2]
    view = bn._read_only(source)
    assert view.shape == source.shape and view.strides == source.strides and np.array_equal(view, source)
    assert not isinstance(view.base, np.ndarray)
    with pytest.raises(TypeError):
        memoryview(view.base)
    with pytest.raises(ValueError):
        view.flags.writeable = True
    expected = source.copy()
    del source  # the view keeps the memory alive
    assert np.array_equal(view, expected)
    with pytest.raises(TypeError, match="numpy.ndarray"):
        bn._read_only([1, 2])
