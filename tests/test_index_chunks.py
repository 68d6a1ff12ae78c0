"""index_chunks: chunk rows of real and generated files, serial and in parallel segments."""

import random

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import brindle_native as bn
from conftest import CORPUS_COUNTS, corpus_params

BEGIN = "----- Begin chunk -----"
END = "----- End chunk -----"
CRYSTAL = "--- Begin crystal"
REFL = "Reflections measured after indexing"
REFL_END = "End of reflections"
HEADING = "   h    k    l          I   sigma(I)       peak background  fs/px  ss/px panel"
ROW = "   1    2    3     100.00      10.00      50.00       1.00  100.5  200.5 q0a0"
THREADS = [0, 1, 2, 4, 64]


def rows(path, **kw):
    return bn.index_chunks(path, **kw).tolist()


def offsets(text):
    """Byte offset of every line of text."""
    out, pos = [], 0
    for line in text.encode().splitlines(keepends=True):
        out.append(pos)
        pos += len(line)
    return out


def chunk(n_crystals=0, n_refl=0, extra=""):
    body = [BEGIN, "Image filename: a.h5", "Event: //1", "num_peaks = 0"]
    for _ in range(n_crystals):
        body += [CRYSTAL, "Cell parameters 1 2 3 nm, 90 90 90 deg", REFL, HEADING] + [ROW] * n_refl
        body += [REFL_END, "--- End crystal"]
    body.append(END)
    return "\n".join(body) + "\n" + extra


@pytest.mark.parametrize("n_threads", THREADS)
def test_result_array_form(write_file, n_threads):
    result = bn.index_chunks(write_file(chunk(1, 2) * 3), n_threads=n_threads)
    assert result.dtype == np.int64 and result.shape == (3, 4)
    assert result.flags.c_contiguous and result.flags.writeable
    assert result.base is not None and result.base.base is not None  # view -> flat array -> owner
    result[0, 0] = 7  # writeable memory that the array owns through its base chain
    assert result[0, 0] == 7


@pytest.mark.parametrize("n_threads", THREADS)
@pytest.mark.parametrize("text", ["", "\n", "CrystFEL stream format 2.3\nno chunks here\n", " " + BEGIN + "\n"])
def test_files_without_chunks(write_file, text, n_threads):
    result = bn.index_chunks(write_file(text), n_threads=n_threads)
    assert result.shape == (0, 4) and result.dtype == np.int64


@pytest.mark.parametrize("n_threads", THREADS)
def test_rows_cover_the_file_after_the_header(write_file, n_threads):
    header = f"CrystFEL stream format 2.3\n{CRYSTAL}\n{REFL}\n{HEADING}\n{ROW}\n{ROW}\n{REFL_END}\n"
    text = header + chunk(2, 3) + chunk(0) + chunk(1, 1, extra="trailing text\nmore\n")
    at = offsets(text)
    starts = [o for o, line in zip(at, text.splitlines()) if line == BEGIN]
    size = len(text.encode())
    assert rows(write_file(text), n_threads=n_threads) == [
        [starts[0], starts[1], 2, 6], [starts[1], starts[2], 0, 0], [starts[2], size, 1, 1]]


@pytest.mark.parametrize("text, expected", [
    # a chunk without an end line ends where the next begins; a stray end line changes nothing
    (f"{BEGIN}\nx\n{BEGIN}\n{END}\n{END}\n", [[0, 26, 0, 0], [26, 94, 0, 0]]),
    # two begin lines in a row: the first chunk holds only its begin line
    (f"{BEGIN}\n{BEGIN}\n{CRYSTAL}\n", [[0, 24, 0, 0], [24, 66, 1, 0]]),
    # a leading blank hides the marker; anything may follow it
    (f"{BEGIN}\n {BEGIN}\n{BEGIN} x\n", [[0, 49, 0, 0], [49, 75, 0, 0]]),
    (f"{BEGIN}\n {CRYSTAL}\n{CRYSTAL}x\n", [[0, 62, 1, 0]]),
])
@pytest.mark.parametrize("n_threads", THREADS)
def test_marker_rules(write_file, text, expected, n_threads):
    assert rows(write_file(text), n_threads=n_threads) == expected


TEN = "1 2 3 4 5 6 7 8 9 p"


@pytest.mark.parametrize("body, n_obs", [
    ([REFL, HEADING, TEN, "1 2 3 4 5 6 7 8 9", TEN + " extra", REFL_END, TEN], 2),
    ([REFL, TEN, TEN, REFL_END], 1),  # the line after the opener is the heading, whatever it holds
    ([REFL, REFL_END, TEN, TEN, REFL_END, TEN], 2),  # an end line right after the opener is the heading
    ([REFL, HEADING, TEN, "", "\t1\v2\f3\r4 5 6 7 8 9 10", END, TEN], 2),  # an end-chunk line closes the list
    ([REFL, HEADING, TEN, CRYSTAL, TEN], 2),  # crystals inside an open list do not count
    ([REFL, "\x01 2 3 4 5 6 7 8 9 \xe9", TEN], 1),
])
def test_reflection_line_counting(write_file, body, n_obs):
    text = "\n".join([BEGIN] + body) + "\n" + BEGIN + "\n"
    result = rows(write_file(text))
    assert result[0][3] == n_obs
    assert result[0][2] == 0


