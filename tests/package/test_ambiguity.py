"""Resolving an indexing ambiguity: the settings of a group (held to the twin laws crystallographers
use and to group tables checked through gemmi), each crystal's setting on generated runs written
in known settings, a few crystals worked out by hand, and a plain reference resolution."""

import math
from collections import Counter

import numpy as np
import pytest
from made_streams import assembled

import brindle

gemmi = pytest.importorskip("gemmi")

import ambiguity_reference as reference  # noqa: E402 (needs gemmi)
from brindle import merging  # noqa: E402
from brindle.merging.ambiguity import ambiguity_settings, resolve_ambiguity  # noqa: E402

# (symmetry, options, apparent Laue group, twin laws as crystallographers write them)
DERIVED = [
    ("P 63", {}, "6/mmm", ["k,h,-l"]),
    ("P 4", {}, "4/mmm", ["k,h,-l"]),
    ("I 4", {}, "4/mmm", ["-k,-h,-l"]),
    ("P 4", {"apparent": "4/mmm"}, "4/mmm", ["h,-k,-l"]),
    ("P 6/m", {"apparent": "6/mmm"}, "6/mmm", ["k,h,-l"]),
    ("P 6", {}, "6/mmm", ["-k,-h,-l"]),
    ("P 3", {}, "6/mmm", ["-h,-k,l", "k,h,-l", "-k,-h,-l"]),
    ("P 3", {"apparent": "6/mmm"}, "6/mmm", ["-h,-k,l", "k,h,-l", "-k,-h,-l"]),
    ("P 3", {"apparent": "P 6"}, "6/m", ["-h,-k,l"]),
    ("P 31 2 1", {}, "6/mmm", ["-h,-k,l"]),
    ("R 3", {}, "-3m", ["k,h,-l"]),  # hexagonal axes
    ("R 3:R", {}, "-3m", ["-k,-h,-l"]),
    ("P 2 3", {}, "m-3m", ["k,h,-l"]),
    ("P 63", {"operator": "-k,-h,-l"}, "6/mmm", ["-k,-h,-l"]),
    ("P 4", {"operator": "y,x,-z"}, "4/mmm", ["k,h,-l"]),  # on coordinates: k,h,-l on indices
    ("P 4", {"operator": "-k,-h,l"}, "4/mmm", ["k,h,-l"]),  # a mirror: written with the inversion
    ("P 1", {"operator": "k,l,h"}, "-3", ["k,l,h", "l,h,k"]),
]


def coset_of(group, matrix):
    return reference.setting_key(group, matrix)


@pytest.mark.parametrize(("symmetry", "options", "apparent", "laws"), DERIVED,
                         ids=[f"{s}-{o}" for s, o, _, _ in DERIVED])
def test_settings_are_the_known_twin_laws(symmetry, options, apparent, laws):
    settings = ambiguity_settings(symmetry, **options)
    group = gemmi.SpaceGroup(symmetry)
    assert settings.apparent.split(" (")[-1].rstrip(")") == apparent
    assert len(settings.operators) == len(laws) == len(settings.matrices) - 1
    np.testing.assert_array_equal(settings.matrices[0], np.eye(3))
    # each law is the setting of exactly one operator, and the settings differ
    found = [coset_of(group, m) for m in settings.matrices]
    assert len(set(found)) == len(found)
    assert sorted(coset_of(group, reference.matrix_of(law)) for law in laws) == sorted(found[1:])
    laue = reference.laue_matrices(group)
    for text, matrix in zip(settings.operators, settings.matrices[1:], strict=True):
        np.testing.assert_array_equal(reference.matrix_of(text), matrix)
        if "operator" in options:
            continue
        # the operator written is a proper rotation with the fewest non-zero entries of its setting
        assert round(np.linalg.det(matrix)) == 1
        proper = [m @ g for g in laue for m in [matrix] if round(np.linalg.det(m @ g)) == 1]
        assert np.count_nonzero(matrix) == min(np.count_nonzero(p) for p in proper)
    if "operator" in options:
        given = reference.matrix_of(gemmi.Op(options["operator"]).as_hkl().triplet())
        sign = round(np.linalg.det(given))
        np.testing.assert_array_equal(settings.matrices[1], sign * given)


