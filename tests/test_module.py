"""What a Python program sees of the module: attributes, signatures, binding and conversions."""

import inspect
import os
import pathlib
import sys
import threading
import time

import numpy as np
import pytest

import brindle_native as bn
from streams import chunk, crystal, reflection

WRITE_ARGS = dict(arrays={}, filenames=[], events=[], panel_names=[], lattice_type=None, centering=None,
                  unique_axis=None, header="")


def test_attributes_in_order():
    assert bn.PROTOCOL == 1
    assert bn.__version__ == "0.1.0"
    assert bn.__all__ == ["PROTOCOL", "__version__", "index_chunks", "parse_chunks", "write_stream", "read_chunks",
                          "write_chunks", "resolve_settings"]
    assert bn.__doc__ == ""
    assert [name for name in vars(bn) if name in bn.__all__] == bn.__all__
    for name in ("index_chunks", "parse_chunks", "write_stream", "read_chunks", "write_chunks", "resolve_settings"):
        fn = getattr(bn, name)
        assert fn.__module__ == "brindle_native"
        assert fn.__self__ is bn


@pytest.mark.parametrize("fn, signature, doc_start", [
    (bn.index_chunks, "(path, n_threads=1, max_crystals=None)", "Index the chunks of a stream: an ``(n, 4)``"),
    (bn.parse_chunks, "(path, chunks, panel_names, n_threads=1)", "Parse chunk rows (from ``index_chunks``"),
    (bn.write_stream, "(path, arrays, filenames, events, panel_names, lattice_type, centering, unique_axis, "
                      "header, n_threads=1, images_per_batch=1024)", "Write a ``.stream`` file"),
])
def test_signatures_and_docstrings(fn, signature, doc_start):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.startswith(doc_start)
    assert not fn.__doc__.endswith("\n")


def test_docstring_text_exact():
    assert bn.index_chunks.__doc__ == (
        "Index the chunks of a stream: an ``(n, 4)`` int64 array of\n"
        "``(start, end, n_crystals, n_obs_upper)`` in file order. With\n"
        "``max_crystals``, stop after the chunk that brings the total to at least\n"
        "that many crystals (serial).")


