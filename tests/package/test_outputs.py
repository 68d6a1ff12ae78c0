"""Where the commands' and StreamWriter's output goes: a regular file is replaced by rename, a
symbolic link is followed to the file it leads to, a FIFO is written straight through, '-' is
standard output, an output that is an input is refused; and file names that are not UTF-8."""

import dataclasses
import io
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

import brindle
from cli_helpers import leftovers, one_line_error, run, write_sample

# Each command that writes a file, with its output option last; "{out}" is replaced by the target.
WRITERS = {
    "select": ["select", "{src}", "--indexed-only", "-o", "{out}"],
    "select-parsed": ["select", "{src}", "--max-crystals", "5", "-o", "{out}"],
    "convert-stream": ["convert", "{src}", "{src}", "--format", "stream", "-o", "{out}"],
    "convert-csv": ["convert", "{src}", "--format", "csv", "--level", "crystals", "-o", "{out}"],
    "convert-parquet": ["convert", "{src}", "--format", "parquet", "-o", "{out}"],
    "convert-npz": ["convert", "{src}", "--format", "npz", "-o", "{out}"],
    "sample": ["sample", "--images", "7", "-o", "{out}"],
    "cells-plot": ["cells", "{src}", "--plot", "{out}.png"],
}


@pytest.fixture(scope="module")
def src(tmp_path_factory):
    return write_sample(tmp_path_factory.mktemp("outputs") / "run.stream", 30)


def argv_for(name, src, out):
    return [a.replace("{src}", str(src)).replace("{out}", str(out)) for a in WRITERS[name]]


def written_to_file(capsys, name, src, folder):
    """What the command writes to a new regular file."""
    folder.mkdir()
    out = folder / "out"
    result = run(capsys, *argv_for(name, src, out))
    assert result.status == 0, result.err
    return (folder / ("out.png" if name == "cells-plot" else "out")).read_bytes()


def read_while(fifo, action):
    """Run ``action`` while a thread reads ``fifo`` to its end; (action's result, bytes read).

    The test holds a writer of its own open meanwhile, so the reader never waits for ever (and
    reads nothing when the action wrote elsewhere, such as a file that replaced the FIFO)."""
    got = []

    def reader():
        with open(fifo, "rb") as f:
            got.append(f.read())

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    while True:
        try:
            held = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # once the reader is there
            break
        except OSError:
            thread.join(0.01)
    try:
        result = action()
    finally:
        os.close(held)
    thread.join()
    return result, got[0]


@pytest.mark.parametrize("name", WRITERS)
def test_a_fifo_is_written_straight_through(capsys, tmp_path, src, name):
    expected = written_to_file(capsys, name, src, tmp_path / "regular")
    fifo = tmp_path / ("out.png" if name == "cells-plot" else "out")
    os.mkfifo(fifo)
    result, data = read_while(fifo, lambda: run(capsys, *argv_for(name, src, tmp_path / "out")))
    assert result.status == 0, result.err
    if name == "convert-npz":  # a zip written in one pass marks its sizes after each member
        got, want = np.load(io.BytesIO(data)), np.load(io.BytesIO(expected))
        assert sorted(got.files) == sorted(want.files)
        for key in want.files:
            np.testing.assert_array_equal(got[key], want[key])
    else:
        assert data == expected
    assert fifo.is_fifo()
    assert leftovers(tmp_path, {"regular", fifo.name}) == []


@pytest.mark.parametrize("name", ["select", "convert-csv", "convert-parquet", "sample"])
def test_a_socket_is_connected_to_and_written(capsys, tmp_path, src, name):
    expected = written_to_file(capsys, name, src, tmp_path / "regular")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(tmp_path / "out"))
    server.listen(1)
    server.settimeout(0.1)
    got = []
    finished = threading.Event()

    def receive():
        while True:
            done = finished.is_set()  # once the command has ended, one more look for its connection
            try:
                connection, _ = server.accept()
            except TimeoutError:
                if done:
                    return
                continue
            with connection:
                connection.settimeout(None)
                got.append(b"".join(iter(lambda: connection.recv(2**16), b"")))
            return

    thread = threading.Thread(target=receive, daemon=True)
    thread.start()
    try:
        result = run(capsys, *argv_for(name, src, tmp_path / "out"))
    finally:
        finished.set()
        thread.join()
        server.close()
    assert result.status == 0, result.err
    assert got == [expected]
    assert (tmp_path / "out").is_socket()