@pytest.mark.parametrize(("symmetry", "options"), [(s, o) for s, o, _, _ in DERIVED],
                         ids=[f"{s}-{o}" for s, o, _, _ in DERIVED])
def test_product_is_the_table_of_the_settings(symmetry, options):
    settings = ambiguity_settings(symmetry, **options)
    group = gemmi.SpaceGroup(symmetry)
    matrices = settings.matrices
    n = len(matrices)
    product = settings.product
    for t in range(n):
        inverse = np.rint(np.linalg.inv(matrices[t])).astype(int)
        for s in range(n):
            assert coset_of(group, inverse @ matrices[s]) == coset_of(group, matrices[product[t, s]])
    # a group table: every row and column a permutation, the identity first
    assert product[0].tolist() == list(range(n))
    for axis in (0, 1):
        assert (np.sort(product, axis=axis) == np.arange(n).reshape((-1, 1) if axis == 0 else (1, -1))).all()


@pytest.mark.parametrize(("symmetry", "options", "wanted"), [
    ("P 2", {}, "no ambiguity: .*holohedry"),
    ("P 1", {}, "no ambiguity"),
    ("P 2 2 2", {"apparent": "mmm"}, "no ambiguity: .*mirrors or the inversion"),
    ("P 63", {"operator": "-h,-k,l"}, "no ambiguity: -h,-k,l is an operation"),
    ("P 4", {"operator": "-k,h,-l"}, "no ambiguity"),  # a four-fold with the inversion
    ("P 4", {"apparent": "P 6"}, "does not contain"),
    ("P 4", {"apparent": "222"}, "contains no Laue group of P 4"),
    ("P 3", {"apparent": "-3m"}, "fits the axes of P 3 .* in 2 ways"),
    ("P 1 2 1", {"apparent": "P 4/m m m"}, "not normal"),
    ("P 1", {"operator": "h+k,k,l"}, "finite group"),
    ("P 4", {"operator": "h-k,h+k,l"}, "determinant 2"),
    ("P 4", {"operator": "x,y,z+1/2"}, "translation"),
    ("P 4", {"operator": "h,k"}, "not an operation gemmi reads"),
    ("P 4", {"operator": "k,h,-l", "apparent": "4/mmm"}, "not both"),
    ("P 4", {"apparent": "Q 9"}, "unknown space group"),
])
def test_settings_refused(symmetry, options, wanted):
    with pytest.raises(ValueError, match=wanted):
        ambiguity_settings(symmetry, **options)


@pytest.mark.parametrize("options", [{"apparent": 4.0}, {"apparent": True}, {"operator": 7}])
def test_settings_refuse_wrong_types(options):
    with pytest.raises(TypeError, match="apparent|operator"):
        ambiguity_settings("P 4", **options)


# Generated runs: each crystal written in a random setting.

RUNS = [
    ("P 4", (40.0, 40.0, 50.0, 90.0, 90.0, 90.0), {}),
    ("P 6/m", (55.0, 55.0, 45.0, 90.0, 90.0, 120.0), {"apparent": "6/mmm"}),
    ("P 63", (55.0, 55.0, 45.0, 90.0, 90.0, 120.0), {"operator": "k,h,-l"}),
    ("P 3", (55.0, 55.0, 45.0, 90.0, 90.0, 120.0), {}),
]


def cc_half(merged):
    return merged.statistics(shells=1)["overall"]["cc_half"]


