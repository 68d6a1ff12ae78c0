"""brindle ambiguity, and stats and merge with --ambiguity: a generated P 63 run whose crystals
were written in either setting comes out in one setting, with the settings and the f, g of each
sweep on request; errors are one line and leave no output."""

import json
import warnings

import numpy as np
import pytest

import brindle
from cli_helpers import leftovers, one_line_error, run, run_process

gemmi = pytest.importorskip("gemmi")
if not hasattr(brindle.Stream, "resolve_ambiguity"):
    pytest.skip("Stream.resolve_ambiguity is not built", allow_module_level=True)

import ambiguity_reference as reference  # noqa: E402 (needs gemmi)

SYMMETRY = "P 63"
CELL = (45.0, 45.0, 40.0, 90.0, 90.0, 120.0)
TWIN = np.array([[0, 1, 0], [1, 0, 0], [0, 0, -1]])  # k,h,-l
SWEEPS = ["--iterations", "4", "--n-corr", "40"]


@pytest.fixture(scope="module")
def twinned(tmp_path_factory):
    """The run as a stream file (about half its crystals in the twin setting), the Stream of
    its true indices, and the setting each crystal was written in."""
    folder = tmp_path_factory.mktemp("twinned")
    written, truth, setting = reference.twinned_run(SYMMETRY, CELL, [np.eye(3, dtype=int), TWIN], n_crystals=60,
                                                    per_crystal=120, d_min=3.5, seed=11)
    path = folder / "run.stream"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", brindle.FixedValuesWarning)
        written.write(path)
    return path, truth, setting


def in_one_setting(resolved, truth):
    """The share of crystals in the most common setting relative to their true indices."""
    crystal = truth.columns["crystal_id"]
    true_hkl = truth.columns["hkl"].astype(int)
    got = resolved.columns["hkl"].astype(int)
    same = np.array([np.array_equal(got[crystal == c], true_hkl[crystal == c]) for c in range(truth.n_crystals)])
    twin = np.array([np.array_equal(got[crystal == c], true_hkl[crystal == c] @ TWIN.T)
                     for c in range(truth.n_crystals)])
    assert (same | twin).all()  # every crystal in one of the two settings, row by row
    return max(same.mean(), twin.mean())


@pytest.mark.parametrize("options", [["--operator", "k,h,-l"], ["--apparent", "6/mmm"], []],
                         ids=["operator", "apparent", "default"])
def test_crystals_come_out_in_one_setting(capsys, tmp_path, twinned, options):
    path, truth, setting = twinned
    out, settings, fg = tmp_path / "out.stream", tmp_path / "settings.txt", tmp_path / "fg.txt"
    result = run(capsys, "ambiguity", path, "--symmetry", SYMMETRY, *options, *SWEEPS, "-o", out,
                 "--assignments", settings, "--fg", fg)
    assert result.status == 0, result.err
    assert 0.2 < np.mean(setting) < 0.8  # the run is twinned
    resolved = brindle.read_stream(out)
    assert in_one_setting(resolved, truth) >= 0.95
    np.testing.assert_allclose(resolved.scattering_vectors(), brindle.read_stream(path).scattering_vectors(),
                               atol=2e-6)

    # the side files hold the library's result, in the order of the file
    operator = options[1] if options[:1] == ["--operator"] else None
    apparent = options[1] if options[:1] == ["--apparent"] else None
    expected = brindle.read_stream(path).resolve_ambiguity(SYMMETRY, operator=operator, apparent=apparent,
                                                           iterations=4, n_corr=40)
    assert [int(v) for v in settings.read_text().split()] == expected.assignments.tolist()
    rows = np.loadtxt(fg, ndmin=2)
    assert rows.shape == (4 * truth.n_crystals, 2)
    np.testing.assert_allclose(rows[:, 0], expected.f.ravel(), atol=1e-6)
    np.testing.assert_allclose(rows[:, 1], expected.g.ravel(), atol=1e-6)
    sweeps = [line for line in result.err.splitlines() if ": sweep " in line]
    assert len(sweeps) == 4 and all("mean f" in s and "mean g" in s and "changed" in s for s in sweeps)
    assert expected.summary() in result.err
    assert expected.note() in resolved.header.splitlines()