def test_list_left_open_is_closed_by_next_chunk(write_file):
    text = "\n".join([BEGIN, CRYSTAL, REFL, HEADING, TEN, BEGIN, TEN, CRYSTAL]) + "\n"
    assert [r[2:] for r in rows(write_file(text))] == [[1, 1], [1, 0]]


@pytest.mark.parametrize("n_threads", THREADS)
def test_crlf_offsets_count_carriage_returns(write_file, n_threads):
    text = chunk(1, 2) + chunk(0) + chunk(2, 1)
    crlf = text.replace("\n", "\r\n")
    lf_rows = rows(write_file(text))
    crlf_rows = rows(write_file(crlf), n_threads=n_threads)
    assert [r[2:] for r in crlf_rows] == [r[2:] for r in lf_rows]
    starts = [o for o, line in zip(offsets(crlf), crlf.splitlines()) if line == BEGIN]
    assert [r[0] for r in crlf_rows] == starts
    assert crlf_rows[-1][1] == len(crlf)


@pytest.mark.parametrize("n_threads", THREADS)
def test_lines_longer_than_the_read_buffer(write_file, n_threads):
    long_line = "x" * 200_000
    text = chunk(1, 2) + long_line + "\n" + chunk(1, 1) + BEGIN + " " + long_line + "\n" + chunk(0)
    result = rows(write_file(text), n_threads=n_threads)
    assert [r[2:] for r in result] == [[1, 2], [1, 1], [0, 0], [0, 0]]
    assert result[2][0] == text.index(BEGIN + " x")


@pytest.mark.parametrize("limit, expected_rows", [
    (None, 4), (100, 4), (2, 1), (3, 3), (5, 3), (6, 4), (1, 1), (0, 1), (-1, 1), (-2 ** 63, 1),
])
@pytest.mark.parametrize("n_threads", [1, 4])
def test_max_crystals(write_file, limit, expected_rows, n_threads):
    text = chunk(2, 1) + chunk(0) + chunk(3, 1) + chunk(1, 2)
    path = write_file(text)
    full = rows(path)
    assert rows(path, max_crystals=limit, n_threads=n_threads) == full[:expected_rows]


def test_max_crystals_last_row_ends_at_next_start_or_file_end(write_file):
    text = chunk(2) + chunk(0) + chunk(3)
    path = write_file(text)
    assert rows(path, max_crystals=3)[-1][1] == len(text)
    path = write_file(text + chunk(1))
    assert rows(path, max_crystals=3)[-1][1] == len(text)


def test_max_crystals_without_chunks(write_file):
    assert rows(write_file("header only\n"), max_crystals=0) == []


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_counts_and_thread_counts(path):
    n_chunks, n_crystals, n_refl = CORPUS_COUNTS[path.name]
    result = bn.index_chunks(path)
    assert result.shape == (n_chunks, 4)
    assert result[:, 2].sum() == n_crystals
    assert result[:, 3].sum() == n_refl
    assert result[-1, 1] == path.stat().st_size
    assert np.array_equal(result[1:, 0], result[:-1, 1])
    data = path.read_bytes()
    assert all(data[start:start + 23] == BEGIN.encode() for start in result[:, 0])
    for n_threads in THREADS:
        assert np.array_equal(bn.index_chunks(path, n_threads=n_threads), result)


def random_stream(seed, n_chunks):
    """A stream with a header, varied chunks, odd lines, and CRLF in some places."""
    rng = random.Random(seed)
    parts = ["CrystFEL stream format 2.3\n" + "geometry line\n" * rng.randrange(50)]
    for _ in range(n_chunks):
        text = chunk(rng.randrange(4), rng.randrange(30))
        if rng.random() < 0.1:
            text = text.replace(f"{REFL_END}\n", "", 1)
        if rng.random() < 0.1:
            text += "x" * rng.randrange(70_000, 140_000) + "\n"
        if rng.random() < 0.2:
            text = text.replace("\n", "\r\n")
        parts.append(text)
    return "".join(parts) + "trailing junk without a newline"


@pytest.mark.parametrize("seed", range(4))
def test_generated_files_same_rows_for_every_thread_count(write_file, seed):
    path = write_file(random_stream(seed, 300))
    expected = bn.index_chunks(path)
    assert len(expected) == 300
    for n_threads in THREADS[1:]:
        assert np.array_equal(bn.index_chunks(path, n_threads=n_threads), expected)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.sampled_from([BEGIN, END, CRYSTAL, REFL, REFL_END, TEN, "", " " + BEGIN, "x" * 100,
                                 BEGIN + "\r", "a\rb"]), max_size=60),
       st.integers(2, 9))
def test_any_line_mix_same_rows_in_parallel(tmp_path_factory, lines, n_threads):
    path = tmp_path_factory.mktemp("mix") / "s.stream"
    path.write_text("\n".join(lines))
    assert np.array_equal(bn.index_chunks(path, n_threads=n_threads), bn.index_chunks(path))
