"""Hostile arguments and special files end in a Python exception, never an abort or a hang.

Each dangerous call runs in a fresh interpreter: a fault there (std::terminate, a read of freed
memory, a blocking open) cannot take the test run down with it, and shows up as a failed test.
"""

import ast
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import brindle_native as bn
from streams import chunk, crystal, reflection

SANITIZED = os.environ.get("BRINDLE_TEST_SANITIZED") == "1"

# The sanitizer's allocator ends the process when a huge allocation is refused, instead of
# letting operator new throw; the module's own handling of the refusal cannot be seen there.
skip_huge_allocation_under_sanitizer = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer runtime aborts on a refused huge allocation before the module sees it")

PRELUDE = """
import sys, threading, os
import numpy as np
import brindle_native as bn

def report(call, within=None):
    # Prints (exception type name, args, notes) of the call, or ("returned", ...). With `within`,
    # the call runs on a thread; one still running after that many seconds prints "blocked".
    outcome = []
    def run():
        try:
            call()
        except BaseException as e:
            outcome.append((type(e).__name__, e.args, getattr(e, "__notes__", [])))
        else:
            outcome.append(("returned", (), []))
    if within is None:
        run()
    else:
        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        worker.join(within)
        if worker.is_alive():
            outcome.append(("blocked", (), []))
    print(repr(outcome[0]), flush=True)
    os._exit(0)
"""


def run_isolated(code, *args):
    """Runs PRELUDE + code in a fresh interpreter; returns the outcome that `report` printed."""
    run = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code), *map(str, args)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"exit status {run.returncode}\n{run.stderr[-3000:]}"
    return ast.literal_eval(run.stdout.strip().splitlines()[-1])


@pytest.fixture
def stream_path(write_file):
    c = crystal([reflection(h=1, panel="p0"), reflection(h=2, panel="p0")])
    return write_file(chunk([c], filename="a.h5") + chunk(filename="b.h5") + chunk([c, c], filename="c.h5"))


NOT_STR = "'int' object is not an instance of 'str'"

# (call, parameter that gets the sequence); SEQ stands for the hostile sequence.
TEXT_LIST_CALLS = {
    "parse_chunks-panel_names": ("bn.parse_chunks(sys.argv[1], bn.index_chunks(sys.argv[1]), SEQ)", "panel_names"),
    "write_stream-filenames": ("bn.write_stream(sys.argv[2], {}, SEQ, [], [], None, None, None, '')", "filenames"),
    "write_stream-events": ("bn.write_stream(sys.argv[2], {}, [], SEQ, [], None, None, None, '')", "events"),
    "write_stream-panel_names": ("bn.write_stream(sys.argv[2], {}, [], [], SEQ, None, None, None, '')",
                                 "panel_names"),
}

# Sequences that declare far more items than memory holds; the first non-str item must fail
# before anything is reserved for the declared length.
DECLARED_SEQUENCES = {
    "range-10**10": "range(10**10)",
    "range-2**62": "range(2**62)",
    "three-str-then-int": "Declared(2**62, good=3)",
}

DECLARED_CLASS = """
import collections.abc
class Declared(collections.abc.Sequence):
    def __init__(self, n, good):
        self.n, self.good = n, good
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        return "p0" if i < self.good else 5
"""


@pytest.mark.parametrize("sequence", DECLARED_SEQUENCES.values(), ids=DECLARED_SEQUENCES.keys())
@pytest.mark.parametrize("call,param", TEXT_LIST_CALLS.values(), ids=TEXT_LIST_CALLS.keys())
def test_text_list_with_a_huge_declared_length_fails_on_its_item(stream_path, tmp_path, call, param, sequence):
    out = tmp_path / "out.stream"
    code = DECLARED_CLASS + f"SEQ = {sequence}\nreport(lambda: {call})\n"
    assert run_isolated(code, stream_path, out) == ("TypeError", (NOT_STR,), [f"while processing '{param}'"])
    assert not out.exists()


@skip_huge_allocation_under_sanitizer
@pytest.mark.parametrize("n_rows", [10**10, 2**57])
def test_broadcast_chunk_rows_beyond_memory_raise_memory_error(stream_path, n_rows):
    code = f"""
    rows = bn.index_chunks(sys.argv[1])
    report(lambda: bn.parse_chunks(sys.argv[1], np.broadcast_to(rows[:1], ({n_rows}, 4)), []))
    """
    assert run_isolated(code, stream_path) == ("MemoryError", ("out of memory",), [])


