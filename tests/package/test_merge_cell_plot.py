"""The reference cell of a merge made to obey the lattice of the space group, a cell given that
does not, and the figure of the statistics per shell."""

import json
import math
import sys
import warnings

import numpy as np
import pytest
from cli_helpers import one_line_error, run, write_sample
from made_streams import assembled

gemmi = pytest.importorskip("gemmi")

from brindle import merging  # noqa: E402 (needs gemmi)


def made(hkls, cells):
    """A Stream of one crystal per cell, each on its own image, all observing every index of
    ``hkls`` once (I and σ from the row number)."""
    n = len(cells)
    rows = [(c, hkl) for c in range(n) for hkl in hkls]
    return assembled([hkl for _, hkl in rows], [c for c, _ in rows], [(0.02, 0, 0)] * n,
                     [(0, 0.02, 0)] * n, [(0, 0, 0.02)] * n, image_id=list(range(n)),
                     beam_energy=[9000.0] * n, cell=cells)


def quiet_merge(stream, symmetry, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", merging.CellSymmetryWarning)
        return stream.merge(symmetry, **options)


# ---------------------------------------------------------------------------------------------
# The crystals' median cell, made symmetric. The values are exact in float32 (the stream's cell
# columns), so the expected cells follow from the rule by hand: lengths the lattice ties are
# averaged, the angles it fixes are set, a rhombohedral cell's equal angles are averaged.

SYMMETRIC_CASES = [
    pytest.param("P 1", (40.25, 50.5, 60.75, 80.125, 85.25, 95.5),
                 (40.25, 50.5, 60.75, 80.125, 85.25, 95.5), id="triclinic"),
    pytest.param("C 1 2 1", (70.25, 50.5, 40.75, 90.125, 105.25, 89.875),
                 (70.25, 50.5, 40.75, 90.0, 105.25, 90.0), id="monoclinic-b-C"),
    pytest.param("I 1 2 1", (70.25, 50.5, 40.75, 89.75, 95.5, 90.25),
                 (70.25, 50.5, 40.75, 90.0, 95.5, 90.0), id="monoclinic-b-I"),
    pytest.param("P 1 1 21", (40.25, 50.5, 60.75, 90.125, 89.875, 95.5),
                 (40.25, 50.5, 60.75, 90.0, 90.0, 95.5), id="monoclinic-c"),
    pytest.param("P 21 1 1", (40.25, 50.5, 60.75, 95.5, 90.125, 89.875),
                 (40.25, 50.5, 60.75, 95.5, 90.0, 90.0), id="monoclinic-a"),
    pytest.param("C 2 2 21", (61.25, 122.5, 167.75, 90.125, 89.875, 90.25),
                 (61.25, 122.5, 167.75, 90.0, 90.0, 90.0), id="orthorhombic"),
    pytest.param("P 21 2 21", (61.25, 122.5, 167.75, 90.125, 89.875, 90.25),
                 (61.25, 122.5, 167.75, 90.0, 90.0, 90.0), id="orthorhombic-setting"),
    pytest.param("P 43 21 2", (78.5, 78.75, 37.875, 90.125, 89.875, 90.25),
                 (78.625, 78.625, 37.875, 90.0, 90.0, 90.0), id="tetragonal"),
    pytest.param("I 41/a :2", (60.25, 59.75, 30.5, 89.875, 90.125, 90.25),
                 (60.0, 60.0, 30.5, 90.0, 90.0, 90.0), id="tetragonal-origin-choice"),
    pytest.param("P 3 2 1", (60.25, 60.5, 90.75, 89.875, 90.125, 119.75),
                 (60.375, 60.375, 90.75, 90.0, 90.0, 120.0), id="trigonal"),
    pytest.param("P 61 2 2", (60.25, 60.5, 90.75, 90.25, 90.125, 120.25),
                 (60.375, 60.375, 90.75, 90.0, 90.0, 120.0), id="hexagonal"),
    pytest.param("R 3", (60.25, 60.5, 90.75, 89.875, 90.125, 120.25),
                 (60.375, 60.375, 90.75, 90.0, 90.0, 120.0), id="rhombohedral-hexagonal-axes"),
    pytest.param("R 3 2 :R", (50.25, 50.5, 50.75, 80.125, 80.25, 80.5),
                 (50.5, 50.5, 50.5, 240.875 / 3, 240.875 / 3, 240.875 / 3),
                 id="rhombohedral-axes"),
    pytest.param("I 21 3", (90.25, 90.5, 90.75, 90.125, 89.875, 90.25),
                 (90.5, 90.5, 90.5, 90.0, 90.0, 90.0), id="cubic"),
]
HKLS = [(1, 2, 3), (2, 1, 3), (3, 1, 2), (1, 3, 5), (2, 4, 1), (4, 1, 2), (1, 1, 4)]


@pytest.mark.parametrize(("symmetry", "median", "expected"), SYMMETRIC_CASES)
def test_median_cell_is_made_symmetric(symmetry, median, expected):
    # three crystals around the median, each parameter's median on another crystal
    spread = np.array([0.5, -0.25, 0.125, 0.25, -0.125, 0.5])
    cells = [np.array(median) + spread, np.array(median), np.array(median) - 2 * spread]
    merged = quiet_merge(made(HKLS, cells), symmetry)
    np.testing.assert_allclose(merged.median_cell, median, rtol=1e-12)
    np.testing.assert_allclose(merged.cell, expected, rtol=1e-12)
    group = gemmi.SpaceGroup(symmetry)
    assert gemmi.UnitCell(*merged.cell).is_compatible_with_spacegroup(group)
    # the d of each reflection comes from the symmetric cell
    unit = gemmi.UnitCell(*expected)
    frame = merged.to_pandas()
    for h, k, l, d in zip(frame.h, frame.k, frame.l, frame.d, strict=True):
        assert d == pytest.approx(unit.calculate_d([int(h), int(k), int(l)]), rel=1e-9)


def metric(cell):
    a, b, c, alpha, beta, gamma = cell
    ca, cb, cg = (math.cos(math.radians(x)) for x in (alpha, beta, gamma))
    return np.array([[a * a, a * b * cg, a * c * cb], [a * b * cg, b * b, b * c * ca],
                     [a * c * cb, b * c * ca, c * c]])


def parameters(g):
    a, b, c = np.sqrt(np.diag(g))
    return (a, b, c, *(math.degrees(math.acos(x)) for x in (g[1, 2] / (b * c), g[0, 2] / (a * c),
                                                               g[0, 1] / (a * b))))


def test_every_setting_gives_a_cell_of_its_lattice():
    # For every group gemmi knows, in every setting: a cell of its lattice (the metric tensor of
    # a triclinic cell averaged over the group's rotations), each parameter moved a little, is
    # brought back near that cell and to one gemmi finds compatible.
    rng = np.random.default_rng(7)
    wrong = []
    for group in gemmi.spacegroup_table():
        rotations = [np.array(op.rot) / gemmi.Op.DEN for op in group.operations().sym_ops]
        start = metric((40.0, 50.0, 60.0, 80.0, 85.0, 95.0))
        lattice = parameters(sum(r.T @ start @ r for r in rotations) / len(rotations))
        moved = np.array(lattice) + rng.uniform(-0.05, 0.05, 6)
        made_cell = merging.symmetric_cell(group, moved)
        if not (gemmi.UnitCell(*made_cell).is_compatible_with_spacegroup(group)
                and np.allclose(made_cell, lattice, atol=0.05)):
            wrong.append((group.xhm(), lattice, made_cell))
    assert not wrong


EQUIVALENT_CASES = [
    pytest.param("P 43 21 2", (78.5, 78.75, 37.875, 90.125, 89.875, 90.25), id="tetragonal"),
    pytest.param("P 61 2 2", (60.25, 60.5, 90.75, 90.25, 90.125, 120.25), id="hexagonal"),
    pytest.param("R 3 :R", (50.25, 50.5, 50.75, 80.125, 80.25, 80.5), id="rhombohedral-axes"),
    pytest.param("P 1 1 21", (40.25, 50.5, 60.75, 90.125, 89.875, 95.5), id="monoclinic-c"),
    pytest.param("P 2 3", (50.25, 50.5, 49.75, 90.125, 89.875, 90.25), id="cubic"),
]


@pytest.mark.parametrize(("symmetry", "median"), EQUIVALENT_CASES)
def test_symmetry_equivalents_get_the_same_d(symmetry, median):
    group = gemmi.SpaceGroup(symmetry)
    hkls = [(h, k, l) for h in range(-3, 4) for k in range(-3, 4) for l in range(0, 4)
            if (h, k, l) != (0, 0, 0)]
    merged = quiet_merge(made(hkls, [median]), group)
    unit = gemmi.UnitCell(*merged.cell)
    frame = merged.to_pandas()
    assert len(frame) > 20
    ops = group.operations()
    for h, k, l, d in zip(frame.h, frame.k, frame.l, frame.d, strict=True):
        for op in ops.sym_ops:
            other = op.apply_to_hkl([int(h), int(k), int(l)])
            assert unit.calculate_d(other) == pytest.approx(d, rel=1e-9), ((h, k, l), other)


@pytest.mark.parametrize(("symmetry", "median", "expected"), [SYMMETRIC_CASES[7], SYMMETRIC_CASES[12]])
def test_mtz_holds_the_symmetric_cell(tmp_path, symmetry, median, expected):
    merged = quiet_merge(made(HKLS, [median]), symmetry)
    merged.to_mtz(tmp_path / "merged.mtz")
    mtz = gemmi.read_mtz_file(str(tmp_path / "merged.mtz"))
    np.testing.assert_allclose(mtz.cell.parameters, expected, rtol=1e-6)
    np.testing.assert_allclose(mtz.column_with_label("I").dataset.cell.parameters, expected, rtol=1e-6)
    assert mtz.cell.is_compatible_with_spacegroup(mtz.spacegroup)


# ---------------------------------------------------------------------------------------------
# A cell given is used as given; a warning says when it does not fit the group's lattice.

GIVEN_CASES = [
    pytest.param("P 43 21 2", (78.6, 78.9, 37.9, 90.0, 90.0, 90.0), True, id="tetragonal-a-b"),
    pytest.param("P 43 21 2", (78.6, 78.6, 37.9, 90.0, 90.0, 90.2), True, id="tetragonal-gamma"),
    pytest.param("P 43 21 2", (78.6, 78.6, 37.9, 90.0, 90.0, 90.0), False, id="tetragonal-fits"),
    # within the tolerance: a·(1 + 1e-5) is half of that away from the mean of a and b
    pytest.param("P 43 21 2", (78.6, 78.6 * (1 + 1e-5), 37.9, 90.0, 90.0, 90.005), False,
                 id="tetragonal-within-tolerance"),
    pytest.param("P 61 2 2", (60.0, 60.0, 90.0, 90.0, 90.0, 119.9), True, id="hexagonal-gamma"),
    pytest.param("P 61 2 2", (60.0, 60.0, 90.0, 90.0, 90.0, 90.0), True, id="hexagonal-right-angle"),
    pytest.param("P 61 2 2", (60.0, 60.0, 90.0, 90.0, 90.0, 120.0), False, id="hexagonal-fits"),
    pytest.param("R 3 :R", (50.0, 50.0, 50.0, 80.0, 80.0, 80.0), False, id="rhombohedral-fits"),
    pytest.param("R 3 :R", (50.0, 50.0, 50.0, 80.0, 80.0, 81.0), True, id="rhombohedral-angles"),
    pytest.param("R 3", (50.0, 50.0, 50.0, 80.0, 80.0, 80.0), True, id="rhombohedral-cell-hexagonal-axes"),
    pytest.param("C 1 2 1", (70.0, 50.0, 40.0, 90.0, 105.0, 90.0), False, id="monoclinic-fits"),
    pytest.param("C 1 2 1", (70.0, 50.0, 40.0, 90.5, 105.0, 90.0), True, id="monoclinic-alpha"),
    pytest.param("P 1 1 21", (70.0, 50.0, 40.0, 90.0, 105.0, 90.0), True, id="monoclinic-other-axis"),
    pytest.param("P 1", (70.0, 50.0, 40.0, 80.0, 105.0, 95.0), False, id="triclinic"),
]


@pytest.mark.parametrize(("symmetry", "cell", "warns"), GIVEN_CASES)
def test_given_cell_is_used_as_given_and_warned_about(symmetry, cell, warns):
    stream = made(HKLS, [(61.0, 62.0, 63.0, 90.0, 90.0, 90.0)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        merged = stream.merge(symmetry, cell=cell)
        merged.statistics(shells=2)
    found = [w for w in caught if issubclass(w.category, merging.CellSymmetryWarning)]
    assert len(found) == (1 if warns else 0), [str(w.message) for w in found]
    if warns:
        assert symmetry.split(":")[0].strip() in str(found[0].message)
    assert merged.cell == tuple(cell)
    unit = gemmi.UnitCell(*cell)
    frame = merged.to_pandas()
    for h, k, l, d in zip(frame.h, frame.k, frame.l, frame.d, strict=True):
        assert d == pytest.approx(unit.calculate_d([int(h), int(k), int(l)]), rel=1e-12)
    assert issubclass(merging.CellSymmetryWarning, UserWarning)


# The median cell far from the lattice of the group: the crystals are of another group, or the
# group is in another setting than the indices.
@pytest.mark.parametrize(("symmetry", "median", "warns"), [
    pytest.param("P 43 21 2", (61.5, 122.5, 168.75, 90.0, 90.0, 90.0), True, id="orthorhombic-as-tetragonal"),
    pytest.param("R 3", (50.0, 50.0, 50.0, 80.0, 80.0, 80.0), True, id="rhombohedral-axes-as-hexagonal"),
    pytest.param("P 1 1 21", (40.0, 50.0, 60.0, 90.0, 95.0, 90.0), True, id="monoclinic-other-axis"),
    pytest.param("P 43 21 2", (78.5, 78.75, 37.875, 90.125, 89.875, 90.25), False, id="near"),
])
def test_median_cell_far_from_the_lattice_is_warned_about(symmetry, median, warns):
    merged = made(HKLS, [median]).merge(symmetry)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        merged.statistics(shells=2)
        merged.check_cell()
    found = [w for w in caught if issubclass(w.category, merging.CellSymmetryWarning)]
    assert len(found) == (2 if warns else 0), [str(w.message) for w in found]
    if warns:
        assert "cell=" in str(found[0].message)


def test_cli_warns_once_about_a_given_cell(capsys, tmp_path):
    sample = write_sample(tmp_path / "sample.stream", 120)
    # small pieces: each is merged with the cell given
    result = run(capsys, "stats", sample, "--symmetry", "P 43 21 2", "--batch-size", "16K",
                 "--cell", "61.3,122.6,167.9,90,90,90", "--shells", "2")
    assert result.status == 0, result.err
    lines = [line for line in result.err.splitlines() if "does not fit the lattice" in line]
    assert len(lines) == 1, result.err
    assert lines[0].startswith(f"brindle stats: {sample}: warning: ") and "P 43 21 2" in lines[0]
    result = run(capsys, "merge", sample, "--symmetry", "P 43 21 2", "-o", tmp_path / "out.mtz")
    assert result.status == 0, result.err
    lines = [line for line in result.err.splitlines() if "far from the lattice" in line]
    assert len(lines) == 1 and "--cell" in lines[0], result.err
    mtz = gemmi.read_mtz_file(str(tmp_path / "out.mtz"))
    assert mtz.cell.is_compatible_with_spacegroup(mtz.spacegroup)


# ---------------------------------------------------------------------------------------------
# The figure per shell.

PLOTTED = {"CC½": "cc_half", "CC*": "cc_star", "CCano": "cc_ano", "completeness": "completeness"}


def lines_of(ax):
    """The lines drawn on ``ax`` and on its twin, by label."""
    twins = [other for other in ax.get_shared_x_axes().get_siblings(ax) if other is not ax]
    assert len(twins) == 1
    return ({line.get_label(): line for line in ax.get_lines() if not line.get_label().startswith("_")},
            {line.get_label(): line for line in twins[0].get_lines()})


def assert_same(plotted, expected):
    # NaN (an undefined figure) is drawn as a gap, so it stays NaN in the line's data
    np.testing.assert_allclose(np.asarray(plotted, dtype=np.float64), expected, rtol=1e-12, equal_nan=True)


@pytest.fixture(scope="module")
def sample_merged(tmp_path_factory):
    import brindle

    path = write_sample(tmp_path_factory.mktemp("plot") / "sample.stream", 150)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return brindle.read_stream(path).merge("C 2 2 21", d_min=2.5)


@pytest.mark.parametrize("shells", [1, 6])
def test_plotted_data_are_the_statistics(sample_merged, shells):
    pytest.importorskip("matplotlib")
    ax = sample_merged.plot(shells=shells)
    rows = sample_merged.statistics(shells)["shells"]
    left, right = lines_of(ax)
    assert sorted(left) == sorted(["CC½", "CC*", "completeness"])  # not anomalous: no CCano
    assert list(right) == ["⟨I/σ(I)⟩"]
    x = [((r["d_max"] ** -2) + (r["d_min"] ** -2)) / 2 for r in rows]
    for label, line in [*left.items(), *right.items()]:
        key = PLOTTED.get(label, "i_over_sigma")
        assert_same(line.get_xdata(), x)
        assert_same(line.get_ydata(), [r[key] for r in rows])
    # the axis runs over the whole d range in 1/d², and its ticks name d in Å where they stand
    low, high = ax.get_xlim()
    assert low == pytest.approx(rows[0]["d_max"] ** -2) and high == pytest.approx(rows[-1]["d_min"] ** -2)
    ticks = ax.get_xticks()
    assert len(ticks) >= 2
    for tick, label in zip(ticks, ax.get_xticklabels(), strict=True):
        assert float(label.get_text()) ** -2 == pytest.approx(tick, rel=1e-9)
    assert "C 2 2 21" in ax.get_title()


def test_anomalous_rows_add_the_ccano_line():
    pytest.importorskip("matplotlib")
    from brindle.merging.plot import plot_statistics

    rows = [{"d_max": 10.0, "d_min": 4.0, "cc_half": 0.9, "cc_star": 0.97, "completeness": 0.8,
             "i_over_sigma": 12.0, "cc_ano": 0.4},
            {"d_max": 4.0, "d_min": 3.0, "cc_half": -0.1, "cc_star": math.nan, "completeness": 0.6,
             "i_over_sigma": 3.0, "cc_ano": math.nan},
            {"d_max": 3.0, "d_min": 2.5, "cc_half": 0.2, "cc_star": 0.58, "completeness": 0.3,
             "i_over_sigma": 1.0, "cc_ano": 0.05}]
    ax = plot_statistics(rows)
    left, right = lines_of(ax)
    assert sorted(left) == sorted(PLOTTED)
    for label, line in left.items():
        assert_same(line.get_ydata(), [r[PLOTTED[label]] for r in rows])
    assert_same(right["⟨I/σ(I)⟩"].get_ydata(), [12.0, 3.0, 1.0])
    assert ax.get_ylim()[0] < -0.1  # a negative CC½ is on the axis, not cut off
    # the same rows without a value of CCano anywhere: no line for it
    left, _ = lines_of(plot_statistics([{**r, "cc_ano": math.nan} for r in rows]))
    assert "CCano" not in left


def test_plot_draws_into_the_axes_given(sample_merged):
    pyplot = pytest.importorskip("matplotlib.pyplot")
    figure, given = pyplot.subplots()
    try:
        assert sample_merged.plot(ax=given, shells=3) is given
        assert len(given.get_lines()) >= 3 and len(figure.axes) == 2  # and the twin
    finally:
        pyplot.close(figure)


def test_missing_matplotlib_names_the_extra(sample_merged, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib raises ImportError
    with pytest.raises(ImportError, match=r"Merged.plot needs matplotlib: pip install 'brindle\[plot\]'"):
        sample_merged.plot()


def test_stats_plot_is_a_picture_of_the_table(capsys, tmp_path):
    image = pytest.importorskip("matplotlib.image")
    sample = write_sample(tmp_path / "sample.stream", 120)
    out = tmp_path / "stats.png"
    result = run(capsys, "stats", sample, "--symmetry", "C 2 2 21", "--shells", "4", "--json",
                 "--plot", out)
    assert result.status == 0, result.err
    assert len(json.loads(result.out)["shells"]) == 4  # the table as usual
    assert out.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    pixels = image.imread(out)
    assert pixels.shape == (500, 800, 4)
    assert (pixels[..., :3].min(axis=2) < 0.9).mean() > 0.02  # far from blank
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sample.stream", "stats.png"]


@pytest.mark.parametrize(("target", "needles"), [
    pytest.param("-", ["-:", "standard output carries the table"], id="stdout"),
    pytest.param("{sample}", ["is the input"], id="the-input"),
    pytest.param("{folder}/stats.xyz", ["stats.xyz", ".xyz", ".png"], id="unknown-format"),
    pytest.param("{folder}/missing/stats.png", ["stats.png", "does not exist"], id="no-folder"),
])
def test_stats_plot_refusals(capsys, tmp_path, target, needles):
    pytest.importorskip("matplotlib")
    sample = write_sample(tmp_path / "sample.stream", 60)
    names = {"sample": str(sample), "folder": str(tmp_path)}
    # -q: the notes of the merge before a failure to write are not what is looked at
    result = run(capsys, "stats", sample, "--symmetry", "C 2 2 21", "-q", "--plot", target.format(**names))
    one_line_error(result, *(n.format(**names) for n in needles))
    assert result.out == ""  # no table without its figure
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sample.stream"]


def test_stats_plot_without_matplotlib_is_refused_before_reading(capsys, tmp_path, monkeypatch):
    sample = write_sample(tmp_path / "sample.stream", 60)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    result = run(capsys, "stats", sample, "--symmetry", "C 2 2 21", "--plot", tmp_path / "s.png")
    one_line_error(result, "stats --plot needs matplotlib: pip install 'brindle[plot]'")
    assert "observations of" not in result.err and result.out == ""