@pytest.mark.parametrize("name", WRITERS)
@pytest.mark.parametrize("links", ["link", "chain", "dangling"])
def test_a_symlink_stays_and_the_file_it_leads_to_is_replaced(capsys, tmp_path, src, name, links):
    expected = written_to_file(capsys, name, src, tmp_path / "regular")
    data_dir, link_dir = tmp_path / "data", tmp_path / "links"
    data_dir.mkdir()
    link_dir.mkdir()
    suffix = ".png" if name == "cells-plot" else ""
    real = data_dir / ("real" + suffix)
    if links != "dangling":
        real.write_bytes(b"stale")
    link = link_dir / ("out" + suffix)
    if links == "chain":
        (link_dir / ("middle" + suffix)).symlink_to(real)
        link.symlink_to(link_dir / ("middle" + suffix))
    else:
        link.symlink_to(real)
    result = run(capsys, *argv_for(name, src, link_dir / "out"))
    assert result.status == 0, result.err
    assert link.is_symlink() and os.path.realpath(link) == str(real)
    assert real.read_bytes() == expected
    assert leftovers(data_dir, {real.name}) == []
    assert leftovers(link_dir, {link.name, "middle" + suffix}) == []


def run_bytes(*argv, cwd, stdout=subprocess.PIPE):
    return subprocess.run([sys.executable, "-m", "brindle", *map(str, argv)], stdout=stdout,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=120)