def test_files_joined_and_standard_output(capsys, tmp_path, twinned):
    path, truth, _ = twinned
    whole = brindle.read_stream(path)
    first, second = tmp_path / "first.stream", tmp_path / "second.stream"
    half = whole.n_images // 2
    whole.select(np.arange(half)).write(first)
    whole.select(np.arange(half, whole.n_images)).write(second)
    alone = tmp_path / "alone.stream"
    assert run(capsys, "ambiguity", path, "--symmetry", SYMMETRY, *SWEEPS, "-o", alone).status == 0
    joined = run_process("ambiguity", first, second, "--symmetry", SYMMETRY, *SWEEPS, "-o", "-", "--quiet")
    assert joined.status == 0, joined.err
    assert joined.err == ""
    # the same crystals in the same order: the same settings, the same bytes
    assert joined.out == alone.read_text()


@pytest.mark.parametrize("command", ["stats", "merge"])
def test_stats_and_merge_resolve_first(capsys, tmp_path, twinned, command):
    path, truth, _ = twinned
    stream = brindle.read_stream(path)
    ambiguity = stream.resolve_ambiguity(SYMMETRY, operator="k,h,-l", iterations=4, n_corr=40)
    expected = stream.merge(SYMMETRY, ambiguity=ambiguity)
    options = ["--symmetry", SYMMETRY, "--ambiguity", "k,h,-l", *SWEEPS]
    if command == "stats":
        result = run(capsys, "stats", path, *options, "--shells", "1", "--json")
        assert result.status == 0, result.err
        got = json.loads(result.out)["overall"]
        assert got["cc_half"] == pytest.approx(expected.statistics(1)["overall"]["cc_half"], rel=1e-9)
        plain = json.loads(run(capsys, "stats", path, "--symmetry", SYMMETRY, "--shells", "1", "--json").out)
        assert got["cc_half"] > plain["overall"]["cc_half"] + 0.1
    else:
        out = tmp_path / "out.mtz"
        result = run(capsys, "merge", path, *options, "-o", out)
        assert result.status == 0, result.err
        mtz = gemmi.read_mtz_file(str(out))
        assert mtz.nreflections == expected.n_unique
        np.testing.assert_allclose(np.sort(np.array(mtz.column_with_label("I"), dtype=np.float64)),
                                   np.sort(expected.mean.astype(np.float32)), rtol=1e-6)
    assert ambiguity.summary() in result.err


@pytest.mark.parametrize("argv, needles", [
    (["ambiguity", "{run}", "-o", "{folder}/out.stream"], ["--symmetry"]),
    (["ambiguity", "{run}", "--symmetry", SYMMETRY, "--operator", "x,y", "-o", "{folder}/out.stream"],
     ["--operator"]),
    (["ambiguity", "{run}", "--symmetry", "P 99 99", "-o", "{folder}/out.stream"], ["--symmetry"]),
    (["ambiguity", "{run}", "--symmetry", SYMMETRY, "-o", "{run}"], ["the input"]),
    (["ambiguity", "{run}", "--symmetry", SYMMETRY, "-o", "{folder}/out.stream", "--fg", "{run}"], ["the input"]),
    (["ambiguity", "{run}", "--symmetry", SYMMETRY, "-o", "{folder}/out.stream", "--assignments",
      "{folder}/out.stream"], ["also the output"]),
    (["ambiguity", "{run}", "--symmetry", SYMMETRY, "--operator", "k,h,-l", "--apparent", "6/mmm", "-o",
      "{folder}/out.stream"], ["--apparent"]),
    (["stats", "{run}", "--symmetry", SYMMETRY, "--ambiguity", "h,h,l"], ["--ambiguity"]),
])
def test_errors_are_one_line_and_leave_no_output(capsys, tmp_path, twinned, argv, needles):
    path, _, _ = twinned
    result = run(capsys, *(a.format(run=path, folder=tmp_path) for a in argv))
    one_line_error(result, *needles)
    assert result.out == ""
    assert leftovers(tmp_path, set()) == []
