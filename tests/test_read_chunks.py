"""read_chunks: parse_chunks' results, where each image and crystal lies in the file, and the two
reasons that leave nothing out (chunks without their end line, names and events not UTF-8)."""

import re

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import brindle_native as bn
from conftest import CORPUS_COUNTS, assert_same_columns, corpus_params
from streams import BEGIN, END, chunk, crystal, cut_file, offset_of, random_stream, reflection

CHECKED = ("chunk_unterminated", "text_not_utf8")
BAD_CELL = "Cell parameters 7.8 7.8 nm, 90.0 deg"


def read(path, rows=None, panels=("p0",), n_threads=1, layout=True):
    if rows is None:
        rows = bn.index_chunks(path)
    return bn.read_chunks(path, rows, list(panels), n_threads=n_threads, layout=layout)


def whole(raw):
    """One row over all of raw (bytes or text)."""
    return np.array([[0, len(raw.encode() if isinstance(raw, str) else raw), 0, 0]], np.int64)


def layout_of(result):
    layout = result[4]
    return layout["image_start"].tolist(), layout["crystal_block"].tolist()


def assert_same_as_parse_chunks(result, path, rows, panels=("p0",), n_threads=1):
    """All but the layout and the two checked reasons equals parse_chunks of the same call."""
    cols, files, events, report, _ = result
    expected = bn.parse_chunks(path, rows, list(panels), n_threads=n_threads)
    assert_same_columns(cols, expected[0])
    assert (files, events) == (expected[1], expected[2])
    assert {k: v for k, v in report.items() if k not in CHECKED} == expected[3]


def lines_at(raw, pattern):
    """Offsets of the lines of raw that match the bytes pattern at their start."""
    return [m.start() for m in re.finditer(b"^" + pattern, raw, re.M)]


def after(text, line_start, nth=0):
    """Byte offset just past the nth line of text that starts with line_start, line end included."""
    at = offset_of(text, line_start, nth)
    lf = text.encode().find(b"\n", at)
    return len(text.encode()) if lf < 0 else lf + 1


# ---------------------------------------------------------------- real files

@pytest.mark.parametrize("path", corpus_params())
def test_corpus_layout_points_at_chunk_and_crystal_lines(path):
    data = path.read_bytes()
    rows = bn.index_chunks(path)
    result = read(path, rows)
    assert_same_as_parse_chunks(result, path, rows)
    assert result[3] == {}
    without = read(path, rows, layout=False)
    assert "image_start" not in without[4] and "crystal_block" not in without[4]
    assert_same_columns(without[0], result[0])
    assert without[1:4] == result[1:4]

    layout = result[4]
    assert layout["image_start"].dtype == np.int64 and layout["crystal_block"].dtype == np.int64
    assert layout["crystal_block"].shape == (CORPUS_COUNTS[path.name][1], 2)
    starts, blocks = layout_of(result)
    # one image per chunk, at its begin line
    assert starts == rows[:, 0].tolist()
    assert all(data.startswith(BEGIN.encode(), s) for s in starts)
    # every crystal of these files is whole: from its begin line through its end line
    ends = [m.end() for m in re.finditer(rb"^--- End crystal[^\n]*\n", data, re.M)]
    assert blocks == [list(b) for b in zip(lines_at(data, rb"--- Begin crystal"), ends)]
    for (begin, end), image in zip(blocks, result[0]["image_id"]):
        assert rows[image, 0] < begin < end <= rows[image, 1]


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_layout_same_for_threads_and_row_choices(path):
    rows = bn.index_chunks(path)
    full = read(path, rows)
    starts, blocks = layout_of(full)
    for n_threads in (2, 16):
        assert layout_of(read(path, rows, n_threads=n_threads)) == (starts, blocks)
    # a subset of the rows gives their images' and crystals' entries (one image per chunk here)
    subset = np.arange(1, len(rows), 3)
    in_subset = np.isin(full[0]["image_id"], subset)
    for n_threads in (1, 3):
        assert layout_of(read(path, rows[subset], n_threads=n_threads)) == (
            [starts[i] for i in subset], [b for b, keep in zip(blocks, in_subset) if keep])
    one_by_one = [layout_of(read(path, rows[i:i + 1])) for i in range(len(rows))]
    assert [s for part, _ in one_by_one for s in part] == starts
    assert [b for _, part in one_by_one for b in part] == blocks


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_image_spans_and_crystal_blocks_cut_the_file_exactly(path, write_file):
    data = path.read_bytes()
    rows = bn.index_chunks(path)
    cols, files, events, _, layout = read(path, rows)
    starts = layout["image_start"].tolist()
    blocks = layout["crystal_block"].tolist()
    # the header and the images' spans give the file back
    bounds = starts + [int(rows[-1, 1])]
    assert data[:rows[0, 0]] + b"".join(data[a:b] for a, b in zip(bounds, bounds[1:])) == data

    # without its crystal blocks the file reads as the same images, with no crystals
    pieces, at = [], 0
    for begin, end in blocks:
        pieces.append(data[at:begin])
        at = end
    pieces.append(data[at:])
    stripped = write_file(b"".join(pieces))
    s_cols, s_files, s_events, s_report, s_layout = read(stripped)
    assert (s_files, s_events, s_report) == (files, events, {})
    assert len(s_cols["n_refl"]) == 0 and len(s_cols["I"]) == 0 and len(s_layout["crystal_block"]) == 0
    for name in ("beam_energy", "camera_length", "n_peaks"):
        assert np.array_equal(s_cols[name], cols[name]), name
    assert not s_cols["det_shift_x"].any() and not s_cols["det_shift_y"].any()  # the shift is in the blocks
    # each image starts where it did, less the blocks cut before it
    cut_before = [sum(end - begin for begin, end in blocks if end <= s) for s in starts]
    assert s_layout["image_start"].tolist() == [s - c for s, c in zip(starts, cut_before)]