@pytest.mark.parametrize("call, message", [
    (lambda: bn.index_chunks(), "index_chunks() missing 1 required positional argument: 'path'"),
    (lambda: bn.parse_chunks(), "parse_chunks() missing 3 required positional arguments: "
                                "'path', 'chunks', and 'panel_names'"),
    (lambda: bn.parse_chunks("f", np.zeros((0, 4), np.int64)),
     "parse_chunks() missing 1 required positional argument: 'panel_names'"),
    (lambda: bn.parse_chunks("f"), "parse_chunks() missing 2 required positional arguments: "
                                   "'chunks' and 'panel_names'"),
    (lambda: bn.write_stream("f"), "write_stream() missing 8 required positional arguments: 'arrays', "
                                   "'filenames', 'events', 'panel_names', 'lattice_type', 'centering', "
                                   "'unique_axis', and 'header'"),
    (lambda: bn.index_chunks("f", 1, None, 5),
     "index_chunks() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: bn.parse_chunks(1, 2, 3, 4, 5),
     "parse_chunks() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda: bn.index_chunks("f", threads=2), "index_chunks() got an unexpected keyword argument 'threads'"),
    (lambda: bn.index_chunks("f", 2, n_threads=2), "index_chunks() got multiple values for argument 'n_threads'"),
    (lambda: bn.index_chunks(path="f", **{"path": "g"} if False else {"n_threads": 1, "max_crystals": None},
                             Path="x"),
     "index_chunks() got an unexpected keyword argument 'Path'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_keywords_fill_any_parameter(write_file):
    path = write_file("----- Begin chunk -----\n")
    expected = bn.index_chunks(path)
    assert np.array_equal(bn.index_chunks(path=path, max_crystals=None, n_threads=0), expected)
    assert np.array_equal(bn.index_chunks(n_threads=1, path=path), expected)


@pytest.mark.parametrize("call, exc, message, param", [
    (lambda p: bn.index_chunks(p.encode()), TypeError, "'bytes' object is not an instance of 'str'", "path"),
    (lambda p: bn.index_chunks(3), TypeError, None, "path"),
    (lambda p: bn.index_chunks(p, n_threads=-1), OverflowError, None, "n_threads"),
    (lambda p: bn.index_chunks(p, n_threads=2 ** 64), OverflowError, None, "n_threads"),
    (lambda p: bn.index_chunks(p, n_threads=2.0), TypeError, None, "n_threads"),
    (lambda p: bn.index_chunks(p, n_threads="2"), TypeError, None, "n_threads"),
    (lambda p: bn.index_chunks(p, max_crystals=2 ** 63), OverflowError, None, "max_crystals"),
    (lambda p: bn.index_chunks(p, max_crystals=-2 ** 63 - 1), OverflowError, None, "max_crystals"),
    (lambda p: bn.index_chunks(p, max_crystals=1.5), TypeError, None, "max_crystals"),
    (lambda p: bn.index_chunks(p + "\0x"), ValueError, "embedded null byte", "path"),
    (lambda p: bn.parse_chunks(p, np.zeros((1, 4), np.int32), []), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "chunks"),
    (lambda p: bn.parse_chunks(p, np.zeros(4, np.int64), []), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "chunks"),
    (lambda p: bn.parse_chunks(p, [[0, 1, 0, 0]], []), TypeError,
     "'list' object is not an instance of 'ndarray'", "chunks"),
    (lambda p: bn.parse_chunks(p, None, []), TypeError, "'None' is not an instance of 'ndarray'", "chunks"),
    (lambda p: bn.parse_chunks(p, np.zeros((0, 4), np.int64), "q0a0"), TypeError, None, "panel_names"),
    (lambda p: bn.parse_chunks(p, np.zeros((0, 4), np.int64), {"a": 1}), TypeError,
     "'dict' object is not an instance of 'Sequence'", "panel_names"),
    (lambda p: bn.parse_chunks(p, np.zeros((0, 4), np.int64), ["a", 1]), TypeError,
     "'int' object is not an instance of 'str'", "panel_names"),
    (lambda p: bn.parse_chunks(p, np.zeros((0, 4), np.int64), ["a", None]), TypeError,
     "'None' is not an instance of 'str'", "panel_names"),
    (lambda p: bn.write_stream(p, **{**WRITE_ARGS, "arrays": []}), TypeError,
     "'list' object is not an instance of 'dict'", "arrays"),
    (lambda p: bn.write_stream(p, **{**WRITE_ARGS, "header": None}), TypeError,
     "'None' is not an instance of 'str'", "header"),
    (lambda p: bn.write_stream(p, **{**WRITE_ARGS, "centering": b"C"}), TypeError,
     "'bytes' object is not an instance of 'str'", "centering"),
    (lambda p: bn.write_stream(p, **{**WRITE_ARGS, "events": ("a", "\ud800")}), UnicodeEncodeError, None,
     "events"),
    (lambda p: bn.write_stream(p, **{**WRITE_ARGS, "images_per_batch": -1}), OverflowError, None,
     "images_per_batch"),
])
def test_conversion_errors_carry_a_note(tmp_path, call, exc, message, param):
    with pytest.raises(exc) as info:
        call(str(tmp_path / "x.stream"))
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_first_failing_conversion_wins(tmp_path):
    with pytest.raises(TypeError) as info:
        bn.index_chunks(b"x", n_threads=-1)
    assert info.value.__notes__ == ["while processing 'path'"]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def test_accepted_argument_forms(write_file):
    path = write_file("----- Begin chunk -----\n--- Begin crystal\n----- Begin chunk -----\n")
    expected = bn.index_chunks(path)
    for same in (bn.index_chunks(pathlib.Path(path)), bn.index_chunks(FsPath(path)),
                 bn.index_chunks(path, n_threads=True), bn.index_chunks(path, n_threads=Index(3)),
                 bn.index_chunks(path, max_crystals=None)):
        assert np.array_equal(same, expected)
    assert len(bn.index_chunks(path, max_crystals=Index(1))) == 1
    with pytest.raises(TypeError) as info:
        bn.index_chunks(FsPath(path.encode()))
    assert str(info.value) == "'bytes' object is not an instance of 'str'"


def test_text_list_accepts_any_sequence(tmp_path):
    import collections.abc

    class Names(collections.abc.Sequence):
        def __init__(self, items):
            self.items = items

        def __getitem__(self, i):
            return self.items[i]

        def __len__(self):
            return len(self.items)

    # conversion passes for these; the call then fails only at the first missing column
    for names in (["a"], ("a", "b"), Names(["a"]), []):
        with pytest.raises(KeyError) as info:
            bn.write_stream(str(tmp_path / "x"), **{**WRITE_ARGS, "panel_names": names})
        assert info.value.args == ("hkl",)


def test_surrogate_escaped_path_reaches_the_right_file(tmp_path):
    raw = bytes(tmp_path) + b"/caf\xe9.stream"
    with open(raw, "wb") as f:
        f.write(b"----- Begin chunk -----\n")
    rows = bn.index_chunks(pathlib.Path(raw.decode("utf-8", "surrogateescape")))
    assert rows.tolist() == [[0, 24, 0, 0]]


@pytest.mark.parametrize("make_path, exc", [
    (lambda d: d / "missing.stream", FileNotFoundError),
    (lambda d: d, IsADirectoryError),
    (lambda d: d / "missing" / "x.stream", FileNotFoundError),
])
@pytest.mark.parametrize("n_threads", [1, 2])
def test_os_errors(tmp_path, make_path, exc, n_threads):
    with pytest.raises(exc) as info:
        bn.index_chunks(make_path(tmp_path), n_threads=n_threads)
    assert len(info.value.args) == 1
    assert info.value.errno is None and info.value.filename is None
    message = info.value.args[0]
    assert message.endswith(")") and " (os error " in message
    code = int(message.rsplit(" (os error ", 1)[1][:-1])
    assert exc is {2: FileNotFoundError, 21: IsADirectoryError}[code]


def test_permission_denied_maps_to_permission_error(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads files whatever their mode")
    path = tmp_path / "locked.stream"
    path.write_text("x\n")
    path.chmod(0)
    with pytest.raises(PermissionError):
        bn.index_chunks(path)


@pytest.mark.skipif(os.environ.get("BRINDLE_TEST_SANITIZED") == "1",
                    reason="the sanitizer runtime aborts the process when the system refuses a thread")
@pytest.mark.parametrize("n_threads", [300, 100_000, 2 ** 64 - 1])
def test_many_or_huge_thread_counts(write_file, tmp_path, n_threads):
    # A call starts no more workers than it has work items, and never more than a fixed maximum,
    # so a thread count far beyond what the system can start still works and changes nothing.
    path = write_file("".join(chunk([crystal([reflection(h=i)])], filename=f"{i}.h5") for i in range(3)))
    rows = bn.index_chunks(path)
    assert np.array_equal(bn.index_chunks(path, n_threads=n_threads), rows)
    columns, filenames, events, report = bn.parse_chunks(path, rows, ["p0"])
    parsed = bn.parse_chunks(path, rows, ["p0"], n_threads=n_threads)
    assert parsed[1:] == (filenames, events, report)
    assert columns.keys() == parsed[0].keys()
    for name, values in columns.items():
        assert np.array_equal(parsed[0][name], values), name
    args = dict(WRITE_ARGS, arrays=columns, filenames=filenames, events=events, panel_names=["p0"])
    bn.write_stream(str(tmp_path / "one.stream"), **args)
    bn.write_stream(str(tmp_path / "many.stream"), **args, n_threads=n_threads)
    assert (tmp_path / "many.stream").read_bytes() == (tmp_path / "one.stream").read_bytes()


def test_lock_is_released_during_work(write_file):
    # Another thread makes progress while one call is in flight, and only then: a switch interval
    # far longer than the test keeps the interpreter from switching threads on its own, so the
    # counter runs only when the call lets go of the lock.
    path = write_file(("----- Begin chunk -----\n" + "x" * 200 + "\n") * 200_000)
    ticks = 0
    started = threading.Event()
    stop = threading.Event()

    def count():
        nonlocal ticks
        started.set()
        while not stop.is_set():
            ticks += 1
            time.sleep(0)  # hands the lock back, so the caller can return

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        started.wait()
        before = ticks
        bn.index_chunks(path)
        during = ticks - before
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert during > 0


def test_concurrent_calls_agree(write_file):
    path = write_file(("----- Begin chunk -----\n--- Begin crystal\nx\n") * 20_000)
    expected = bn.index_chunks(path)
    results = [None] * 8

    def run(i):
        results[i] = bn.index_chunks(path, n_threads=1 + i % 3)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r, expected)


def test_type_stub_matches_the_module():
    import ast

    stub = pathlib.Path(__file__).resolve().parents[1] / "stubs" / "brindle_native.pyi"
    tree = ast.parse(stub.read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    # the functions of __all__ and the package's helpers (named with one underscore)
    assert sorted(functions) == sorted(name for name in vars(bn) if callable(getattr(bn, name))
                                       and not name.startswith("__"))
    for name, node in functions.items():
        runtime = inspect.signature(getattr(bn, name))
        args = node.args.args + node.args.kwonlyargs
        defaults = ([None] * (len(node.args.args) - len(node.args.defaults))
                    + [ast.literal_eval(d) for d in node.args.defaults]
                    + [None if d is None else ast.literal_eval(d) for d in node.args.kw_defaults])
        assert [a.arg for a in args] == list(runtime.parameters), name
        assert [a.arg for a in node.args.kwonlyargs] == [
            p.name for p in runtime.parameters.values() if p.kind is inspect.Parameter.KEYWORD_ONLY], name
        for arg, default in zip(args, defaults):
            param = runtime.parameters[arg.arg]
            if param.default is not inspect.Parameter.empty:
                assert default == param.default, (name, arg.arg)
        assert ast.get_docstring(node) == getattr(bn, name).__doc__, name


def test_numpy_unavailable_is_an_internal_failure(write_file):
    import subprocess
    import sys

    path = write_file("----- Begin chunk -----\n")
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None  # makes every import of NumPy fail\n"
        "import brindle_native as bn\n"
        "try:\n"
        "    bn.index_chunks(sys.argv[1])\n"
        "except Exception as e:\n"
        "    print('Exception', type(e).__name__)\n"
        "except BaseException as e:\n"
        "    print('BaseException', type(e).__module__, type(e).__name__, e.args)\n"
    )
    run = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, check=True)
    kind, module, name, args = run.stdout.split(" ", 3)
    assert (kind, module) == ("BaseException", "brindle_native")
    assert args[2:].startswith("Failed to access NumPy array API capsule")
    assert "internal failure" in run.stderr
