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


# ---------------------------------------------------------------- details, peaks and key lines

# peak lines of each real file, as counted when the files were collected
CORPUS_PEAK_LINES = {
    "cspad64_xgandalf-cell_crystfel-0.9.1.stream": 2172,
    "palxfel-single-panel_xgandalf_crystfel-0.9.1.stream": 2014,
    "cspad64_peaks-only_crystfel-0.7.0.stream": 2244,
    "cspad64_mosflm-nocell_crystfel-0.7.0.stream": 2330,
    "cspad64_mosflm-partial-cell_crystfel-0.7.0.stream": 2330,
}
PEAK_FIELDS = ("fs", "ss", "inverse_d", "intensity")
IMAGE_GIVEN = {"photon_energy_eV": 1, "average_camera_length": 2, "num_peaks": 4, "indexed_by": 16}
CRYSTAL_GIVEN = {"profile_radius": 1, "diffraction_resolution_limit": 2, "lattice_type": 8, "centering": 16,
                 "unique_axis": 32}
SHIFT_LINE = re.compile(r"predict_refine/det_shift x = (\S+) y = (\S+) mm")


def no_limit(value):
    """True for a resolution line's value that reads as a number but gives no positive limit."""
    try:
        limit = float(value.split()[0]) if value and value.split() else None
    except ValueError:
        return False
    return limit is not None and not limit > 0


def read_more(path, rows=None, panels=("p0",), n_threads=1, peaks=True, keys=True):
    if rows is None:
        rows = bn.index_chunks(path)
    return bn.read_chunks(path, rows, list(panels), n_threads=n_threads, peaks=peaks, keys=keys)


def key_lines(lines):
    """(row, key, value) of each key line of an image_keys or crystal_keys dict."""
    ends = lines["value_end"].tolist()
    assert ends == sorted(ends) and (not ends or ends[-1] == len(lines["bytes"]))
    text = [lines["bytes"][a:b].decode() for a, b in zip([0] + ends, ends)]
    return list(zip(lines["row"].tolist(), [lines["names"][k] for k in lines["key"].tolist()], text))


def lines_of(data):
    """(offset, text) of each line of data, decoded as Python does, without its line end."""
    at = 0
    for raw in data.splitlines(keepends=True):
        yield at, raw.rstrip(b"\r\n").decode("utf-8", "replace")
        at += len(raw)


def model(data):
    """What the lines of a file of well-formed chunks say, read without the module: per image
    and per crystal their values, the peaks, every key line, and each reflection line's panel."""
    images, crystals, peaks, image_keys, crystal_keys, reflections = [], [], [], [], [], []
    state = None
    for at, text in lines_of(data):
        key, _, value = text.partition("=")
        if text.startswith("Image filename:"):
            images.append({"serial": None, "keys": {}, "event": False})
            state = "header"
        elif state == "header":
            if text.startswith("Event:"):
                images[-1]["event"] = True
            if text.startswith("Peaks from peak search"):
                state = "peak heading"
            elif text.startswith("Image serial number:"):
                images[-1]["serial"] = int(text[len("Image serial number:"):])
            elif "=" in text:
                image_keys.append((len(images) - 1, key.strip(), value.strip()))
                images[-1]["keys"][key.strip()] = value.strip()
        elif state == "peak heading":
            state = "peaks"
        elif state == "peaks":
            if text.startswith("End of peak list"):
                state = None
            else:
                fs, ss, inverse_d, intensity, panel = text.split()
                peaks.append((float(fs), float(ss), float(inverse_d), float(intensity), panel, len(images) - 1))
        elif text.startswith("--- Begin crystal"):
            crystals.append({"keys": {}, "shift": None, "image": len(images) - 1})
            state = "cell"
        elif state == "cell":
            state = "crystal"
        elif state == "crystal":
            if text.startswith("Reflections measured after indexing"):
                state = "reflection heading"
            elif "=" in text:
                crystal_keys.append((len(crystals) - 1, key.strip(), value.strip()))
                crystals[-1]["keys"][key.strip()] = value.strip()
                if shift := SHIFT_LINE.fullmatch(text):
                    crystals[-1]["shift"] = (float(shift[1]), float(shift[2]))
        elif state == "reflection heading":
            state = "reflections"
        elif state == "reflections":
            if text.startswith("End of reflections"):
                state = None
            else:
                reflections.append((text.split()[9], at))
    return images, crystals, peaks, image_keys, crystal_keys, reflections