# ---------------------------------------------------------------- generated files

@pytest.mark.parametrize("seed", range(3))
def test_generated_files(write_file, seed):
    text = random_stream(seed, 150)
    data = text.encode()
    path = write_file(text)
    rows = bn.index_chunks(path)
    panels = ("p0", "p1")
    result = read(path, rows, panels)
    assert_same_as_parse_chunks(result, path, rows, panels)
    # the generator's chunks without an end line, counted at their begin lines
    unterminated = [int(a) for a, b in rows[:, :2] if f"\n{END}\n".encode() not in data[a:b]]
    assert unterminated
    assert result[3]["chunk_unterminated"] == (len(unterminated), unterminated[0])
    assert "text_not_utf8" not in result[3]

    starts, blocks = layout_of(result)
    for n_threads in (2, 3, 16):
        again = read(path, rows, panels, n_threads)
        assert_same_as_parse_chunks(again, path, rows, panels, n_threads)
        assert again[3] == result[3] and layout_of(again) == (starts, blocks)
    joined = np.array([[rows[0, 0], rows[-1, 1], 0, 0]], np.int64)
    assert layout_of(read(path, joined, panels)) == (starts, blocks)

    # each image starts at its own chunk's begin line; its crystals' blocks lie within its text
    # and end with their end line (every generated crystal has one)
    files, image_id = result[1], result[0]["image_id"]
    bounds = starts + [len(data)]
    for i, name in enumerate(files):
        assert data.startswith(BEGIN.encode(), starts[i])
        assert bounds[i] < data.index(f"Image filename: {name}\n".encode(), bounds[i]) < bounds[i + 1]
    assert len(blocks) == len(image_id) > 0
    for (begin, end), image in zip(blocks, image_id):
        assert bounds[image] < begin < end <= bounds[image + 1]
        assert data.startswith(b"--- Begin crystal\n", begin) and data[:end].endswith(b"\n--- End crystal\n")


@settings(max_examples=40, deadline=None)
@given(st.integers(0, 2 ** 32), st.lists(st.integers(0, 10 ** 6), max_size=6), st.integers(1, 5))
def test_arbitrary_cuts_same_as_parse_chunks(tmp_path_factory, seed, cuts, n_threads):
    path, rows = cut_file(tmp_path_factory.mktemp("cuts"), seed, cuts)
    result = read(path, rows, n_threads=n_threads)
    assert_same_as_parse_chunks(result, path, rows, n_threads=n_threads)
    starts, blocks = layout_of(result)
    # in file order and without overlap; a batch joins adjacent rows into one range, so a block
    # ends at a line start, at the end of the file, or at a cut
    data = path.read_bytes()
    points = set(rows[:, 0].tolist()) | set(rows[:, 1].tolist())
    assert len(starts) == len(result[1]) and starts == sorted(set(starts))
    assert all(data.startswith((BEGIN.encode(), b"Image filename:"), s) for s in starts)
    flat = [x for block in blocks for x in block]
    assert len(blocks) == len(result[0]["n_refl"]) and flat == sorted(flat)
    for begin, end in blocks:
        assert begin < end and data.startswith(b"--- Begin crystal", begin)
        assert data[end - 1:end] == b"\n" or end in points


