"""Stream.select and concat: images with their crystals and reflections, identifiers renumbered."""

import brindle_native as bn
import numpy as np
import pytest

import brindle
from brindle_checks import assert_same_columns, make_stream_module
from streams import chunk, crystal, reflection


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    make_stream = make_stream_module()
    path = tmp_path_factory.mktemp("gen") / "generated.stream"
    make_stream.generate(path, 600_000)
    return str(path), make_stream.PANEL_NAMES


def selections(n):
    rng = np.random.default_rng(5)
    return {
        "mask": rng.random(n) < 0.4,
        "sorted": np.sort(rng.choice(n, n // 3, replace=False)),
        "reversed": np.arange(n)[::-1].copy(),
        "shuffled-with-repeats": rng.integers(0, n, n),
        "negative": np.array([-1, 0, -2]),
        "none": np.zeros(0, dtype=np.int64),
        "empty-list": [],
        "all-false": np.zeros(n, dtype=bool),
    }


@pytest.mark.parametrize("kind", selections(10))
def test_select_equals_parsing_those_chunks(generated, kind):
    path, panels = generated
    stream = brindle.read_stream(path)
    rows = bn.index_chunks(path)
    assert len(rows) == stream.n_images  # one image per chunk, so chunk rows stand for images
    chosen = selections(stream.n_images)[kind]
    picked = stream.select(chosen)
    index = np.arange(stream.n_images)[np.asarray(chosen, dtype=bool if kind.endswith(("mask", "false")) else int)]
    columns, filenames, events, _ = bn.parse_chunks(path, rows[index], panels)
    assert_same_columns(picked.columns, columns)
    assert (picked.filenames, picked.events) == (filenames, events)
    assert (picked.header, picked.panels, picked.report, picked.path) == (
        stream.header, stream.panels, stream.report, stream.path)


def test_select_of_a_piece_renumbers_from_zero(generated):
    path, panels = generated
    pieces = list(brindle.iter_stream(path, batch_bytes=200_000))
    piece = pieces[1]
    assert piece.first_image > 0
    picked = piece.select(np.arange(piece.n_images))
    assert (picked.first_image, picked.first_crystal) == (0, 0)
    assert_same_columns(picked.columns, piece.columns)


@pytest.mark.parametrize("images, error", [
    (np.ones(3, dtype=bool), ValueError),
    (np.array([0, 999]), IndexError),
    (np.array([-999]), IndexError),
    # unsigned numbers that a cast to a signed row would wrap to -1 and to the most negative
    (np.array([2**64 - 1], dtype=np.uint64), IndexError),
    (np.array([0, 2**63], dtype=np.uint64), IndexError),
    (np.array([0.5]), TypeError),
    (np.array([[0, 1]]), TypeError),
])
def test_select_refuses(generated, images, error):
    with pytest.raises(error):
        brindle.read_stream(generated[0]).select(images)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint64, np.int8])
def test_select_takes_rows_of_any_integer_dtype(generated, dtype):
    stream = brindle.read_stream(generated[0])
    picked = stream.select(np.array([5, 0, 5], dtype=dtype))
    assert picked.filenames == [stream.filenames[i] for i in (5, 0, 5)]


def test_concat_joins_panel_lists(write_file):
    def text(*names):
        return "CrystFEL stream format 2.3\n" + "".join(
            chunk([crystal([reflection(h=i, panel=n) for i, n in enumerate(names)])]))

    a = brindle.read_stream(write_file(text("p0", "p1", "p0")), panels=["p0", "p1"])
    with pytest.warns(brindle.UnknownPanelWarning):
        b = brindle.read_stream(write_file(text("p2", "p1", "p9")), panels=["p2", "p1"])
    joined = brindle.concat([a, b])
    assert joined.panels == ["p0", "p1", "p2"]
    names = np.array(joined.panels + ["?"])[joined.columns["panel_id"]]
    assert names.tolist() == ["p0", "p1", "p0", "p2", "p1", "?"]
    assert joined.report == b.report
    assert joined.path is None
    assert np.array_equal(joined.columns["crystal_id"], [0, 0, 0, 1, 1, 1])
    assert np.array_equal(joined.columns["image_id"], [0, 1])
    assert joined.header == a.header


def test_concat_of_nothing():
    with pytest.raises(ValueError, match="at least one"):
        brindle.concat([])


def test_repr_and_len(generated):
    stream = brindle.read_stream(generated[0])
    text = repr(stream)
    assert f"{stream.n_images:,} images" in text and f"{stream.n_crystals:,} crystals" in text
    assert f"{len(stream):,} reflections" in text and "64 panels" in text
    assert len(stream) == stream.columns["I"].shape[0]
    stream.report["crystal_cell"] = (3, 100)
    assert "crystal_cell 3" in repr(stream)