def unknown_of(reflections, panels):
    """{name: (count, first offset)} of the reflection panels that panels lacks."""
    out = {}
    for name, at in reflections:
        if name not in panels:
            count, first = out.get(name, (0, at))
            out[name] = (count + 1, first)
    return out


def assert_same_more(got, expected):
    """The same names, and each value the same: arrays in dtype, shape and bytes."""
    assert list(got) == list(expected)
    for name, value in expected.items():
        if isinstance(value, np.ndarray):
            other = got[name]
            assert isinstance(other, np.ndarray) and other.dtype == value.dtype, name
            assert other.shape == value.shape and other.tobytes() == value.tobytes(), name
        elif isinstance(value, dict) and name != "unknown_panels":
            assert_same_more(got[name], value)
        else:
            assert got[name] == value, name


def join_more(results):
    """The fifth results of read_chunks over consecutive rows, joined as one call over all of
    them gives it: rows, image ids and key ids rebased, unknown panels summed."""
    mores = [r[4] for r in results]
    images = np.cumsum([0] + [len(r[1]) for r in results])
    crystals = np.cumsum([0] + [len(r[0]["n_refl"]) for r in results])
    out = {}
    for name, value in mores[0].items():
        if isinstance(value, np.ndarray):
            out[name] = np.concatenate([m[name] for m in mores])
        elif isinstance(value, list):
            out[name] = [x for m in mores for x in m[name]]
    out["unknown_panels"] = {}
    for m in mores:
        for name, (count, first) in m["unknown_panels"].items():
            had = out["unknown_panels"].get(name, (0, first))
            out["unknown_panels"][name] = (had[0] + count, min(had[1], first))
    out["peaks"] = {name: np.concatenate([m["peaks"][name] for m in mores]) for name in mores[0]["peaks"]}
    out["peaks"]["image_id"] = np.concatenate([m["peaks"]["image_id"] + base
                                               for m, base in zip(mores, images)]).astype(np.int32)
    for level, bases in (("image_keys", images), ("crystal_keys", crystals)):
        names, rows, keys, ends, data = [], [], [], [], b""
        for m, base in zip(mores, bases):
            lines = m[level]
            for name in lines["names"]:
                if name not in names:
                    names.append(name)
            rows.append(lines["row"] + base)
            keys.append(np.array([names.index(lines["names"][k]) for k in lines["key"]], np.int32))
            ends.append(lines["value_end"] + len(data))
            data += lines["bytes"]
        out[level] = {"names": names, "row": np.concatenate(rows).astype(np.int32),
                      "key": np.concatenate(keys).astype(np.int32), "value_end": np.concatenate(ends),
                      "bytes": data}
    return {name: out[name] for name in mores[0]}


def join_reports(reports):
    out = {}
    for report in reports:
        for reason, (count, first) in report.items():
            had = out.get(reason, (0, first))
            out[reason] = (had[0] + count, min(had[1], first))
    return out


def without(report, *reasons):
    return {k: v for k, v in report.items() if k not in reasons}


def assert_columns_unchanged(result, path, rows, panels=("p0",), n_threads=1):
    """The 23 columns, names, events and the other reasons as without peaks and keys, and as
    parse_chunks gives them."""
    plain = bn.read_chunks(path, rows, list(panels), n_threads=n_threads)
    assert_same_columns(result[0], plain[0])
    assert result[1:3] == plain[1:3]
    assert without(result[3], "peak_line") == plain[3]
    assert_same_as_parse_chunks((*result[:3], plain[3], None), path, rows, panels, n_threads)