# ---------------------------------------------------------------- where blocks end

WHOLE = crystal([reflection()])
OPEN = crystal([reflection()], end_crystal=False)


@pytest.mark.parametrize("text, expected", [
    # through the end line, its line feed included
    (chunk([WHOLE, WHOLE]), lambda t: [(0, after(t, "--- End crystal")), (1, after(t, "--- End crystal", 1))]),
    # without an end line: where the next crystal, the chunk's end line or the next chunk begins
    (chunk([OPEN, WHOLE]), lambda t: [(0, offset_of(t, "--- Begin crystal", 1)), (1, after(t, "--- End crystal"))]),
    (chunk([OPEN, crystal([reflection()], cell=BAD_CELL)]), lambda t: [(0, offset_of(t, "--- Begin crystal", 1))]),
    (chunk([OPEN, OPEN[:5]]), lambda t: [(0, offset_of(t, "--- Begin crystal", 1))]),
    (chunk([OPEN]), lambda t: [(0, offset_of(t, END))]),
    (chunk([OPEN], end=False) + chunk(), lambda t: [(0, offset_of(t, BEGIN, 1))]),
    # or where the file ends, with or without a last line feed
    (chunk([OPEN], end=False), lambda t: [(0, len(t))]),
    (chunk([WHOLE], end=False)[:-1], lambda t: [(0, len(t))]),
    # a line feed is a line feed, after a carriage return too
    (chunk([WHOLE, OPEN]).replace("\n", "\r\n"), lambda t: [(0, after(t, "--- End crystal")), (1, offset_of(t, END))]),
], ids=["end-lines", "next-crystal", "next-rejected", "next-truncated", "chunk-end", "next-chunk", "file-end",
        "no-last-line-feed", "crlf"])
def test_crystal_block_ends(write_file, text, expected):
    path = write_file(text)
    blocks = [[offset_of(text, "--- Begin crystal", nth), end] for nth, end in expected(text)]
    for rows in (whole(text), bn.index_chunks(path)):
        assert layout_of(read(path, rows))[1] == blocks


def test_crystal_block_ends_with_its_row(write_file):
    text = chunk([WHOLE, WHOLE])
    path = write_file(text)
    cut = offset_of(text, "--- End crystal")  # the row ends before the end line
    assert layout_of(read(path, np.array([[0, cut, 0, 0]], np.int64)))[1] == [[offset_of(text, "--- Begin crystal"),
                                                                               cut]]


# ---------------------------------------------------------------- where images start

@pytest.mark.parametrize("text, files, expected", [
    (chunk(filename="a") + chunk(filename="b"), ["a", "b"], lambda t: [0, offset_of(t, BEGIN, 1)]),
    # lines before the file name line are the image's
    ("header\n" + chunk(filename="a").replace(BEGIN + "\n", BEGIN + "\nx = 1\n"), ["a"],
     lambda t: [offset_of(t, BEGIN)]),
    # a second file name line in the image's header is no image
    (chunk(filename="a", keys=("Image filename: b", "num_peaks = 1")), ["a"], lambda t: [0]),
    # a second image of the chunk, after its end line, starts at its own file name line
    (chunk(filename="a") + "Image filename: b\nEvent: //2\n" + chunk(filename="c"), ["a", "b", "c"],
     lambda t: [0, offset_of(t, "Image filename: b"), offset_of(t, BEGIN, 1)]),
    # a file name line cut short gives no image: the next one is the chunk's first
    (f"{BEGIN}\nImage filename: a\n{END}\nImage filename: b\nEvent: //2\n" + chunk(filename="c"), ["b", "c"],
     lambda t: [0, offset_of(t, BEGIN, 1)]),
    (chunk(filename="a") + f"{BEGIN}\nImage filename: b\n{END}\nImage filename: c\nEvent: //3\n", ["a", "c"],
     lambda t: [0, offset_of(t, BEGIN, 1)]),
    # an image outside any chunk starts at its file name line
    ("Image filename: a\nEvent: //1\n" + chunk(filename="b"), ["a", "b"], lambda t: [0, offset_of(t, BEGIN)]),
], ids=["two-chunks", "lines-before-name", "name-in-header", "second-image", "first-name-cut",
        "first-name-cut-later-chunk", "no-begin-line"])
