"""Stream.write: round trips, the header and cell strings kept, refusals before the file is
touched, and atomic replacement that leaves the target as it was on failure."""

import dataclasses
import os
import re
import stat
import warnings

import numpy as np
import pytest

import brindle
import brindle.writer
import brindle_native
from brindle_checks import assert_same_columns, make_stream_module, unlinked
from conftest import corpus_params
from streams import chunk, crystal, reflection


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    path = tmp_path_factory.mktemp("gen") / "generated.stream"
    make_stream_module().generate(path, 400_000)
    return str(path)


def files():
    return [p.values[0] for p in corpus_params()]


@pytest.mark.parametrize("n_threads", [1, 2])
def test_round_trip(generated, tmp_path, n_threads):
    for path in [generated, *files()]:
        stream = unlinked(brindle.read_stream(path))
        out = tmp_path / "out.stream"
        with pytest.warns(brindle.FixedValuesWarning):
            stream.write(out, n_threads=n_threads)
        back = brindle.read_stream(out)
        assert_same_columns(back.columns, stream.columns)
        assert (back.filenames, back.events, back.header, back.panels) == (
            stream.filenames, stream.events, stream.header, stream.panels)
        assert back.report == {}
        # Written again, the file is the same bytes.
        again = tmp_path / "again.stream"
        back.write(again, atomic=False)  # copied from its own file
        assert again.read_bytes() == out.read_bytes()


def test_round_trip_of_pieces_and_selections(generated, tmp_path):
    whole = brindle.read_stream(generated)
    for i, piece in enumerate(brindle.iter_stream(generated, batch_bytes=150_000)):
        piece.write(tmp_path / f"piece{i}.stream")
        assert_same_columns(brindle.read_stream(tmp_path / f"piece{i}.stream").columns,
                            piece.select(np.arange(piece.n_images)).columns)
    some = whole.select(whole.columns["n_peaks"] > 40)
    some.write(tmp_path / "some.stream")
    assert_same_columns(brindle.read_stream(tmp_path / "some.stream").columns, some.columns)


HEAD = "CrystFEL stream format 2.3\n"


def cell_block(*lines):
    return "----- Begin unit cell -----\n" + "".join(line + "\n" for line in lines) + "----- End unit cell -----\n"


@pytest.mark.parametrize("header, expected", [
    pytest.param(HEAD + cell_block("lattice_type = tetragonal", "unique_axis = c", "centering = P", "a = 78 A"),
                 ["lattice_type = tetragonal", "centering = P", "unique_axis = c"], id="full"),
    pytest.param(HEAD + cell_block("lattice_type = orthorhombic", "centering = C ; target"),
                 ["lattice_type = orthorhombic", "centering = C"], id="partial-with-comment"),
    pytest.param(HEAD, [], id="no-cell-block"),
    pytest.param(HEAD + "lattice_type = cubic\n", [], id="outside-a-cell-block"),
    pytest.param(HEAD + cell_block("; lattice_type = cubic", "centering = I")
                 + cell_block("lattice_type = hexagonal", "centering = P"), ["centering = I"], id="first-block"),
])
def test_cell_strings_from_header(write_file, header, expected):
    stream = unlinked(brindle.read_stream(write_file(header + chunk([crystal([reflection()], keys=())]))))
    out = write_file(b"", name="out.stream")
    with pytest.warns(brindle.FixedValuesWarning):
        stream.write(out)
    text = open(out).read()
    assert text.startswith(header)
    block = text[text.index("--- Begin crystal"):text.index("profile_radius")]
    assert [line for line in block.splitlines() if line.startswith(("lattice_type", "centering", "unique_axis"))] \
        == expected


def break_it(name):
    """Mutations of a read Stream that write must refuse, with the start of its message."""
    def mutate(s):
        cols = s.columns
        if name == "n_refl":
            cols["n_refl"][0] += 1
        elif name == "image-out-of-range":
            cols["image_id"][-1] = s.n_images
        elif name == "image-out-of-order":
            cols["image_id"][0], cols["image_id"][-1] = cols["image_id"][-1], cols["image_id"][0]
        elif name == "crystal-id":
            cols["crystal_id"][0] = 1
        elif name == "crystal-id-order":
            cols["crystal_id"][:] = cols["crystal_id"][::-1].copy()
        elif name == "crystal-id-range":
            cols["crystal_id"][-1] = s.n_crystals
        elif name == "image-column":
            cols["camera_length"] = cols["camera_length"][:-1]
        elif name == "crystal-column":
            cols["profile_rad"] = cols["profile_rad"][1:]
        elif name == "filenames":
            s.filenames.pop()
        elif name == "events":
            s.events.append("//9")
        elif name == "filename-line-break":
            s.filenames[1] = "a\nb"
        elif name == "panel-empty":
            s.panels[0] = ""
        elif name == "panel-space":
            s.panels[3] = "q0 a3"
        elif name == "panel-twice":
            s.panels[5] = s.panels[4]
        elif name == "header-no-line-feed":
            s.header = s.header.rstrip("\n")
        elif name == "header-chunk-line":
            s.header += "----- Begin chunk -----\n"
        elif name == "panel-unknown":
            cols["panel_id"][10] = -1
        elif name == "panel-no-name":
            cols["panel_id"][10] = len(s.panels)
    return mutate