def corpus_panels(reflections, peaks):
    return sorted({name for name, _ in reflections} | {p[4] for p in peaks})


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_details_peaks_and_keys_equal_the_lines(path):
    data = path.read_bytes()
    images, crystals, peaks, image_keys, crystal_keys, reflections = model(data)
    assert len(peaks) == CORPUS_PEAK_LINES[path.name]
    assert (len(images), len(crystals), len(reflections)) == CORPUS_COUNTS[path.name]
    panels = corpus_panels(reflections, peaks)
    rows = bn.index_chunks(path)
    result = read_more(path, rows, panels)
    assert_columns_unchanged(result, path, rows, panels)
    assert result[3] == {}
    more = result[4]

    assert more["serial"].dtype == np.int64 and more["hit"].dtype == np.int8
    assert more["serial"].tolist() == [im["serial"] for im in images]
    assert more["hit"].tolist() == [{"0": 0, "1": 1}.get(im["keys"].get("hit"), -1) for im in images]
    assert more["indexed_by"] == [im["keys"].get("indexed_by") for im in images]
    # every corpus chunk has its serial number (8); 32: its event line
    assert more["image_given"].tolist() == [sum(bit for key, bit in IMAGE_GIVEN.items() if key in im["keys"]) | 8
                                            | (32 if im["event"] else 0) for im in images]
    assert more["lattice_type"] == [c["keys"].get("lattice_type") for c in crystals]
    assert more["centering"] == [c["keys"].get("centering") for c in crystals]
    assert more["unique_axis"] == [c["keys"].get("unique_axis") for c in crystals]
    shifts = np.array([c["shift"] for c in crystals], np.float32).reshape(-1, 2)
    assert more["det_shift"].dtype == np.float32 and np.array_equal(more["det_shift"], shifts)
    assert more["crystal_given"].tolist() == [
        sum(bit for key, bit in CRYSTAL_GIVEN.items() if key in c["keys"]) | (4 if c["shift"] else 0)
        | (64 if no_limit(c["keys"].get("diffraction_resolution_limit")) else 0) for c in crystals]
    assert more["unknown_panels"] == {}

    got = more["peaks"]
    for i, name in enumerate(PEAK_FIELDS):
        assert got[name].dtype == np.float32
        assert np.array_equal(got[name], np.array([p[i] for p in peaks], np.float32)), name
    assert got["panel_id"].dtype == np.int16 and got["image_id"].dtype == np.int32
    assert got["panel_id"].tolist() == [panels.index(p[4]) for p in peaks]
    assert got["image_id"].tolist() == [p[5] for p in peaks]

    assert key_lines(more["image_keys"]) == image_keys
    assert key_lines(more["crystal_keys"]) == crystal_keys
    for lines in (more["image_keys"], more["crystal_keys"]):
        assert lines["row"].dtype == lines["key"].dtype == np.int32 and lines["value_end"].dtype == np.int64
        assert sorted(set(lines["names"])) == sorted(lines["names"])

    # a panel list without every other name: those of the reflection lines are counted, each at
    # its first line; peaks on them read as panel 0
    some = panels[::2]
    partial = read_more(path, rows, some)
    assert_columns_unchanged(partial, path, rows, some)
    assert partial[4]["unknown_panels"] == unknown_of(reflections, some)
    assert partial[4]["peaks"]["panel_id"].tolist() == [some.index(p[4]) if p[4] in some else 0 for p in peaks]


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_more_same_for_threads_and_rows(path):
    data = path.read_bytes()
    _, _, peaks, _, _, reflections = model(data)
    panels = corpus_panels(reflections, peaks)[::3]
    rows = bn.index_chunks(path)
    full = read_more(path, rows, panels)
    for n_threads in (2, 5):
        again = read_more(path, rows, panels, n_threads)
        assert again[3] == full[3]
        assert_same_more(again[4], full[4])
    one_by_one = [read_more(path, rows[i:i + 1], panels) for i in range(len(rows))]
    assert [f for r in one_by_one for f in r[1]] == full[1]
    assert join_reports([r[3] for r in one_by_one]) == full[3]
    assert_same_more(join_more(one_by_one), full[4])