@pytest.mark.parametrize(("symmetry", "cell", "options"), RUNS, ids=[r[0] for r in RUNS])
def test_generated_run_is_resolved(symmetry, cell, options):
    settings = ambiguity_settings(symmetry, **options)
    written, truth, setting = reference.twinned_run(symmetry, cell, settings.matrices, n_crystals=160,
                                                    per_crystal=120, d_min=3.5, seed=7)
    result = written.resolve_ambiguity(symmetry, n_corr=60, **options)
    assert result.operators == settings.operators
    group = gemmi.SpaceGroup(symmetry)
    # the setting each crystal ends in, relative to its truth: one for all, up to a few
    inverses = [np.rint(np.linalg.inv(m)).astype(int) for m in settings.matrices]
    relative = [coset_of(group, settings.matrices[a] @ inverses[t])
                for a, t in zip(result.assignments, setting, strict=True)]
    partnered = result.partnered
    assert partnered.mean() > 0.9
    agreeing = Counter(r for r, p in zip(relative, partnered, strict=True) if p).most_common(1)[0][1]
    assert agreeing >= 0.99 * partnered.sum()
    assert result.changed[-1] == 0
    # every setting occurs, as drawn
    assert len(set(result.assignments.tolist())) == len(settings.matrices)

    resolved = cc_half(written.merge(symmetry, ambiguity=result))
    untwinned = cc_half(truth.merge(symmetry))
    twinned = cc_half(written.merge(symmetry))
    assert resolved == pytest.approx(untwinned, abs=0.02)
    assert resolved > twinned + 0.1


# A few crystals worked out by hand: P 4, k,h,-l, a cell of 40 x 40 x 50 Å.

A, B, C, D = (1, 2, 3), (1, 3, 2), (2, 3, 1), (1, 4, 2)


def twin(hkl):
    h, k, l = hkl
    return (k, h, -l)


def hand_rows():
    """(crystal, hkl, I) rows: crystals 0 and 2 as indexed, crystal 1 written in the other setting,
    crystal 3 with no usable row. Besides the rows that count: a row of A under a symmetry mate
    (averaged with A), a row on a two-fold of k,h,-l (left out), a row beyond d_min = 3 Å (left
    out), a row without I (left out)."""
    return [
        (0, A, 11.0), (0, B, 2.0), (0, C, 6.0), (0, D, 4.0), (0, twin(A), 3.0), (0, twin(C), 2.0),
        (0, (-2, 1, 3), 13.0), (0, (1, 1, 2), 50.0), (0, (12, 5, 7), 70.0), (0, B, math.nan),
        (1, twin(A), 9.0), (1, twin(B), 3.0), (1, twin(C), 8.0), (1, B, 7.0), (1, D, 5.0),
        (2, A, 10.0), (2, C, 7.0), (2, D, 5.0), (2, twin(A), 4.0), (2, twin(B), 8.0), (2, twin(D), 6.0),
        (3, (2, 1, 4), math.nan),
    ]


def hand_stream(rows, n_crystals):
    cell = (40.0, 40.0, 50.0, 90.0, 90.0, 90.0)
    stream = assembled([r[1] for r in rows], [r[0] for r in rows], [(1 / 40, 0, 0)] * n_crystals,
                       [(0, 1 / 40, 0)] * n_crystals, [(0, 0, 1 / 50)] * n_crystals,
                       image_id=np.arange(n_crystals), beam_energy=[9000.0] * n_crystals,
                       cell=[cell] * n_crystals)
    stream.columns["I"] = np.array([r[2] for r in rows], dtype=np.float32)
    return stream


def pearson(x, y):
    n = len(x)
    mx, my = sum(x) / n, sum(y) / n
    sxy = sum((a - mx) * (b - my) for a, b in zip(x, y, strict=True))
    sxx = sum((a - mx) ** 2 for a in x)
    syy = sum((b - my) ** 2 for b in y)
    return sxy / math.sqrt(sxx * syy)