REFUSALS = {
    "n_refl": "n_refl adds up to",
    "image-out-of-range": "crystal .* has image_id .* outside",
    "image-out-of-order": "not in image order",
    "crystal-id": "not grouped by crystal",
    "crystal-id-order": "not grouped by crystal",
    "crystal-id-range": "not grouped by crystal",
    "image-column": "camera_length has",
    "crystal-column": "profile_rad has",
    "filenames": "filenames holds",
    "events": "events holds",
    "filename-line-break": r"filenames\[1\] holds a line break",
    "panel-empty": "empty or holds whitespace",
    "panel-space": "'q0 a3' is empty or holds whitespace",
    "panel-twice": "listed twice",
    "header-no-line-feed": "does not end with a line feed",
    "header-chunk-line": "Begin chunk",
    "panel-unknown": "1 reflections have panel_id -1",
    "panel-no-name": "panel_id 64 has no name",
}


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tmp"))


@pytest.mark.parametrize("atomic", [True, False])
@pytest.mark.parametrize("name", REFUSALS)
def test_refusals_leave_the_target(generated, tmp_path, name, atomic):
    stream = unlinked(brindle.read_stream(generated))
    assert stream.n_crystals > 2 and len(set(stream.columns["image_id"].tolist())) > 1
    break_it(name)(stream)
    target = tmp_path / "target.stream"
    target.write_bytes(b"what was there\n")
    with pytest.raises(ValueError, match=REFUSALS[name]):
        stream.write(target, atomic=atomic)
    assert target.read_bytes() == b"what was there\n"
    assert leftovers(tmp_path) == []


def test_empty_header_is_accepted(generated, tmp_path):
    stream = brindle.read_stream(generated)
    stream.header = ""
    with pytest.warns(brindle.FixedValuesWarning):
        stream.write(tmp_path / "bare.stream")
    assert (tmp_path / "bare.stream").read_bytes().startswith(b"----- Begin chunk -----\n")


class Boom(Exception):
    pass


@pytest.mark.parametrize("error", [KeyboardInterrupt, OSError, Boom])
@pytest.mark.parametrize("linked", [True, False])
def test_failing_atomic_write_leaves_the_target(generated, tmp_path, monkeypatch, error, linked):
    stream = brindle.read_stream(generated)
    if not linked:
        stream = unlinked(stream)
    target = tmp_path / "target.stream"
    target.write_bytes(b"precious\n")
    def fail_at_the_end(temp, *args, **kw):
        # the whole file is written, then the interruption comes
        assert os.path.dirname(os.path.abspath(temp)) == str(tmp_path)
        assert os.path.getsize(temp) > 10_000
        raise error("stop")

    monkeypatch.setattr(brindle.writer, "put_in_place", fail_at_the_end)
    with pytest.raises(error), warnings.catch_warnings():
        warnings.simplefilter("ignore", brindle.FixedValuesWarning)
        stream.write(target)
    assert target.read_bytes() == b"precious\n"
    assert leftovers(tmp_path) == []


def test_failing_native_write_leaves_the_target(generated, tmp_path):
    stream = unlinked(brindle.read_stream(generated))
    stream.columns["I"] = stream.columns["I"].astype(np.float64)  # the module refuses the dtype
    target = tmp_path / "target.stream"
    target.write_bytes(b"precious\n")
    with pytest.raises(TypeError, match="I: "):
        stream.write(target)
    assert target.read_bytes() == b"precious\n"
    assert leftovers(tmp_path) == []


def test_atomic_write_keeps_permissions(generated, tmp_path):
    stream = brindle.read_stream(generated)
    target = tmp_path / "target.stream"
    target.write_bytes(b"old\n")
    target.chmod(0o640)
    stream.write(target)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    fresh = tmp_path / "fresh.stream"
    stream.write(fresh)
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~umask


def test_write_into_missing_folder(generated, tmp_path):
    with pytest.raises(FileNotFoundError):
        brindle.read_stream(generated).write(tmp_path / "no" / "such.stream")
    assert os.listdir(tmp_path) == []


# Joins and line ends ---------------------------------------------------------------------------