@pytest.mark.parametrize("seed", range(3))
def test_generated_files_more_same_for_threads_and_rows(write_file, seed):
    text = random_stream(seed, 120)
    path = write_file(text)
    rows = bn.index_chunks(path)
    # panel 0 stands for no panel: the generator's "zz" reflections are the unknown ones
    panels = ("none", "p0", "p1")
    full = read_more(path, rows, panels)
    assert_columns_unchanged(full, path, rows, panels)
    more = full[4]
    n_img, n_cryst = len(full[1]), len(full[0]["n_refl"])
    assert len(more["serial"]) == len(more["hit"]) == len(more["indexed_by"]) == n_img
    assert more["det_shift"].shape == (n_cryst, 2) and len(more["lattice_type"]) == n_cryst
    zz = int((full[0]["panel_id"] == 0).sum())
    assert zz > 0 and more["unknown_panels"] == {"zz": (zz, more["unknown_panels"]["zz"][1])}
    # the generator writes each crystal's shift as x = its chunk's number, y = 1
    chunk_number = np.array([int(full[1][i][1:-3]) for i in full[0]["image_id"]], np.float32)
    assert np.array_equal(more["det_shift"], np.stack([chunk_number, np.ones_like(chunk_number)], axis=1))
    for n_threads in (2, 5):
        again = read_more(path, rows, panels, n_threads)
        assert_columns_unchanged(again, path, rows, panels, n_threads)
        assert again[3] == full[3]
        assert_same_more(again[4], more)
    one_by_one = [read_more(path, rows[i:i + 1], panels) for i in range(len(rows))]
    assert join_reports([r[3] for r in one_by_one]) == full[3]
    assert_same_more(join_more(one_by_one), more)


@settings(max_examples=40, deadline=None)
@given(st.integers(0, 2 ** 32), st.lists(st.integers(0, 10 ** 6), max_size=6), st.integers(1, 5))
def test_arbitrary_cuts_more_keeps_the_columns(tmp_path_factory, seed, cuts, n_threads):
    path, rows = cut_file(tmp_path_factory.mktemp("cuts"), seed, cuts)
    panels = ("none", "p0", "p1")
    result = read_more(path, rows, panels, n_threads)
    assert_columns_unchanged(result, path, rows, panels, n_threads)
    more = result[4]
    n_img, n_cryst = len(result[1]), len(result[0]["n_refl"])
    assert len(more["serial"]) == len(more["image_given"]) == len(more["indexed_by"]) == n_img
    assert len(more["crystal_given"]) == len(more["unique_axis"]) == n_cryst
    image_id = more["peaks"]["image_id"]
    assert np.all(np.diff(image_id) >= 0) and np.all((image_id >= 0) & (image_id < n_img))
    for lines, n in ((more["image_keys"], n_img), (more["crystal_keys"], n_cryst)):
        assert np.all(np.diff(lines["row"]) >= 0) and np.all((lines["row"] >= 0) & (lines["row"] < n))
        assert np.all(lines["key"] < len(lines["names"]))
        key_lines(lines)
    # an unknown name is counted for each kept reflection line that names it, and for no other
    assert sum(count for count, _ in more["unknown_panels"].values()) == (result[0]["panel_id"] == 0).sum()


def details(text, write_file, panels=("p0",), n_threads=1):
    path = write_file(text)
    rows = bn.index_chunks(path)
    result = read_more(path, rows, panels, n_threads)
    assert_columns_unchanged(result, path, rows, panels, n_threads)
    return result


def shifted(x, y):
    return crystal([reflection()], keys=(f"predict_refine/det_shift x = {x} y = {y} mm",))


def test_each_crystal_keeps_its_own_detector_shift(write_file):
    text = chunk([shifted(0.034, -0.022), crystal([reflection()], keys=()), shifted(-0.5, 0.25)]) + \
        chunk([crystal([reflection()], keys=())]) + chunk([shifted("+1e-3", "-0")])
    more = details(text, write_file)[4]
    assert more["det_shift"].tolist() == np.array([[0.034, -0.022], [0, 0], [-0.5, 0.25], [0, 0], [1e-3, -0.0]],
                                                  np.float32).tolist()
    assert (more["crystal_given"] & 4).tolist() == [4, 0, 4, 0, 4]


NO_SERIAL = {"Image serial number: 1\n": ""}