def test_image_starts(write_file, text, files, expected):
    path = write_file(text)
    rows = bn.index_chunks(path)
    if len(rows) == 0 or rows[0, 0] > 0:  # the text before the first chunk too
        rows = np.vstack([[0, rows[0, 0] if len(rows) else len(text), 0, 0], rows]).astype(np.int64)
    for given_rows in (whole(text), rows):
        result = read(path, given_rows)
        assert result[1] == files
        assert layout_of(result)[0] == expected(text)


def test_image_starts_where_its_row_starts_without_a_begin_line(write_file):
    text = chunk(filename="a") + chunk(filename="b")
    path = write_file(text)
    name_a, name_b = offset_of(text, "Image filename:"), offset_of(text, "Image filename:", 1)
    begin_b = offset_of(text, BEGIN, 1)
    for start, files, starts in [(name_a, ["a", "b"], [name_a, begin_b]),
                                 (begin_b + 3, ["b"], [name_b]),  # a row that starts inside the begin line
                                 (begin_b, ["b"], [begin_b])]:
        result = read(path, np.array([[start, len(text), 0, 0]], np.int64))
        assert result[1] == files and layout_of(result)[0] == starts


# ---------------------------------------------------------------- the two checked reasons

def bad(text):
    """text with each lone surrogate written as the byte it stands for (invalid UTF-8)."""
    return text.encode("utf-8", "surrogateescape")


def line(raw, start, nth=0):
    return lines_at(raw, re.escape(start))[nth]


CUT_SHORT = chunk() * 2 + chunk([crystal([reflection(h=1), reflection(h=2)])])


@pytest.mark.parametrize("raw, expected", [
    # a file cut short in its last chunk
    (CUT_SHORT[:CUT_SHORT.index("   2    2    3") + 5].encode(),
     lambda r: {"reflection_short": (1, r.rindex(b"\n") + 1),  # the cut line
                "crystal_truncated": (1, line(r, b"--- Begin crystal")),
                "chunk_unterminated": (1, line(r, BEGIN.encode(), 2))}),
    # chunks without their end line in the middle of the file
    ((chunk() + chunk(end=False) + chunk()).encode(),
     lambda r: {"chunk_unterminated": (1, line(r, BEGIN.encode(), 1))}),
    ((chunk() + chunk(end=False) + chunk(end=False) + chunk()).encode(),
     lambda r: {"chunk_unterminated": (2, line(r, BEGIN.encode(), 1))}),
    ((f"{BEGIN}\n" + chunk()).encode(), lambda r: {"chunk_no_image": (1, 0), "chunk_unterminated": (1, 0)}),
    # file names and events that are not UTF-8, as Python decodes them
    (bad(chunk() + chunk(filename="a\udcffb.h5")), lambda r: {"text_not_utf8": (1, line(r, b"Image filename:", 1))}),
    (bad(chunk(event="//\udce9") + chunk()), lambda r: {"text_not_utf8": (1, line(r, b"Event:"))}),
    (bad(chunk(filename="a\udcff") + chunk(event="\udcc0\udcaf")),
     lambda r: {"text_not_utf8": (2, line(r, b"Image filename:"))}),
    (bad(chunk(filename="\udced\udca0\udc80")), lambda r: {"text_not_utf8": (1, line(r, b"Image filename:"))}),
    (bad(chunk(event="x\udce2\udc82").replace("\n", "\r\n")), lambda r: {"text_not_utf8": (1, line(r, b"Event:"))}),
    # valid UTF-8 beyond ASCII, and bad bytes on other lines, are not counted
    (chunk(filename="donn\u00e9es_\u65e5\u672c.h5", event="//\U0001f600").encode(), lambda r: {}),
    (bad(chunk(keys=("Image serial number: \udcff",))), lambda r: {}),
], ids=["cut-short", "no-end-line", "two-without-end-lines", "empty-chunk", "name", "event", "name-and-event",
        "encoded-surrogate", "cut-sequence-crlf", "valid-non-ascii", "other-lines"])
def test_checked_reasons(write_file, raw, expected):
    path = write_file(raw)
    rows = bn.index_chunks(path)
    report = expected(raw)
    for n_threads in (1, 2, 3):
        result = read(path, rows, n_threads=n_threads, layout=False)
        assert result[3] == report
        assert_same_as_parse_chunks(result, path, rows, n_threads=n_threads)