LINE_END_HEADER = ("CrystFEL stream format 2.3\nGenerated by a test\n----- Begin geometry file -----\n"
                   "p0/min_fs = 0\np0/max_fs = 100\np0/min_ss = 0\np0/max_ss = 100\n"
                   "----- End geometry file -----\n")


def two_chunks(line_end="\n"):
    """A header and two chunks (one crystal, then none) with the given line end, as bytes."""
    text = (LINE_END_HEADER + chunk([crystal([reflection()])], filename="a.h5", event="//1")
            + chunk([], filename="b.h5", event="//2"))
    return text.replace("\n", line_end).encode()


def join_twice(how, path, out, capsys):
    """The file at ``path`` joined with itself into ``out``, by one of the ways of joining."""
    if how == "append":
        stream = brindle.read_stream(path)
        with brindle.StreamWriter(out) as writer:
            writer.append(stream)
            writer.append(stream)
    elif how == "concat":
        stream = brindle.read_stream(path)
        brindle.concat([stream, stream]).write(out)
    elif how == "append_chunks":
        index = brindle.index_stream(path)
        with brindle.StreamWriter(out) as writer:
            writer.append_chunks(index)
            writer.append_chunks(index)
    else:
        from cli_helpers import run

        assert run(capsys, "convert", path, path, "-o", out).status == 0


@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("how", ["append", "concat", "append_chunks", "convert"])
def test_join_of_a_file_without_final_line_end(tmp_path, capsys, how, line_end):
    data = two_chunks(line_end)
    cut = data[:-len(line_end)]  # the last "End chunk" line without its line end
    path, out = tmp_path / "nonl.stream", tmp_path / "joined.stream"
    path.write_bytes(cut)
    join_twice(how, str(path), str(out), capsys)
    body = cut[cut.index(b"----- Begin chunk"):]
    # the first file's last line gets its line end; the second copy ends as its file does
    assert out.read_bytes() == cut + line_end.encode() + body
    assert len(brindle_native.index_chunks(str(out))) == 4


@pytest.mark.parametrize("how", ["write", "append_chunks", "select_all"])
def test_whole_copy_of_a_file_without_final_line_end_is_identical(tmp_path, how):
    path, out = tmp_path / "nonl.stream", tmp_path / "copy.stream"
    path.write_bytes(two_chunks()[:-1])
    if how == "write":
        brindle.read_stream(path).write(out)
    elif how == "select_all":
        stream = brindle.read_stream(path)
        stream.select(np.arange(stream.n_images)).write(out)
    else:
        with brindle.StreamWriter(out) as writer:
            writer.append_chunks(brindle.index_stream(path))
    assert out.read_bytes() == path.read_bytes()


def lone_line_feeds(data):
    return data.replace(b"\r\n", b"").count(b"\n")


def test_renumbered_serials_keep_crlf(tmp_path):
    path, out = tmp_path / "crlf.stream", tmp_path / "renumbered.stream"
    path.write_bytes(two_chunks("\r\n"))
    stream = brindle.read_stream(path)
    with brindle.StreamWriter(out, renumber_serials=True) as writer:
        writer.append(stream)
        writer.append(stream)
    data = out.read_bytes()
    assert lone_line_feeds(data) == 0
    assert [int(m) for m in re.findall(rb"^Image serial number: (\d+)\r$", data, re.M)] == [1, 2, 3, 4]


@pytest.mark.parametrize("details", [True, False], ids=["write_chunks", "write_stream"])
@pytest.mark.parametrize("renumber", [False, True])
def test_crlf_file_written_from_columns_has_only_crlf(tmp_path, details, renumber):
    path, out = tmp_path / "crlf.stream", tmp_path / "columns.stream"
    path.write_bytes(two_chunks("\r\n"))
    stream = brindle.read_stream(path, keys=True, peaks=True)
    formatted = (dataclasses.replace(stream, columns={n: a.copy() for n, a in stream.columns.items()})
                 if details else unlinked(stream))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", brindle.FixedValuesWarning)
        with brindle.StreamWriter(out, renumber_serials=renumber) as writer:
            writer.append(formatted)
            writer.append(formatted)
    data = out.read_bytes()
    assert data.count(b"----- Begin chunk -----\r\n") == 4
    assert lone_line_feeds(data) == 0
    assert_same_columns(brindle.read_stream(out).columns, brindle.concat([stream, stream]).columns)


def test_write_chunks_refuses_another_line_end(tmp_path):
    path = tmp_path / "crlf.stream"
    path.write_bytes(two_chunks())
    stream = brindle.read_stream(path)
    with pytest.raises(ValueError, match="line_end"):
        brindle_native.write_chunks(str(tmp_path / "out.stream"), dict(stream.columns), stream.filenames,
                                    stream.events, stream.panels, None, None, None, "",
                                    brindle.writer.native_details(stream), line_end="\r")