@pytest.mark.parametrize("keys, replace, serial, hit, indexed_by, given", [
    (("hit = 1", "indexed_by = mosflm-nolatt-nocell", "photon_energy_eV = 9500", "average_camera_length = 0.1 m",
      "num_peaks = 3"), {}, 1, 1, "mosflm-nolatt-nocell", 31),
    (("hit = 0",), {}, 1, 0, None, 8),
    (("hit = 2",), {}, 1, -1, None, 8),
    (("hit = -1",), {}, 1, -1, None, 8),
    (("hit = yes",), {}, 1, -1, None, 8),
    (("hit = 1", "hit = 3"), {}, 1, -1, None, 8),
    ((), {}, 1, -1, None, 8),
    ((), NO_SERIAL, 0, -1, None, 0),
    ((), {"serial number: 1": "serial number: x"}, 0, -1, None, 0),
    ((), {"serial number: 1": "serial number:  123456789012 "}, 123456789012, -1, None, 8),
    (("indexed_by =",), {}, 1, -1, "", 24),
    (("indexed_by = none",), {}, 1, -1, "none", 24),
    (("photon_energy_eV = x", "num_peaks = abc"), {}, 1, -1, None, 8),
    # the line right after the file name is read when it is no event line
    (("hit = 1", "indexed_by = a"), {"Event: //1\nImage serial number: 1\n": ""}, 0, 1, "a", 16 | 64),
    ((), {"Event: //1\n": ""}, 1, -1, None, 8),
], ids=["all-given", "hit-0", "hit-2", "hit-negative", "hit-word", "last-hit-line", "no-hit", "no-serial",
        "serial-not-a-number", "serial-large", "indexed-by-empty", "indexed-by-none", "values-not-numbers",
        "hit-after-name", "serial-after-name"])
def test_image_details_and_absent_markers(write_file, keys, replace, serial, hit, indexed_by, given):
    text = chunk(keys=keys, peaks=False)
    for old, new in replace.items():
        assert old in text
        text = text.replace(old, new)
    more = details(text + chunk(keys=("hit = 1", "indexed_by = x", "num_peaks = 1")), write_file)[4]
    assert more["serial"].tolist() == [serial, 1]
    assert more["hit"].tolist() == [hit, 1]
    assert more["indexed_by"] == [indexed_by, "x"]
    # 32: the chunk has its event line
    assert more["image_given"].tolist() == [given | (32 if "Event:" in text else 0), 8 | 4 | 16 | 32]


@pytest.mark.parametrize("keys, lattice, given", [
    ((), (None, None, None), 0),
    (("lattice_type = triclinic",), ("triclinic", None, None), 8),
    (("centering =   C  ", "unique_axis = ?"), (None, "C", "?"), 16 | 32),
    (("lattice_type =", "centering = P", "unique_axis = *", "lattice_type = cubic"), ("cubic", "P", "*"), 56),
    (("predict_refine/det_shift x = a y = 1 mm", "profile_radius = 0.002 nm^-1"), (None, None, None), 1),
    (("diffraction_resolution_limit = 2.1 nm^-1 or 4.7 A",), (None, None, None), 2),
], ids=["none", "lattice-only", "trimmed", "last-wins", "bad-shift", "resolution"])
def test_crystal_details_and_absent_markers(write_file, keys, lattice, given):
    # a crystal with every value first, so that nothing carries over to the next one
    text = chunk([crystal([reflection()]), crystal([reflection()], keys=keys)])
    more = details(text, write_file)[4]
    assert [more[name][1] for name in ("lattice_type", "centering", "unique_axis")] == list(lattice)
    assert (more["lattice_type"][0], more["centering"][0], more["unique_axis"][0]) == ("tetragonal", "P", "c")
    assert more["crystal_given"].tolist() == [63, given]
    assert more["det_shift"].tolist()[1] == [0.0, 0.0]


def kept(lattice, panel):
    return crystal([reflection(panel="p0"), reflection(h=7, panel=panel)],
                   keys=(f"lattice_type = {lattice}", "centering = P"))


LEFT_OUT_KEYS = ("lattice_type = cubic", "predict_refine/det_shift x = 9 y = 9 mm", "left_out = 1")
LEFT_OUT_REFLECTIONS = [reflection(h=5, panel="lost"), reflection(h=6, panel="a1")]
BAD_VECTORS = ("astar = +0.1 +0.0 +0.0 nm^-1", "bstar = x nm^-1", "cstar = +0.0 +0.0 +0.2 nm^-1")