@pytest.mark.parametrize("name", ["select", "select-parsed", "convert-stream", "convert-csv", "sample"])
def test_dash_writes_to_standard_output(capsys, tmp_path, src, name):
    expected = written_to_file(capsys, name, src, tmp_path / "regular")
    done = run_bytes(*argv_for(name, src, "-"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
    assert b"wrote standard output" in done.stderr
    assert leftovers(tmp_path, {"regular"}) == []


@pytest.mark.parametrize("name, needle", [
    ("convert-parquet", "parquet"), ("convert-npz", "npz"), ("cells-plot", "carries the table"),
])
def test_dash_is_refused_where_standard_output_cannot_take_it(capsys, tmp_path, monkeypatch, src, name,
                                                              needle):
    monkeypatch.chdir(tmp_path)
    argv = [a if a != "{out}.png" else "-" for a in WRITERS[name]]
    result = run(capsys, *[a.replace("{src}", str(src)).replace("{out}", "-") for a in argv])
    one_line_error(result, "-:", needle)
    assert result.out == "" or name == "cells-plot"
    assert leftovers(tmp_path, set()) == []


def test_dash_is_refused_for_mtz(capsys, tmp_path, monkeypatch, src):
    pytest.importorskip("gemmi")
    monkeypatch.chdir(tmp_path)
    result = run(capsys, "convert", src, "-o", "-", "--format", "mtz", "--spacegroup", "C 2 2 21")
    one_line_error(result, "-:", "mtz")
    assert result.out == ""
    assert leftovers(tmp_path, set()) == []


@pytest.mark.parametrize("name", ["select", "select-parsed", "convert-stream", "convert-csv", "cells-plot"])
@pytest.mark.parametrize("alias", ["same", "dotted", "symlink", "hardlink"])
def test_an_output_that_is_an_input_is_refused(capsys, tmp_path, src, name, alias):
    victim = tmp_path / ("in.png" if name == "cells-plot" else "in.stream")
    victim.write_bytes(src.read_bytes())
    given = {"same": victim, "dotted": tmp_path / "." / victim.name,
             "symlink": tmp_path / "via-link", "hardlink": tmp_path / "via-hardlink"}[alias]
    if alias == "symlink":
        given.symlink_to(victim)
    elif alias == "hardlink":
        os.link(victim, given)
    argv = argv_for(name, victim, str(given).removesuffix(".png"))
    if name == "cells-plot":
        argv = ["cells", str(victim), "--plot", str(given)]
    result = run(capsys, *argv)
    one_line_error(result, str(given), "input")
    assert victim.read_bytes() == src.read_bytes()


def test_standard_output_redirected_to_the_input_is_refused(tmp_path, src):
    victim = tmp_path / "in.stream"
    victim.write_bytes(src.read_bytes())
    with open(victim, "ab") as appended:
        done = run_bytes("select", victim, "--indexed-only", "-o", "-", cwd=tmp_path, stdout=appended)
    assert done.returncode == 2
    assert b"standard output is the input" in done.stderr
    assert victim.read_bytes() == src.read_bytes()


# The library: StreamWriter and Stream.write ---------------------------------------------------


def test_stream_write_follows_a_link_and_writes_a_fifo_through(tmp_path, src):
    stream = brindle.read_stream(src)
    real = tmp_path / "real.stream"
    real.write_bytes(b"stale")
    link = tmp_path / "link.stream"
    link.symlink_to(real)
    stream.write(link)
    assert link.is_symlink() and real.read_bytes() == src.read_bytes()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    _, data = read_while(fifo, lambda: stream.write(fifo))
    assert data == src.read_bytes() and fifo.is_fifo()
    assert leftovers(tmp_path, {"real.stream", "link.stream", "fifo"}) == []


def test_stream_writer_writes_to_a_descriptor_and_leaves_it_open(tmp_path, src):
    index = brindle.index_stream(src)
    read, write = os.pipe()
    chunks = []
    thread = threading.Thread(target=lambda: chunks.append(os.fdopen(read, "rb").read()))
    thread.start()
    with brindle.StreamWriter(write) as writer:
        writer.append_chunks(index)
    os.write(write, b"after")  # still open
    os.close(write)
    thread.join()
    assert chunks[0] == src.read_bytes() + b"after"


@pytest.mark.parametrize("target", ["descriptor", "fifo"])
def test_a_stream_from_its_columns_goes_straight_through_too(tmp_path, src, target, monkeypatch):
    # Written from its columns (an edited copy), which takes a scratch file: never beside a
    # special target (whose folder may be /dev) nor in the working folder for a descriptor.
    monkeypatch.chdir(tmp_path)
    made = []
    mkstemp = tempfile.mkstemp

    def recorded(*args, **kwargs):
        fd, name = mkstemp(*args, **kwargs)
        made.append(os.path.dirname(os.path.abspath(name)))
        return fd, name

    monkeypatch.setattr(tempfile, "mkstemp", recorded)
    stream = brindle.read_stream(src)
    edited = dataclasses.replace(stream, columns={**stream.columns, "I": stream.columns["I"] * 2})
    with pytest.warns(brindle.FixedValuesWarning):
        edited.write(tmp_path / "regular.stream")
    expected = (tmp_path / "regular.stream").read_bytes()
    made.clear()
    folder = tmp_path / "special"
    folder.mkdir()
    if target == "descriptor":
        read, write = os.pipe()
        chunks = []
        thread = threading.Thread(target=lambda: chunks.append(os.fdopen(read, "rb").read()))
        thread.start()
        try:
            with pytest.warns(brindle.FixedValuesWarning), brindle.StreamWriter(write) as writer:
                writer.append(edited)
        finally:
            os.close(write)
            thread.join()
        data = chunks[0]
    else:
        fifo = folder / "fifo"
        os.mkfifo(fifo)
        with pytest.warns(brindle.FixedValuesWarning):
            _, data = read_while(fifo, lambda: edited.write(fifo))
    assert data == expected
    assert leftovers(folder, {"fifo"}) == []
    assert made and str(folder) not in made and str(tmp_path) not in made


# File names that are not UTF-8 ----------------------------------------------------------------

RAW_NAME = b"n\xff\xfeame.stream"
SHOWN_NAME = "n\\xff\\xfeame.stream"


@pytest.fixture
def odd_name(tmp_path, src):
    """A stream file whose name holds bytes that are not UTF-8, in a folder of its own."""
    folder = tmp_path / "odd"
    folder.mkdir()
    path = os.path.join(os.fsencode(folder), RAW_NAME)
    with open(path, "wb") as f:
        f.write(src.read_bytes())
    return os.fsdecode(path)


@pytest.mark.parametrize("fmt, level", [
    ("parquet", "reflections"), ("csv", "reflections"), ("csv", "images"), ("npz", None),
])
def test_convert_carries_the_name_escaped(capsys, tmp_path, odd_name, fmt, level):
    out = tmp_path / f"out.{fmt}"
    result = run(capsys, "convert", odd_name, "-o", out, *(["--level", level] if level else []))
    assert result.status == 0, result.err
    assert result.err.count("not UTF-8") == 1 and SHOWN_NAME in result.err
    if fmt == "npz":
        files = set(np.load(out)["input_file"].tolist())
    elif fmt == "parquet":
        import pyarrow.parquet as pq
        files = set(pq.read_table(out).column("file").to_pylist())
    else:
        import pyarrow.csv as pcsv
        files = set(pcsv.read_csv(out).column("file").to_pylist())
    assert files == {os.path.join(os.path.dirname(odd_name), SHOWN_NAME)}


def test_cells_plot_titles_the_name_escaped(capsys, tmp_path, odd_name):
    pytest.importorskip("matplotlib")
    out = tmp_path / "cells.png"
    result = run(capsys, "cells", odd_name, "--plot", out)
    assert result.status == 0, result.err
    assert out.read_bytes().startswith(b"\x89PNG")
    assert result.err.count("not UTF-8") == 1


def test_info_json_is_valid_utf8(capsys, odd_name):
    result = run(capsys, "info", "--json", odd_name)
    assert result.status == 0, result.err
    record = json.loads(result.out.encode("utf-8"))
    assert record["file"].encode("utf-8").endswith(SHOWN_NAME.encode())


@pytest.mark.parametrize("argv", [
    ["info", "{in}"], ["check", "{in}"], ["cells", "{in}", "--plot", "{in}.png"], ["select", "{in}", "-o", "{in}.out"],
    ["convert", "{in}", "-o", "{in}.csv"], ["info", "{in}.missing"], ["select", "{in}", "-o", "{in}"],
])
def test_no_command_fails_on_the_name_with_strict_streams(tmp_path, odd_name, argv):
    """Standard output and error as pipes that refuse what is not UTF-8."""
    env = dict(os.environ, PYTHONIOENCODING="utf-8:strict")
    done = subprocess.run([sys.executable, "-m", "brindle", *(a.replace("{in}", odd_name) for a in argv)],
                          capture_output=True, env=env, timeout=120)
    assert b"Unicode" not in done.stderr and b"Traceback" not in done.stderr, done.stderr
    done.stdout.decode("utf-8")
    done.stderr.decode("utf-8")
    assert done.returncode in (0, 2)
    assert SHOWN_NAME.encode() in done.stdout + done.stderr


# Signals while a temporary file is made -------------------------------------------------------


def test_a_signal_taken_by_another_thread_waits_for_the_end_of_the_block():
    # A library's threads (Arrow's pools, say) do not block the signal, so the kernel may hand it
    # to one of them; the handler must still not run inside the block, where a temporary file
    # may exist without its name stored for the cleanup. The sender is started before the block,
    # as such threads are, so that it does not inherit what the block does to the main thread.
    from brindle._files import signals_deferred

    go = threading.Event()

    def send():
        go.wait()
        # to this thread itself: it takes the signal before pthread_kill returns, so the
        # handler is due by the time the block's thread has joined it (a signal to the process
        # may be taken by a thread that runs only after the block has ended)
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    reached = []
    # Python's own handler, whatever an earlier test or library left there (the signal is
    # raised again at the end of the block under the handler found, and ignored if that ignores it)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            with signals_deferred():
                go.set()
                sender.join()
                for _ in range(10_000):  # a chance for a pending handler to run here
                    pass
                reached.append("end of block")
    finally:
        signal.signal(signal.SIGINT, previous)
    assert reached == ["end of block"]