def test_broadcast_chunk_rows_that_fit_are_parsed(stream_path):
    rows = bn.index_chunks(stream_path)
    columns, filenames, _, _ = bn.parse_chunks(stream_path, np.broadcast_to(rows[2:3], (3, 4)), ["p0"])
    assert filenames == ["c.h5"] * 3
    assert columns["crystal_in_image"].tolist() == [0, 1] * 3


@pytest.mark.parametrize("shape", [(0, 4), (1, 4), (12,), (500, 4)])
def test_chunk_rows_are_copied_before_panel_names_run_code(stream_path, shape):
    """A panel_names sequence that resizes the chunks array (freeing the memory its rows were in)
    does not change which rows are parsed: they were copied when `chunks` was checked."""
    code = f"""
    import collections.abc
    rows = bn.index_chunks(sys.argv[1]).copy()  # owns its data, so it can be resized
    class Resizing(collections.abc.Sequence):
        def __len__(self):
            rows.resize({shape}, refcheck=False)
            return 1
        def __getitem__(self, i):
            if i != 0:
                raise IndexError(i)
            rows.resize({shape}, refcheck=False)
            return "p0"
    def call():
        columns, filenames, events, report_ = bn.parse_chunks(sys.argv[1], rows, Resizing())
        assert rows.shape == {shape}, rows.shape
        raise Exception(filenames, columns["hkl"].tolist(), columns["image_id"].tolist(), report_)
    report(call)
    """
    columns, filenames, _, report_ = bn.parse_chunks(stream_path, bn.index_chunks(stream_path), ["p0"])
    expected = (filenames, columns["hkl"].tolist(), columns["image_id"].tolist(), report_)
    assert run_isolated(code, stream_path) == ("Exception", expected, [])


BY_RANGES = "stream files are read by byte ranges, and only a regular file has a fixed size and offsets to read them at"
REFUSED_FIFO = "cannot read a FIFO (named pipe) as a stream file: " + BY_RANGES
REFUSED_DEVICE = "cannot read a character device as a stream file: " + BY_RANGES

SPECIAL_CALLS = {
    "index": "bn.index_chunks(PATH)",
    "index-2-threads": "bn.index_chunks(PATH, n_threads=2)",
    "index-max-crystals": "bn.index_chunks(PATH, max_crystals=1)",
    "parse": "bn.parse_chunks(PATH, np.array([[0, 100, 0, 0]]), [])",
    "parse-2-threads": "bn.parse_chunks(PATH, np.array([[0, 100, 0, 0], [100, 200, 0, 0]]), [], n_threads=2)",
}


@pytest.fixture
def special_file(tmp_path):
    """The path of a FIFO with no writer, /dev/zero or a directory, with the error it gives."""
    def make(kind):
        if kind == "fifo":
            path = tmp_path / "fifo"
            os.mkfifo(path)
            return path, ("OSError", (REFUSED_FIFO,), [])
        if kind == "dev-zero":
            if not os.path.exists("/dev/zero"):
                pytest.skip("no /dev/zero")
            return "/dev/zero", ("OSError", (REFUSED_DEVICE,), [])
        return tmp_path, ("IsADirectoryError", ("Is a directory (os error 21)",), [])
    return make


@pytest.mark.parametrize("kind", ["fifo", "dev-zero", "directory"])
@pytest.mark.parametrize("call", SPECIAL_CALLS.values(), ids=SPECIAL_CALLS.keys())
def test_special_files_are_refused_at_once(special_file, kind, call):
    """Refused before any read: a FIFO's open does not wait for a writer, /dev/zero is not read
    until memory runs out. Each call must be answered within a second."""
    path, expected = special_file(kind)
    code = f"PATH = sys.argv[1]\nreport(lambda: {call}, within=1.0)\n"
    assert run_isolated(code, path) == expected


def test_symlink_to_a_regular_file_is_read_as_the_file(stream_path, tmp_path):
    link = tmp_path / "link.stream"
    link.symlink_to(stream_path)
    assert np.array_equal(bn.index_chunks(link), bn.index_chunks(stream_path))