@pytest.mark.parametrize("left_out, reason", [
    (crystal(LEFT_OUT_REFLECTIONS, cell=BAD_CELL, keys=LEFT_OUT_KEYS), "crystal_cell"),
    (crystal(LEFT_OUT_REFLECTIONS, vectors=BAD_VECTORS, keys=LEFT_OUT_KEYS), "crystal_vector"),
    # cut short before its reflections, by the next crystal's begin line
    (crystal(LEFT_OUT_REFLECTIONS, keys=LEFT_OUT_KEYS)[:8], "crystal_truncated"),
    # cut short in its reflections, by the chunk's end line
    (crystal(LEFT_OUT_REFLECTIONS, keys=LEFT_OUT_KEYS, end_reflections=False, end_crystal=False),
     "crystal_truncated"),
], ids=["bad-cell", "bad-vector", "cut-before-reflections", "cut-in-reflections"])
@pytest.mark.parametrize("n_threads", [1, 2])
def test_left_out_crystal_takes_its_keys_and_panels(write_file, left_out, reason, n_threads):
    cut_in_reflections = "End of reflections" not in left_out
    first = [kept("triclinic", "a1"), left_out] + ([] if cut_in_reflections else [kept("monoclinic", "b1")])
    text = chunk(first) + chunk([kept("hexagonal", "a1")])
    result = details(text, write_file, n_threads=n_threads)
    more = result[4]
    line = {"crystal_cell": BAD_CELL, "crystal_vector": "bstar = x", "crystal_truncated": "--- Begin crystal"}[reason]
    assert result[3] == {reason: (1, offset_of(text, line, 1 if reason == "crystal_truncated" else 0))}
    lattices = ["triclinic"] + ([] if cut_in_reflections else ["monoclinic"]) + ["hexagonal"]
    assert more["lattice_type"] == lattices
    assert more["det_shift"].tolist() == [[0.0, 0.0]] * len(lattices)
    vectors = ("+0.1275510 +0.0000000 +0.0000000 nm^-1", "+0.0000000 +0.1275510 +0.0000000 nm^-1",
               "+0.0000000 +0.0000000 +0.2638522 nm^-1")
    assert key_lines(more["crystal_keys"]) == [
        line for row, lattice in enumerate(lattices)
        for line in [(row, "astar", vectors[0]), (row, "bstar", vectors[1]), (row, "cstar", vectors[2]),
                     (row, "lattice_type", lattice), (row, "centering", "P"), (row, "num_reflections", "2")]]
    second_a1 = offset_of(text, reflection(h=7, panel="a1"))
    assert more["unknown_panels"] == {"a1": (2, second_a1)} | (
        {} if cut_in_reflections else {"b1": (1, offset_of(text, reflection(h=7, panel="b1")))})


def test_crystal_cut_short_by_the_end_of_the_file_takes_its_keys(write_file):
    text = chunk([kept("triclinic", "a1")]) + chunk([crystal([reflection(panel="lost")], keys=LEFT_OUT_KEYS,
                                                             end_reflections=False, end_crystal=False)], end=False)
    # in its reflections, or before them
    for end in (len(text), offset_of(text, "Reflections measured after indexing", 1)):
        path = write_file(text[:end])
        rows = bn.index_chunks(path)
        result = read_more(path, rows)
        assert_columns_unchanged(result, path, rows)
        assert result[3] == {"crystal_truncated": (1, offset_of(text, "--- Begin crystal", 1)),
                             "chunk_unterminated": (1, offset_of(text, BEGIN, 1))}
        assert result[4]["lattice_type"] == ["triclinic"] and result[4]["unknown_panels"] == {"a1": (1, offset_of(
            text, reflection(h=7, panel="a1")))}
        assert {row for row, _, _ in key_lines(result[4]["crystal_keys"])} == {0}