def test_few_crystals_worked_by_hand():
    result = resolve_ambiguity(hand_stream(hand_rows(), 4), "P 4", d_min=3.0, n_corr=3, min_common=3,
                               iterations=2)
    # Each crystal's list as indexed (A stands for all its symmetry mates, A' for twin(A)).
    a, b, c, d = "A", "B", "C", "D"
    a_, b_, c_, d_ = "A'", "B'", "C'", "D'"
    lists = [{a: (11 + 13) / 2, b: 2, c: 6, d: 4, a_: 3, c_: 2},
             {a_: 9, b_: 3, c_: 8, b: 7, d: 5},
             {a: 10, c: 7, d: 5, a_: 4, b_: 8, d_: 6}]
    swap = {a: a_, b: b_, c: c_, d: d_, a_: a, b_: b, c_: c, d_: d}

    def setting(entries, s):
        return entries if s == 0 else {swap[k]: v for k, v in entries.items()}

    def corr(i, s, j):
        """CC(i in s, j as indexed), None with fewer than 3 common reflections."""
        mine, theirs = setting(lists[i], s), lists[j]
        common = sorted(mine.keys() & theirs.keys())
        return pearson([mine[k] for k in common], [theirs[k] for k in common]) if len(common) >= 3 else None

    # With two settings i in s against j in t correlates as i in s + t (mod 2) against j as indexed.
    assignment = [0, 0, 0]
    expected_f, expected_g = np.full((2, 4), np.nan), np.full((2, 4), np.nan)
    for sweep in range(2):
        for i in range(3):
            scores = []
            for s in (0, 1):
                kept = [corr(i, (s + assignment[j]) % 2, j) for j in range(3) if j != i]
                kept = [v for v in kept if v is not None]
                scores.append(sum(kept) / len(kept))
            expected_f[sweep, i], expected_g[sweep, i] = scores[assignment[i]], scores[1 - assignment[i]]
            if scores[assignment[i]] < scores[1 - assignment[i]]:
                assignment[i] = 1 - assignment[i]
    assert assignment == [0, 1, 0]  # crystal 1 flips, the others stay
    np.testing.assert_allclose(result.f, expected_f, rtol=1e-12)
    np.testing.assert_allclose(result.g, expected_g, rtol=1e-12)
    assert result.assignments.tolist() == [*assignment, 0]
    assert result.changed.tolist() == [1, 0]
    assert result.rows.tolist() == [len(entries) for entries in lists] + [0]
    kept = [[sum(corr(i, s, j) is not None for j in range(3) if j != i) for s in (0, 1)] for i in range(3)]
    assert result.kept.tolist() == [*kept, [0, 0]]
    assert result.partnered.tolist() == [True, True, True, False]
    assert "1 with k,h,-l" in result.summary() and "1 without partners" in result.summary()


def test_start_is_kept_where_nothing_moves_it():
    rows = hand_rows()
    start = np.array([1, 0, 1, 1])  # the right settings, all swapped, and crystal 3 with no rows
    result = resolve_ambiguity(hand_stream(rows, 4), "P 4", d_min=3.0, min_common=3, start=start)
    assert result.assignments.tolist() == start.tolist()
    assert result.changed.tolist() == [0] * 6
    assert np.isnan(result.f[:, 3]).all() and np.isnan(result.g[:, 3]).all()


def test_lists_agree_with_a_plain_reference():
    """Rows of every kind (NaN, beyond the limits, absent, on a special position, repeated) on a
    P 31 group with three operators: the same correlations and sweeps as the plain reference."""
    settings = ambiguity_settings("P 31")
    rng = np.random.default_rng(3)
    written, _, _ = reference.twinned_run("P 31", (30.0, 30.0, 36.0, 90.0, 90.0, 120.0), settings.matrices,
                                          n_crystals=12, per_crystal=60, d_min=4.0, seed=3)
    intensity = written.columns["I"].copy()
    intensity[rng.choice(len(intensity), 20, replace=False)] = np.nan
    written.columns["I"] = intensity
    hkl = written.columns["hkl"].copy()
    hkl[:8] = [(0, 0, 1), (0, 0, 3), (1, 1, 0), (2, 0, 0), (3, -3, 2), (0, 0, 0), (1, 2, 3), (1, 2, 3)]
    written.columns["hkl"] = hkl
    options = {"min_common": 5, "iterations": 3}
    result = resolve_ambiguity(written, "P 31", d_min=4.5, d_max=20.0, n_corr=11, **options)
    lists = reference.crystal_lists(written, gemmi.SpaceGroup("P 31"), settings.matrices, 4.5, 20.0)
    assignments, f, g, changed = reference.resolve(lists, settings.product.tolist(), **options)
    assert result.assignments.tolist() == assignments
    np.testing.assert_allclose(result.f, f, rtol=1e-9)
    np.testing.assert_allclose(result.g, g, rtol=1e-9)
    assert result.changed.tolist() == changed
    assert result.rows.tolist() == [len(per_setting[0]) for per_setting in lists]


