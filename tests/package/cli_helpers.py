"""Shared helpers of the command-line tests: running `brindle` in-process and as a subprocess,
sample and damaged stream files."""

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios
from dataclasses import dataclass
from pathlib import Path

import pytest

from brindle import _sample
from brindle.cli import main
from conftest import CORPUS_DIR

XGANDALF = CORPUS_DIR / "cspad64_xgandalf-cell_crystfel-0.9.1.stream"
# the real files: such a test skips where the folder is absent, and fails under CI (see conftest)
needs_corpus = pytest.mark.corpus


@dataclass
class Result:
    status: int
    out: str
    err: str


def run(capsys, *argv):
    """``brindle argv`` through main(), with what it printed."""
    status = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return Result(status, captured.out, captured.err)


def run_process(*argv, cwd=None, timeout=120):
    """``python -m brindle argv`` as a real process (environment inherited)."""
    done = subprocess.run([sys.executable, "-m", "brindle", *map(str, argv)], capture_output=True,
                          text=True, cwd=cwd, timeout=timeout)
    return Result(done.returncode, done.stdout, done.stderr)


def run_on_terminal(*argv, timeout=120):
    """``python -m brindle argv`` with standard error on a pseudo-terminal of 100 columns;
    returns the status, standard output and what the terminal received."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen([sys.executable, "-m", "brindle", *map(str, argv)],
                               stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    received = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the terminal closes when the process ends
            break
        if not data:
            break
        received += data
    os.close(master)
    out = process.stdout.read().decode()
    process.stdout.close()
    return Result(process.wait(timeout=timeout), out, received.decode("utf-8", "replace"))


def one_line_error(result, *needles):
    """The run failed with status 2 and one line on stderr holding each of ``needles``."""
    assert result.status == 2, result
    lines = result.err.strip().splitlines()
    assert len(lines) == 1, result.err
    assert "Traceback" not in result.err
    for needle in needles:
        assert needle in lines[0], (needle, lines[0])


def write_sample(path, n_images, seed=_sample.DEFAULT_SEED):
    _sample.write_images(path, n_images, seed)
    return Path(path)


def with_unknown_panel(path, last=False):
    """A copy of the xgandalf corpus file at ``path`` whose first (or last) crystal's first
    reflection names the panel "zz9", which its geometry does not list."""
    lines = XGANDALF.read_text().split("\n")
    starts = [i for i, line in enumerate(lines) if line.startswith("Reflections measured")]
    i = (starts[-1] if last else starts[0]) + 2
    lines[i] = lines[i].rsplit(" ", 1)[0] + " zz9"
    path.write_text("\n".join(lines))
    return path


def leftovers(folder, keep):
    """Files in ``folder`` other than ``keep`` (temporary files a run should have removed)."""
    return sorted(p.name for p in Path(folder).iterdir() if p.name not in keep)


def line_offsets(data):
    """The byte offset of the start of each line of ``data``."""
    offsets = [0]
    for i, byte in enumerate(data):
        if byte == 10:
            offsets.append(i + 1)
    return offsets


# Reading stream files as text, apart from brindle: what the tests compare the commands with.

BEGIN_CHUNK, END_CHUNK = b"----- Begin chunk -----", b"----- End chunk -----"


def chunks_from_text(data):
    """The header and the chunks of a stream file's bytes, each chunk from its begin line through
    its end line; every line after the header belongs to a chunk."""
    header, chunks, current = [], [], None
    for line in data.splitlines(keepends=True):
        if line.startswith(BEGIN_CHUNK):
            assert current is None, "a chunk begins inside another"
            current = [line]
        elif current is not None:
            current.append(line)
            if line.startswith(END_CHUNK):
                chunks.append(b"".join(current))
                current = None
        else:
            assert not chunks, f"a line between chunks: {line!r}"
            header.append(line)
    assert current is None, "the last chunk does not end"
    return b"".join(header), chunks


def key_values(chunk, key):
    """The values of the chunk's lines ``key = value``, stripped, as text."""
    prefix = key.encode() + b" = "
    return [line[len(prefix):].strip().decode() for line in chunk.split(b"\n") if line.startswith(prefix)]


def peak_lines(chunk):
    """(fs, ss, 1/d, intensity, panel) of each line of the chunk's peak list, as written."""
    rows, inside, heading = [], False, False
    for line in chunk.decode().split("\n"):
        if line.startswith("Peaks from peak search"):
            inside, heading = True, True
        elif line.startswith("End of peak list"):
            inside = False
        elif inside and heading:
            heading = False  # the column names
        elif inside:
            fs, ss, inverse_d, intensity, panel = line.split()
            rows.append((fs, ss, inverse_d, intensity, panel))
    return rows


def crystal_blocks(chunk):
    """The chunk's lines before, inside and between its crystal blocks: a list of (is_block,
    bytes) in order, which joined give the chunk."""
    parts, current, in_block = [], [], False
    for line in chunk.splitlines(keepends=True):
        if line.startswith(b"--- Begin crystal"):
            parts.append((False, b"".join(current)))
            current, in_block = [line], True
        elif in_block and line.startswith(b"--- End crystal"):
            current.append(line)
            parts.append((True, b"".join(current)))
            current, in_block = [], False
        else:
            current.append(line)
    assert not in_block, "a crystal block does not end"
    parts.append((False, b"".join(current)))
    return parts


def write_varied_sample(path, n_images):
    """A generated stream whose images differ in their hit and indexed_by lines: some say hit = 0,
    some have no hit line, some another indexer, some no indexed_by line (the generator writes
    hit = 1 and its own indexer everywhere)."""
    write_sample(path, n_images)
    header, chunks = chunks_from_text(Path(path).read_bytes())
    varied = []
    for i, chunk in enumerate(chunks):
        if i % 7 == 3:
            chunk = chunk.replace(b"\nhit = 1\n", b"\nhit = 0\n", 1)
        elif i % 11 == 5:
            chunk = chunk.replace(b"\nhit = 1\n", b"\n", 1)
        if i % 5 == 1:
            indexer = key_values(chunk, "indexed_by")[0].encode()
            chunk = chunk.replace(b"\nindexed_by = " + indexer + b"\n", b"\nindexed_by = other-method\n", 1)
        elif i % 13 == 2:
            indexer = key_values(chunk, "indexed_by")[0].encode()
            chunk = chunk.replace(b"\nindexed_by = " + indexer + b"\n", b"\n", 1)
        varied.append(chunk)
    Path(path).write_bytes(header + b"".join(varied))
    return Path(path)