@pytest.mark.parametrize("n_threads", [1, 2, 3])
def test_unknown_panels_counted_with_their_first_lines(write_file, n_threads):
    refl = [reflection(h=h, panel=p) for h, p in enumerate(["p0", "zz", "yy", "zz", "p1"])]
    text = (chunk([crystal(refl[:3]), crystal(refl[3:])]) + chunk() +
            chunk([crystal([reflection(h=20, panel="ww"), reflection(h=21, panel="yy"), reflection(h=22, panel="zz ")])]))
    panels = ("p1", "p0")
    result = details(text, write_file, panels, n_threads)
    unknown = {"zz": (3, offset_of(text, refl[1])), "yy": (2, offset_of(text, refl[2])),
               "ww": (1, offset_of(text, reflection(h=20, panel="ww")))}
    assert result[4]["unknown_panels"] == unknown
    assert result[0]["panel_id"].tolist() == [1, 0, 0, 0, 0, 0, 0, 0]
    # rows in any order: the first line is still the one nearest the file's start
    path = write_file(text)
    backwards = read_more(path, bn.index_chunks(path)[::-1], panels, n_threads)
    assert backwards[4]["unknown_panels"] == unknown


def with_peak_list(lines, filename="a"):
    text = chunk(filename=filename, peaks=False)
    return text.replace(END, "\n".join(["Peaks from peak search", *lines, "End of peak list", END]))


PEAK_HEADING = "  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel"


@pytest.mark.parametrize("lines, peaks, bad", [
    ([PEAK_HEADING, "  10.00   20.00       1.00      100.00   p0", "1.5 -2 0.25 -4942.9 q1"],
     [(10, 20, 1, 100, 0, 0), (1.5, -2, 0.25, -4942.9, 1, 0)], []),
    # without the heading, the first line is a peak
    (["10 20 1 100 q1", "11 21 2 101 p0"], [(10, 20, 1, 100, 1, 0), (11, 21, 2, 101, 0, 0)], []),
    ([PEAK_HEADING], [], []),
    ([], [], []),
    # numbers as Python reads them; a panel the list lacks reads as panel 0
    ([PEAK_HEADING, "1_0.5 +2e1 inf -nan elsewhere"], [(10.5, 20, np.inf, np.nan, 0, 0)], []),
    # lines without four numbers and a panel name, each counted; the heading is not
    ([PEAK_HEADING, "1 2 3 p0", "1 2 3 4 p0"], [(1, 2, 3, 4, 0, 0)], [1]),
    ([PEAK_HEADING, "1 2 3 4 p0", "1 2 x 4 p0", "", PEAK_HEADING, "1 2 3 4"], [(1, 2, 3, 4, 0, 0)], [2, 3, 4, 5]),
], ids=["heading-and-peaks", "no-heading", "heading-only", "empty", "python-numbers", "short", "several"])
@pytest.mark.parametrize("n_threads", [1, 2])
def test_peak_lines(write_file, lines, peaks, bad, n_threads):
    # a chunk before, and one after with a bad line of its own, counted where it is
    text = chunk() + with_peak_list(lines) + with_peak_list(["1 2 3 4 p0", "1 2 3 p0"])
    result = details(text, write_file, ("p0", "q1"), n_threads)
    got = result[4]["peaks"]
    expected = [(10, 20, 1, 100, 0, 0)] + [p[:5] + (1,) for p in peaks] + [(1, 2, 3, 4, 0, 2)]
    for i, name in enumerate([*PEAK_FIELDS, "panel_id", "image_id"]):
        column = np.array([p[i] for p in expected], got[name].dtype)
        assert np.array_equal(got[name], column, equal_nan=name in PEAK_FIELDS), name
    start = offset_of(text, "Peaks from peak search", 1)
    listed = [at for at, _ in lines_of(text.encode()) if at > start][:len(lines)]
    last = text.encode().rindex(b"\n1 2 3 p0\n") + 1
    assert result[3] == {"peak_line": (len(bad) + 1, listed[bad[0]] if bad else last)}
    # peaks name no unknown panel: only reflection lines do
    assert result[4]["unknown_panels"] == {}