def test_same_result_whatever_the_seed_with_all_partners_and_whatever_the_threads():
    settings = ambiguity_settings("P 4")
    written, _, _ = reference.twinned_run("P 4", (40.0, 40.0, 50.0, 90.0, 90.0, 90.0), settings.matrices,
                                          n_crystals=40, per_crystal=120, d_min=3.5, seed=11)

    def same(x, y):
        np.testing.assert_array_equal(x.assignments, y.assignments)
        np.testing.assert_array_equal(x.f, y.f)
        np.testing.assert_array_equal(x.g, y.g)
        np.testing.assert_array_equal(x.kept, y.kept)

    same(written.resolve_ambiguity("P 4", n_corr=39, seed=1),
         written.resolve_ambiguity("P 4", n_corr=39, seed=2))
    few = [written.resolve_ambiguity("P 4", n_corr=5, seed=4, n_threads=n) for n in (1, 2)]
    same(*few)
    # with fewer partners the seed does choose them
    other = written.resolve_ambiguity("P 4", n_corr=5, seed=5)
    assert not np.allclose(few[0].f, other.f, equal_nan=True)


@pytest.mark.parametrize(("options", "error", "name"), [
    ({"n_corr": 0}, ValueError, "n_corr"),
    ({"n_corr": True}, TypeError, "n_corr"),
    ({"n_corr": 10.0}, TypeError, "n_corr"),
    ({"min_common": 1}, ValueError, "min_common"),
    ({"iterations": 0}, ValueError, "iterations"),
    ({"iterations": False}, TypeError, "iterations"),
    ({"seed": -1}, ValueError, "seed"),
    ({"seed": 1.5}, TypeError, "seed"),
    ({"n_threads": 0}, ValueError, "n_threads"),
    ({"d_min": 0.0}, ValueError, "d_min"),
    ({"d_max": math.inf}, ValueError, "d_max"),
    ({"d_min": True}, TypeError, "d_min"),
    ({"d_min": 5.0, "d_max": 4.0}, ValueError, "d_min"),
    ({"start": [0, 1, 0]}, ValueError, "start"),
    ({"start": [0, 1, 0, 2]}, ValueError, "start"),
    ({"start": [0, -1, 0, 0]}, ValueError, "start"),
    ({"start": [0.0, 1.0, 0.0, 0.0]}, TypeError, "start"),
    ({"start": [True, False, True, True]}, TypeError, "start"),
])
def test_arguments_refused(options, error, name):
    with pytest.raises(error, match=name):
        resolve_ambiguity(hand_stream(hand_rows(), 4), "P 4", **options)


def test_result_is_read_only_and_applies_to_its_own_crystals():
    stream = hand_stream(hand_rows(), 4)
    result = stream.resolve_ambiguity("P 4", min_common=3)
    for values in (result.assignments, result.f, result.g, result.changed, result.kept, result.matrices,
                   result.product, result.rows):
        with pytest.raises(ValueError, match="read-only"):
            values[0] = 1
    with pytest.raises(ValueError, match="4 crystals"):
        result.apply(hand_stream(hand_rows()[:6], 1))
    with pytest.raises(TypeError, match="ambiguity"):
        stream.merge("P 4", ambiguity="k,h,-l")
    assert isinstance(result, brindle.Ambiguity) and result.operator == "k,h,-l"


def test_merge_with_ambiguity_is_the_merge_of_the_reindexed_stream():
    stream = hand_stream(hand_rows(), 4)
    stream.columns["I"] = np.where(np.isnan(stream.columns["I"]), 1.0, stream.columns["I"]).astype(np.float32)
    result = stream.resolve_ambiguity("P 4", min_common=3)
    assert result.assignments.tolist() == [0, 1, 0, 0]
    reindexed = result.apply(stream)
    assert "k,h,-l applied to 1 of 4 crystals" in reindexed.header
    one, two = stream.merge("P 4", ambiguity=result), merging.merge(reindexed, "P 4")
    np.testing.assert_array_equal(one.keys, two.keys)
    np.testing.assert_array_equal(one.mean, two.mean)
    np.testing.assert_array_equal(one.half_n, two.half_n)


def test_examples_in_the_docstrings_run():
    import doctest

    from brindle.merging import ambiguity

    failed, tried = doctest.testmod(ambiguity)
    assert tried > 0 and failed == 0