def not_utf8(raw):
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        return True
    return False


@settings(max_examples=200, deadline=None)
@given(*[st.one_of(st.binary(max_size=30), st.text(max_size=10).map(str.encode)).map(lambda b: b.replace(b"\n", b""))
         for _ in range(2)])
def test_text_not_utf8_where_python_would_not_decode(tmp_path_factory, name, event):
    lines = [b"Image filename:" + name + b"\n", b"Event:" + event + b"\n"]
    path = tmp_path_factory.mktemp("utf8") / "s.stream"
    path.write_bytes(b"".join(lines))
    # the line reader drops the carriage returns at a line's end
    bad = [at for at, text in zip((0, len(lines[0])), (name, event)) if not_utf8(text.rstrip(b"\r"))]
    report = bn.read_chunks(path, whole(b"".join(lines)), [])[3]
    assert report == ({"text_not_utf8": (len(bad), bad[0])} if bad else {})


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("layout, message", [
    (1, "'int' object is not an instance of 'bool'"),
    (0, "'int' object is not an instance of 'bool'"),
    (None, "'None' is not an instance of 'bool'"),
    ("yes", "'str' object is not an instance of 'bool'"),
    (np.bool_(True), None),
], ids=["one", "zero", "none", "str", "numpy-bool"])
def test_layout_must_be_a_bool(write_file, layout, message):
    path = write_file(chunk())
    with pytest.raises(TypeError) as info:
        bn.read_chunks(path, bn.index_chunks(path), [], layout=layout)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'layout'"]


@pytest.mark.parametrize("call, param", [
    (lambda p, rows: bn.read_chunks(p.encode(), rows, [], layout=1), "path"),
    (lambda p, rows: bn.read_chunks(p, rows, [1], layout=1), "panel_names"),
    (lambda p, rows: bn.read_chunks(p, rows, [], -1, 1), "n_threads"),
], ids=["path", "panel_names", "n_threads"])
def test_first_failing_conversion_named(write_file, call, param):
    path = write_file(chunk())
    with pytest.raises((TypeError, OverflowError)) as info:
        call(path, bn.index_chunks(path))
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("call, message", [
    (lambda p, rows: bn.read_chunks(p, rows, [], 1, True, False, False, False, 2),
     "read_chunks() takes from 3 to 8 positional arguments but 9 were given"),
    (lambda p, rows: bn.read_chunks(p, rows, [], 1, True, layout=True),
     "read_chunks() got multiple values for argument 'layout'"),
    (lambda p, rows: bn.parse_chunks(p, rows, [], layout=True),
     "parse_chunks() got an unexpected keyword argument 'layout'"),
], ids=["positional", "twice", "parse_chunks"])
def test_binding_errors(write_file, call, message):
    path = write_file(chunk())
    with pytest.raises(TypeError) as info:
        call(path, bn.index_chunks(path))
    assert str(info.value) == message


def test_arguments_by_position_and_row_checks(write_file):
    text = chunk([WHOLE])
    path = write_file(text)
    rows = bn.index_chunks(path)
    assert layout_of(bn.read_chunks(path, rows, [], 2, True)) == ([0], [[offset_of(text, "--- Begin crystal"),
                                                                         after(text, "--- End crystal")]])
    with pytest.raises(ValueError, match=r"^chunks must have 4 columns, got 5$"):
        bn.read_chunks(path, np.zeros((1, 5), np.int64), [], layout=True)
    with pytest.raises(ValueError, match=r"^invalid chunk byte range \[10, 5\]$"):
        bn.read_chunks(path, np.array([[10, 5, 0, 0]], np.int64), [], layout=True)


def test_no_rows_gives_an_empty_layout_without_opening_the_file(tmp_path):
    cols, files, events, report, layout = bn.read_chunks(tmp_path / "missing.stream", np.zeros((0, 4), np.int64),
                                                         [], layout=True)
    assert files == [] and report == {} and list(layout)[:2] == ["image_start", "crystal_block"]
    assert layout["image_start"].shape == (0,) and layout["crystal_block"].shape == (0, 2)
    assert layout["image_start"].dtype == layout["crystal_block"].dtype == np.int64
    with pytest.raises(FileNotFoundError):
        bn.read_chunks(tmp_path / "missing.stream", np.array([[0, 10, 0, 0]], np.int64), [], layout=True)