def test_key_lines_text_and_rows(write_file):
    header = ("  spaced key   =   a value  with  inner  spaces  ", "a = b = c", "empty =", "= no key", "no sign here",
              "hit = 1", "hit = 0", "Image serial number: 7 = 8", "caf\udcc3 = \udcff\u00e9t\u00e9")
    first = crystal([reflection()], keys=("lattice_type = cubic", "x=1"))
    text = (chunk(event=None, keys=header, peaks=False).replace("Image serial number: 1", "first = line") +
            chunk([first, crystal([reflection()], cell=BAD_CELL), first]) + chunk([first], keys=("last = 1",)))
    result = details(bad(text), write_file)
    more = result[4]
    assert key_lines(more["image_keys"]) == [
        (0, "first", "line"), (0, "spaced key", "a value  with  inner  spaces"), (0, "a", "b = c"), (0, "empty", ""),
        (0, "", "no key"), (0, "hit", "1"), (0, "hit", "0"), (0, "caf\ufffd", "\ufffd\u00e9t\u00e9"),
        *[(1, k, v) for k, v in (("photon_energy_eV", "9500.5"), ("average_camera_length", "0.150000 m"),
                                 ("num_peaks", "2"))],
        (2, "last", "1")]
    assert more["hit"].tolist() == [0, -1, -1] and more["serial"].tolist() == [7, 1, 1]
    lines = key_lines(more["crystal_keys"])
    assert [row for row, _, _ in lines] == [0] * 6 + [1] * 6 + [2] * 6
    assert lines[:6] == [(0, "astar", "+0.1275510 +0.0000000 +0.0000000 nm^-1"),
                         (0, "bstar", "+0.0000000 +0.1275510 +0.0000000 nm^-1"),
                         (0, "cstar", "+0.0000000 +0.0000000 +0.2638522 nm^-1"),
                         (0, "lattice_type", "cubic"), (0, "x", "1"), (0, "num_reflections", "1")]
    assert lines[6:12] == [(1, *line[1:]) for line in lines[:6]] and lines[12:] == [(2, *line[1:]) for line in lines[:6]]
    # one id per name, in the order the names first appear
    assert more["image_keys"]["names"][:4] == ["first", "spaced key", "a", "empty"]
    assert more["crystal_keys"]["key"].tolist() == [0, 1, 2, 3, 4, 5] * 3


# ---------------------------------------------------------------- learning panel names

def test_panel_names_learnt_in_one_pass(write_file):
    """Kept reflections' names in the order they first appear (a left-out crystal's names are
    not learnt), then the names that only peak lines give; the same over any batching, and the
    ids those of a parse that is given the names."""
    def chunk_with(peak_panel, *panels, cell=None):
        text = chunk([crystal([reflection(h=i + 1, panel=p) for i, p in enumerate(panels)],
                              **({"cell": cell} if cell else {}))])
        return text.replace("100.00   p0", f"100.00   {peak_panel}")

    text = ("CrystFEL stream format 2.3\n" + chunk_with("z", "b") + chunk_with("y", "q", cell="Cell parameters 1 nm")
            + chunk_with("z", "a", "b", "c") + chunk_with("x", "a"))
    path = write_file(text)
    rows = bn.index_chunks(path)
    expected_names = ["b", "a", "c", "z", "y", "x"]  # q only in a crystal left out
    for n_threads, given in ((1, rows), (2, rows), (3, rows), (1, rows[::-1].copy())):
        columns, _, _, report, more = bn.read_chunks(path, given, [" ", "p0"], n_threads=n_threads, peaks=True,
                                                     learn_panels=True)
        order = expected_names if given is rows else ["a", "b", "c", "x", "z", "y"]
        assert more["learned_panels"] == order, n_threads
        assert more["unknown_panels"] == {} and report == {"crystal_cell": (1, offset_of(text, "Cell parameters 1 nm"))}
        names = [" ", "p0", *order]
        plain = bn.read_chunks(path, given, names, n_threads=n_threads, peaks=True)
        assert_same_columns(columns, plain[0])
        np.testing.assert_array_equal(more["peaks"]["panel_id"], plain[4]["peaks"]["panel_id"])
    # without learning, the same names are unknown: counted, with their first lines
    _, _, _, _, more = bn.read_chunks(path, rows, [" ", "p0"])
    assert sorted(more["unknown_panels"]) == ["a", "b", "c"] and more["unknown_panels"]["a"][0] == 2
