"""Merging a Stream into unique reflections, per-shell statistics, and the merged outputs, held
to a plain reference merge (merge_reference.py) and to numbers worked out by hand."""

import functools
import math
import re

import numpy as np
import pytest
from conftest import corpus_params
from made_streams import assembled, corpus_stream

import brindle

gemmi = pytest.importorskip("gemmi")
pytest.importorskip("pandas")

import merge_reference as reference  # noqa: E402 (needs gemmi)
import possible_reference  # noqa: E402 (needs gemmi)
from brindle import merging  # noqa: E402
from brindle.merging import possible  # noqa: E402

CUBIC = (8.0, 8.0, 8.0, 90.0, 90.0, 90.0)  # d = 8/sqrt(h²+k²+l²), exact for square sums
TETRAGONAL = (10.0, 10.0, 20.0, 90.0, 90.0, 90.0)
COLUMNS = ["h", "k", "l", "I", "sigma", "n", "d"]
NAN = math.nan
SQRT2 = math.sqrt(2)


def made(observations, *, n_crystals=None, cells=None, images=None, first_crystal=0):
    """A Stream of the observations (crystal, (h, k, l), I, sigma); each crystal on its own image
    unless ``images`` says otherwise, each with the CUBIC cell unless ``cells`` says otherwise."""
    observations = sorted(observations, key=lambda o: o[0])  # a crystal's rows are consecutive
    n_crystals = n_crystals or max(o[0] for o in observations) + 1
    images = list(range(n_crystals)) if images is None else images
    stream = assembled([o[1] for o in observations], [o[0] for o in observations],
                       [(0.125, 0, 0)] * n_crystals, [(0, 0.125, 0)] * n_crystals,
                       [(0, 0, 0.125)] * n_crystals, image_id=images,
                       beam_energy=[9000.0] * (max(images) + 1),
                       cell=cells or [CUBIC] * n_crystals, first_crystal=first_crystal)
    stream.columns["I"] = np.array([o[2] for o in observations], dtype=np.float32)
    stream.columns["sigma"] = np.array([o[3] for o in observations], dtype=np.float32)
    return stream


def table(merged):
    """The merged rows as (h, k, l) -> (I, sigma, n, d), checking the frame's shape on the way."""
    frame = merged.to_pandas()
    assert list(frame.columns) == COLUMNS
    for name in ("I", "sigma", "d"):
        assert frame[name].dtype == np.float64, name
    for name in ("h", "k", "l", "n"):
        assert frame[name].dtype.kind in "iu", name
    rows = {}
    for h, k, l, i, sigma, n, d in frame.itertuples(index=False):
        assert (int(h), int(k), int(l)) not in rows, "a reflection merged into two rows"
        rows[int(h), int(k), int(l)] = (float(i), float(sigma), int(n), float(d))
    return rows


def assert_table(got, expected, rtol=1e-9):
    assert sorted(got) == sorted(expected)
    for hkl, (i, sigma, n, d) in expected.items():
        gi, gsigma, gn, gd = got[hkl]
        assert gn == n, hkl
        np.testing.assert_allclose([gi, gsigma, gd], [i, sigma, d], rtol=rtol, atol=1e-12,
                                   err_msg=str(hkl))


def assert_left_out(merged, expected):
    got = dict(merged.left_out)
    assert set(got) <= set(reference.LEFT_OUT), got
    reasons = reference.LEFT_OUT
    assert {k: got.get(k, 0) for k in reasons} == {k: expected.get(k, 0) for k in reasons}


def assert_figures(got, expected, rtol=1e-9, where=""):
    assert set(got) - set(merging.ANOMALOUS_FIGURES) == set(reference.FIGURES), where  # those: test_merge_anomalous
    for name in reference.FIGURES:
        g, e = got[name], expected[name]
        if name.startswith("n_"):
            assert g == e, f"{where} {name}: {g} != {e}"
        elif math.isnan(e):
            assert math.isnan(g), f"{where} {name}: {g}, expected NaN"
        else:
            assert g == pytest.approx(e, rel=rtol, abs=1e-12), f"{where} {name}"


def assert_statistics(got, expected, rtol=1e-9):
    assert len(got["shells"]) == len(expected["shells"])
    for number, (g, e) in enumerate(zip(got["shells"], expected["shells"]), 1):
        assert_figures(g, e, rtol, where=f"shell {number}")
    assert_figures(got["overall"], expected["overall"], rtol, where="overall")


def asu_key(group, hkl):
    """The asymmetric-unit indices a row is filed under: its own, or for an I(-) row the
    negation of its own."""
    return hkl if gemmi.ReciprocalAsu(group).is_in(list(hkl)) else tuple(-x for x in hkl)


def expected_figures(d_max, d_min, n_observations, n_unique, n_possible, i_over_sigma, cc_half,
                     r_split):
    star = math.sqrt(2 * cc_half / (1 + cc_half)) if cc_half >= 0 else NAN
    return {"d_max": d_max, "d_min": d_min, "n_observations": n_observations,
            "n_unique": n_unique, "n_possible": n_possible,
            "completeness": n_unique / n_possible if n_possible else NAN,
            "multiplicity": n_observations / n_unique if n_unique else NAN,
            "i_over_sigma": i_over_sigma, "cc_half": cc_half, "cc_star": star, "r_split": r_split}


def d_cubic(h, k, l, a=8.0):
    return a / math.sqrt(h * h + k * k + l * l)


# ---------------------------------------------------------------------------------------------
# One acentric and one centric reflection of P 43 21 2, each seen under several operations.
# gemmi files (1,2,3) and (2,1,-3) as the Friedel mate of the asu reflection (2,1,3) (even isym),
# (-1,-2,-3) as (2,1,3) itself; (3,0,1) is centric (h0l zone), so its mates merge with it.

TETRA_OBSERVATIONS = [
    (0, (2, 1, 3), 30.0, 3.0), (1, (1, 2, 3), 10.0, 1.0), (2, (-1, -2, -3), 26.0, 2.0),
    (2, (2, 1, -3), 14.0, 2.0), (0, (3, 0, 1), 50.0, 5.0), (1, (0, 3, 1), 70.0, 7.0),
]
D213 = 1 / math.sqrt(5 / 100 + 9 / 400)
D301 = 1 / math.sqrt(9 / 100 + 1 / 400)
TETRA_MERGED = {
    # 30, 10, 26, 14: mean 20, squared deviations 272 over n - 1 = 3
    False: {(2, 1, 3): (20.0, math.sqrt(272 / 3) / 2, 4, D213),
            (3, 0, 1): (60.0, 10.0, 2, D301)},
    True: {(2, 1, 3): (28.0, 2.0, 2, D213), (-2, -1, -3): (12.0, 2.0, 2, D213),
           (3, 0, 1): (60.0, 10.0, 2, D301)},
}


@pytest.mark.parametrize("anomalous", [False, True])
def test_acentric_and_centric_by_hand(anomalous):
    stream = made(TETRA_OBSERVATIONS, cells=[TETRAGONAL] * 3)
    merged = stream.merge("P 43 21 2", anomalous=anomalous)
    assert_table(table(merged), TETRA_MERGED[anomalous])
    assert_left_out(merged, {})
    assert tuple(merged.cell) == TETRAGONAL


@pytest.mark.parametrize("anomalous", [False, True])
def test_rows_sorted_by_asu_indices(anomalous):
    # stream order is not the sorted order; (3,2,1) and its mate are one row or two
    observations = [(0, (4, 1, 1), 1.0, 1.0), (0, (-3, -2, -1), 1.0, 1.0), (0, (3, 2, 1), 2.0, 1.0),
                    (1, (2, 2, 2), 1.0, 1.0), (1, (1, 1, 4), 1.0, 1.0), (1, (-1, 0, -2), 1.0, 1.0)]
    merged = made(observations, cells=[TETRAGONAL] * 2).merge("P 43 21 2", anomalous=anomalous)
    frame = merged.to_pandas()
    group = gemmi.SpaceGroup("P 43 21 2")
    keys = [asu_key(group, (int(h), int(k), int(l))) for h, k, l in zip(frame.h, frame.k, frame.l)]
    assert keys == sorted(keys)
    assert len(keys) == (6 if anomalous else 5)


# Observations that must be counted and kept out of the merge: added to the case above, they
# leave its rows as they were.
@pytest.mark.parametrize(("extra", "counted"), [
    pytest.param([(0, (0, 0, 1), 5.0, 1.0), (1, (0, 0, 3), 6.0, 1.0), (2, (3, 0, 0), 7.0, 1.0)],
                 {"systematically_absent": 3}, id="absent"),
    pytest.param([(0, (0, 0, 0), 9.0, 1.0)], {"origin": 1}, id="origin"),
    pytest.param([(1, (2, 1, 3), NAN, 1.0), (2, (3, 0, 1), math.inf, 1.0),
                  (0, (1, 2, 3), -math.inf, 1.0)], {"intensity_not_finite": 3}, id="not-finite"),
    pytest.param([(1, (2, 1, 3), 5.0, -1.0), (2, (3, 0, 1), 5.0, NAN), (0, (1, 2, 3), 5.0, math.inf),
                  (0, (3, 0, 1), NAN, NAN)], {"bad_sigma": 3, "intensity_not_finite": 1}, id="bad-sigma"),
    # (4,1,1) seen once, with sigma 0: nothing to give as its sigma
    pytest.param([(0, (4, 1, 1), 5.0, 0.0)], {"bad_sigma": 1}, id="zero-sigma-alone"),
])
@pytest.mark.parametrize("anomalous", [False, True])
def test_left_out_observations_are_counted_not_merged(extra, counted, anomalous):
    stream = made(TETRA_OBSERVATIONS + extra, cells=[TETRAGONAL] * 3)
    merged = stream.merge("P 43 21 2", anomalous=anomalous)
    assert_table(table(merged), TETRA_MERGED[anomalous])
    assert_left_out(merged, counted)


# ---------------------------------------------------------------------------------------------
# Statistics by hand. In the CUBIC cell, 1/d³ = (h²+k²+l²)^1.5 / 512 and the possible reflections
# are counted from the lattice points on each sphere (6 for N = 4, 24 for N = 5 and 6, 12 for
# N = 8, ...), halved for Friedel's law in P 1.

def p1_stream():
    # crystals 0 and 1 share image 0, crystals 2 and 3 image 1: the halves (crystals 0, 2 against
    # 1, 3) are not the images
    return made([
        (0, (2, 0, 0), 100.0, 10.0), (1, (-2, 0, 0), 80.0, 8.0),                           # N = 4
        (0, (2, 1, 0), 50.0, 5.0), (2, (2, 1, 0), 70.0, 7.0), (1, (-2, -1, 0), 30.0, 3.0),  # N = 5
        (0, (2, 1, 1), 20.0, 2.0), (3, (2, 1, 1), 10.0, 1.0),                              # N = 6
        (3, (-1, -1, -2), -6.0, 3.0),                                                      # N = 6
        (1, (2, 2, 0), 40.0, 4.0), (2, (2, 2, 0), 80.0, 8.0),                              # N = 8
    ], images=[0, 0, 1, 1])


def p2_stream():
    # (2,1,1) acentric, seen as itself, its Friedel mate and its two-fold mate (-2,1,-1);
    # (2,0,0) centric (h0l zone), seen as itself and its mate
    return made([(0, (2, 1, 1), 30.0, 3.0), (1, (-2, -1, -1), 10.0, 1.0), (2, (-2, 1, -1), 26.0, 2.0),
                 (0, (2, 0, 0), 50.0, 5.0), (1, (-2, 0, 0), 70.0, 7.0)])


def one_half_stream(first_crystal):
    # crystal 1 has no reflections, so every observation is in one half
    return made([(0, (2, 0, 0), 100.0, 10.0), (2, (2, 0, 0), 80.0, 8.0),
                 (0, (2, 1, 0), 50.0, 5.0), (2, (-2, -1, 0), 30.0, 3.0)],
                n_crystals=3, first_crystal=first_crystal)


# P 1, halves per reflection: (2,0,0) 100 | 80, (2,1,0) 60 | 30, (2,1,1) 20 | 10, (1,1,2) - | -6,
# (2,2,0) 80 | 40; I/sigma 90/10, 50/(20/√3), 15/5, -6/3, 60/20
P1_RATIOS = [9.0, 2.5 * math.sqrt(3), 3.0, -2.0, 3.0]
EDGE_P1 = 8 / ((8 + 8 ** 1.5) / 2) ** (1 / 3)  # the middle of 1/d³ between d = 4 and 2√2
P1_SHELL_1 = expected_figures(4.0, EDGE_P1, 8, 4, 27, sum(P1_RATIOS[:4]) / 4,
                              2800 / math.sqrt(3200 * 2600), 60 / (0.5 * 300) / SQRT2)
P1_SHELL_2 = expected_figures(EDGE_P1, 2 * SQRT2, 2, 1, 6, 3.0, NAN, 40 / (0.5 * 120) / SQRT2)
P1_OVERALL = expected_figures(4.0, 2 * SQRT2, 10, 5, 33, sum(P1_RATIOS) / 5,
                              2800 / math.sqrt(3500 * 2600), 100 / (0.5 * 420) / SQRT2)
# P 1 2 1, shells=1: without anomalous, rows (2,0,0) 60 ± 10 (halves 50 | 70) and (2,1,1)
# 22 ± sqrt(112)/sqrt(3) (halves 28 | 10), two points on a rising line; with it, I(+) of (2,1,1)
# has only even crystals and I(-) only an odd one, so (2,0,0) is the one reflection in both
# halves
P2_D_MIN = d_cubic(2, 1, 1)
P2_MEAN = expected_figures(4.0, P2_D_MIN, 5, 2, 17, (6.0 + 22 / (math.sqrt(112) / math.sqrt(3))) / 2,
                           1.0, 38 / (0.5 * 158) / SQRT2)
P2_ANOMALOUS = expected_figures(4.0, P2_D_MIN, 5, 3, 28, (6.0 + 14.0 + 10.0) / 3, NAN,
                                20 / (0.5 * 120) / SQRT2)
def zero_sigma_stream():
    # (2,0,0) seen twice as 50 ± 5: the spread alone (sigma="spread") makes its merged σ 0, so
    # only (2,1,0), 20 ± 10, counts for I/σ; propagated, its σ is √(5² + 5²) / 2 = 5/√2, and its
    # I/σ 10·√2 counts too
    return made([(0, (2, 0, 0), 50.0, 5.0), (1, (2, 0, 0), 50.0, 5.0),
                 (0, (2, 1, 0), 30.0, 3.0), (1, (-2, -1, 0), 10.0, 1.0)])


ZERO_SIGMA = expected_figures(4.0, d_cubic(2, 1, 0), 4, 2, 15, 2.0, 1.0, 20 / (0.5 * 140) / SQRT2)
EQUAL_PROPAGATED = expected_figures(4.0, d_cubic(2, 1, 0), 4, 2, 15, (10 * SQRT2 + 2.0) / 2, 1.0,
                                    20 / (0.5 * 140) / SQRT2)
ONE_HALF = expected_figures(4.0, d_cubic(2, 1, 0), 4, 2, 15, (9.0 + 4.0) / 2, NAN, NAN)


@pytest.mark.parametrize(("stream", "symmetry", "anomalous", "shells", "expected_shells", "overall", "sigma"), [
    pytest.param(p1_stream, "P 1", False, 2, [P1_SHELL_1, P1_SHELL_2], P1_OVERALL, "propagated", id="p1-two-shells"),
    pytest.param(p1_stream, "P 1", False, 1, [P1_OVERALL], P1_OVERALL, "propagated", id="p1-one-shell"),
    pytest.param(p2_stream, "P 1 2 1", False, 1, [P2_MEAN], P2_MEAN, "propagated", id="p2-mean"),
    pytest.param(p2_stream, "P 1 2 1", True, 1, [P2_ANOMALOUS], P2_ANOMALOUS, "propagated", id="p2-anomalous"),
    pytest.param(zero_sigma_stream, "P 1", False, 1, [ZERO_SIGMA], ZERO_SIGMA, "spread", id="zero-sigma"),
    pytest.param(zero_sigma_stream, "P 1", False, 1, [EQUAL_PROPAGATED], EQUAL_PROPAGATED, "propagated",
                 id="equal-observations-propagated"),
    pytest.param(functools.partial(one_half_stream, 0), "P 1", False, 1, [ONE_HALF], ONE_HALF, "propagated",
                 id="one-half-even"),
    pytest.param(functools.partial(one_half_stream, 1), "P 1", False, 1, [ONE_HALF], ONE_HALF, "propagated",
                 id="one-half-odd"),
])
def test_statistics_by_hand(stream, symmetry, anomalous, shells, expected_shells, overall, sigma):
    merged = stream().merge(symmetry, anomalous=anomalous, sigma=sigma)
    got = merged.statistics(shells=shells)
    assert_statistics(got, {"shells": expected_shells, "overall": overall})
    frame = merged.stats(shells=shells)
    assert list(frame.index) == [*range(1, shells + 1), "overall"]
    for label, expected in zip(frame.index, [*expected_shells, overall]):
        assert_figures(frame.loc[label].to_dict(), expected, where=f"stats() row {label}")


@pytest.mark.parametrize("anomalous", [False, True])
def test_p2_rows_by_hand(anomalous):
    # n = 1 takes the observation's own sigma: I(-) of (2,1,1) has the one observation 10 ± 1
    expected = {(2, 0, 0): (60.0, 10.0, 2, 4.0)}
    if anomalous:
        expected |= {(2, 1, 1): (28.0, 2.0, 2, P2_D_MIN), (-2, -1, -1): (10.0, 1.0, 1, P2_D_MIN)}
    else:
        expected |= {(2, 1, 1): (22.0, math.sqrt(112) / math.sqrt(3), 3, P2_D_MIN)}
    assert_table(table(p2_stream().merge("P 1 2 1", anomalous=anomalous)), expected)


def test_reflection_on_a_shell_edge_goes_to_the_high_resolution_side():
    # 1/d³ of (1,0,0), (2,0,0), (4,0,0) are 1, 8, 64 (/512), all exact; nine shells put edges at
    # 1, 8, 15, ..., 64, so (2,0,0) is exactly on the first inner edge and belongs to shell 2
    stream = made([(0, (1, 0, 0), 10.0, 1.0), (1, (2, 0, 0), 20.0, 2.0), (2, (4, 0, 0), 40.0, 4.0)])
    shells = stream.merge("P 1").statistics(shells=9)["shells"]
    assert [s["n_unique"] for s in shells] == [1, 1, 0, 0, 0, 0, 0, 0, 1]
    assert [s["n_observations"] for s in shells] == [1, 1, 0, 0, 0, 0, 0, 0, 1]
    # lattice points with N = 1, 2, 3 | 4, 5, 6 | (7 has none) | 8, 9 | 10 | 11, 12 | 13 | 14 |
    # 16 (15 has none), halved; a possible reflection on an edge goes the same way
    assert [s["n_possible"] for s in shells] == [13, 27, 0, 21, 12, 16, 12, 24, 3]
    edges = [8 / (1 + 7 * i) ** (1 / 3) for i in range(10)]
    np.testing.assert_allclose([s["d_max"] for s in shells], edges[:-1], rtol=1e-12)
    np.testing.assert_allclose([s["d_min"] for s in shells], edges[1:], rtol=1e-12)
    completeness = [s["completeness"] for s in shells]
    assert math.isnan(completeness[2])
    np.testing.assert_allclose(completeness[:2] + completeness[3:], [1 / 13, 1 / 27, 0, 0, 0, 0, 0, 1 / 3])
    assert math.isnan(shells[2]["i_over_sigma"]) and math.isnan(shells[2]["multiplicity"])


# d in the CUBIC cell: (1,0,0) 8, (2,0,0) 4, (3,0,0) 8/3, (2,2,0) 2√2, (4,0,0) 2 (twice)
CUT_OBSERVATIONS = [(0, (1, 0, 0), 10.0, 1.0), (1, (2, 0, 0), 20.0, 2.0), (2, (3, 0, 0), 30.0, 3.0),
                    (0, (2, 2, 0), 40.0, 4.0), (1, (4, 0, 0), 50.0, 5.0), (2, (4, 0, 0), 60.0, 6.0)]
CUT_ROWS = {(1, 0, 0): (10.0, 1.0, 1), (2, 0, 0): (20.0, 2.0, 1), (3, 0, 0): (30.0, 3.0, 1),
            (2, 2, 0): (40.0, 4.0, 1), (4, 0, 0): (55.0, 5.0, 2)}


# n_possible counts between the merged reflections' own d limits, not the cut's
@pytest.mark.parametrize(("options", "kept", "outside", "n_possible"), [
    pytest.param({"d_min": 2.5, "d_max": 5.0}, [(2, 0, 0), (3, 0, 0), (2, 2, 0)], 3, 48, id="both"),
    pytest.param({"d_min": 2.0, "d_max": 8.0}, list(CUT_ROWS), 0, 128, id="limits-inclusive"),
    pytest.param({"d_min": 3.0}, [(1, 0, 0), (2, 0, 0)], 4, 16, id="d_min"),
    pytest.param({"d_max": 3.0}, [(3, 0, 0), (2, 2, 0), (4, 0, 0)], 2, 88, id="d_max"),
    # with a = 16 every d doubles: the cut follows the given cell, not the crystals'
    pytest.param({"d_min": 5.0, "cell": (16.0, 16.0, 16.0, 90.0, 90.0, 90.0)},
                 [(1, 0, 0), (2, 0, 0), (3, 0, 0), (2, 2, 0)], 2, 61, id="given-cell"),
])
def test_resolution_cuts(options, kept, outside, n_possible):
    merged = made(CUT_OBSERVATIONS).merge("P 1", **options)
    a = options.get("cell", CUBIC)[0]
    assert_table(table(merged), {hkl: (*CUT_ROWS[hkl], d_cubic(*hkl, a=a)) for hkl in kept})
    assert_left_out(merged, {"outside_resolution": outside})
    assert merged.statistics(shells=3)["overall"]["n_possible"] == n_possible


# Cells that put each parameter's median on different crystals, with crystal 0 holding most
# reflections: a median over reflections, or the cell of one crystal, would differ. The middle
# two a's are 50.1 and 50.2 as float32, whose mean float32 cannot hold.
MEDIAN_CELLS = [(50.1, 60.0, 70.0, 90.0, 90.0, 90.0), (50.2, 61.0, 71.5, 90.0, 90.5, 90.0),
                (52.0, 59.0, 70.5, 90.0, 91.0, 90.0), (49.0, 62.0, 69.0, 90.0, 89.0, 90.0)]
MEDIAN_OBSERVATIONS = [(0, (1, 1, 1), 1.0, 1.0), (0, (2, 1, 1), 2.0, 1.0), (0, (1, 2, 1), 3.0, 1.0),
                       (0, (1, 1, 2), 4.0, 1.0), (0, (2, 2, 1), 5.0, 1.0), (1, (1, 2, 3), 6.0, 1.0),
                       (2, (3, 2, 1), 7.0, 1.0), (3, (2, 3, 1), 8.0, 1.0)]


def test_reference_cell_is_the_median_of_each_parameter():
    f32 = [[float(np.float32(v)) for v in cell] for cell in MEDIAN_CELLS]
    expected = ((f32[0][0] + f32[1][0]) / 2, 60.5, 70.25, 90.0, 90.25, 90.0)
    stream = made(MEDIAN_OBSERVATIONS, cells=MEDIAN_CELLS)
    merged = stream.merge("P 1 2 1")
    np.testing.assert_allclose(merged.cell, expected, rtol=1e-12)
    unit = gemmi.UnitCell(*expected)
    rows = table(merged)
    assert len(rows) == 8
    for hkl, (_, _, _, d) in rows.items():
        assert d == pytest.approx(unit.calculate_d(list(hkl)), rel=1e-9), hkl


def test_given_cell_replaces_the_median():
    merged = made(MEDIAN_OBSERVATIONS, cells=MEDIAN_CELLS).merge("P 1 2 1", cell=CUBIC)
    assert tuple(merged.cell) == CUBIC
    for hkl, (_, _, _, d) in table(merged).items():
        assert d == pytest.approx(d_cubic(*hkl), rel=1e-12), hkl


# (1,0,0) and (0,0,3) are absent in P 21 21 21; (2,1,0) and (-2,1,0) are the same reflection
SYMMETRY_OBSERVATIONS = [(0, (1, 0, 0), 5.0, 1.0), (0, (2, 1, 0), 10.0, 1.0), (1, (-2, 1, 0), 14.0, 2.0),
                         (1, (0, 0, 3), 3.0, 1.0), (1, (1, 2, 3), 6.0, 1.0)]


@pytest.mark.parametrize("symmetry", ["P 21 21 21", 19, "gemmi"])
def test_symmetry_by_name_number_or_object(symmetry):
    if symmetry == "gemmi":
        symmetry = gemmi.SpaceGroup("P 21 21 21")
    stream = made(SYMMETRY_OBSERVATIONS)
    merged = stream.merge(symmetry)
    assert_table(table(merged), reference.merge(stream, "P 21 21 21").table())
    assert_left_out(merged, {"systematically_absent": 2})


# A group of each crystal system, centrosymmetric ones among them (every reflection centric, so
# anomalous changes nothing), each with a cell of its own system; random indices put observations
# under every operator, with absent reflections and 0 0 0 among them.
GROUPS = [
    ("P 1", (30.0, 40.0, 50.0, 80.0, 85.0, 95.0)), ("P -1", (30.0, 40.0, 50.0, 80.0, 85.0, 95.0)),
    ("C 1 2 1", (70.0, 50.0, 40.0, 90.0, 105.0, 90.0)), ("P 1 21/c 1", (40.0, 50.0, 45.0, 90.0, 95.0, 90.0)),
    ("P 21 21 21", (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)), ("I 41/a", (60.0, 60.0, 30.0, 90.0, 90.0, 90.0)),
    ("P 3 1 2", (60.0, 60.0, 90.0, 90.0, 90.0, 120.0)), ("P 3 2 1", (60.0, 60.0, 90.0, 90.0, 90.0, 120.0)),
    ("R 3 :H", (60.0, 60.0, 90.0, 90.0, 90.0, 120.0)), ("R 3 2 :R", (50.0, 50.0, 50.0, 80.0, 80.0, 80.0)),
    ("P 61 2 2", (60.0, 60.0, 90.0, 90.0, 90.0, 120.0)), ("I 21 3", (90.0, 90.0, 90.0, 90.0, 90.0, 90.0)),
    ("F d -3 m", (90.0, 90.0, 90.0, 90.0, 90.0, 90.0)),
]


def random_stream(cell, seed):
    rng = np.random.default_rng(seed)
    n = 600
    hkl = rng.integers(-6, 7, size=(n, 3))
    hkl[:4] = 0
    intensity = rng.normal(200, 60, n)
    intensity[4:7] = [np.nan, np.inf, np.nan]
    return made([(int(c), tuple(int(x) for x in h), float(i), float(s)) for c, h, i, s in
                 zip(rng.integers(0, 7, n), hkl, intensity, rng.uniform(5, 15, n))],
                n_crystals=7, cells=[cell] * 7)


@pytest.mark.parametrize("anomalous", [False, True])
@pytest.mark.parametrize(("symmetry", "cell"), GROUPS)
def test_groups_of_every_system_match_reference(symmetry, cell, anomalous):
    stream = random_stream(cell, seed=sum(map(ord, symmetry)))
    merged = stream.merge(symmetry, anomalous=anomalous)
    expected = reference.merge(stream, symmetry, anomalous=anomalous)
    assert_table(table(merged), expected.table())
    assert_left_out(merged, expected.left_out)
    assert_statistics(merged.statistics(shells=4), expected.statistics(4))


@pytest.mark.parametrize("symmetry", ["P 7", "X 1", 0, 231])
def test_unknown_group_is_refused(symmetry):
    with pytest.raises(ValueError):
        made(SYMMETRY_OBSERVATIONS).merge(symmetry)


# ---------------------------------------------------------------------------------------------
# The corpus files against the reference merge. Their crystals: 5-HT2B in C 2 2 21 (about
# 61.5 x 122.6 x 168.8 Å) in the cspad files, lysozyme-like tetragonal (78.6 x 78.9 x 37.9 Å) in
# the palxfel file; P 1, given by its number, has no centric reflection and the most possible ones.

SYMMETRIES = ["P 43 21 2", "C 2 2 21", 1]
CORPUS_OPTIONS = {
    # no crystals: no median cell, so the 5-HT2B cell is given
    "cspad64_peaks-only_crystfel-0.7.0.stream": {"cell": (61.5, 122.6, 168.8, 90.0, 90.0, 90.0)},
    # mosflm's nonsense supercells give indices up to 197, d down to 0.3 Å in the median cell
    # and some 10^8 possible reflections in P 1; the cut keeps the test to real resolutions
    "cspad64_mosflm-nocell_crystfel-0.7.0.stream": {"d_min": 1.5},
}
WITH_CRYSTALS = [p for p in corpus_params() if "peaks-only" not in p.id]


@functools.cache
def corpus_merge(path, symmetry, anomalous):
    stream = corpus_stream(path)
    options = CORPUS_OPTIONS.get(path.name, {})
    return stream.merge(symmetry, anomalous=anomalous, **options)


@functools.cache
def corpus_reference(path, symmetry, anomalous):
    return reference.merge(corpus_stream(path), symmetry, anomalous=anomalous,
                           **CORPUS_OPTIONS.get(path.name, {}))


@pytest.mark.parametrize("anomalous", [False, True])
@pytest.mark.parametrize("symmetry", SYMMETRIES)
@pytest.mark.parametrize("path", corpus_params())
def test_corpus_merge_matches_reference(path, symmetry, anomalous):
    merged = corpus_merge(path, symmetry, anomalous)
    expected = corpus_reference(path, symmetry, anomalous)
    assert_table(table(merged), expected.table())
    assert_left_out(merged, expected.left_out)
    np.testing.assert_allclose(merged.cell, expected.cell, rtol=1e-9)
    frame = merged.to_pandas()
    group = reference.group_of(symmetry)
    keys = [asu_key(group, hkl) for hkl in zip(frame.h.tolist(), frame.k.tolist(), frame.l.tolist())]
    assert keys == sorted(keys)


@pytest.mark.parametrize("shells", [1, 10])
@pytest.mark.parametrize("anomalous", [False, True])
@pytest.mark.parametrize("symmetry", SYMMETRIES)
@pytest.mark.parametrize("path", WITH_CRYSTALS)
def test_corpus_statistics_match_reference(path, symmetry, anomalous, shells):
    merged = corpus_merge(path, symmetry, anomalous)
    expected = corpus_reference(path, symmetry, anomalous).statistics(shells)
    assert_statistics(merged.statistics(shells=shells), expected)
    frame = merged.stats(shells=shells)
    assert list(frame.index) == [*range(1, shells + 1), "overall"]
    for label, figures in zip(frame.index, [*expected["shells"], expected["overall"]]):
        assert_figures(frame.loc[label].to_dict(), figures, where=f"stats() row {label}")


# ---------------------------------------------------------------------------------------------
# Merging pieces. With 60 kB pieces the files split into 8 and 14 pieces, some starting at an
# odd crystal, so the halves are only right if each piece counts its crystals file-wide.

COMBINE_FILES = [p for p in corpus_params() if p.id.startswith(("palxfel", "cspad64-xgandalf"))]
GIVEN_CELL = (78.6, 78.9, 37.9, 90.0, 90.0, 90.0)


@pytest.mark.parametrize("options", [
    pytest.param({}, id="plain"),
    pytest.param({"anomalous": True}, id="anomalous"),
    pytest.param({"cell": GIVEN_CELL, "d_min": 2.0}, id="cell-d_min"),
    # the cut follows the whole file's median cell, which no piece knows alone
    pytest.param({"d_min": 2.0, "d_max": 30.0}, id="d_min-d_max"),
])
@pytest.mark.parametrize("path", COMBINE_FILES)
def test_combined_pieces_equal_the_whole_file(path, options):
    whole = corpus_stream(path).merge("P 43 21 2", **options)
    # some pieces hold no crystal, and so no cell of their own
    pieces = list(brindle.iter_stream(path, batch_bytes=60_000))
    assert len(pieces) > 3 and any(p.first_crystal % 2 for p in pieces if p.n_crystals)
    combined = merging.combine([p.merge("P 43 21 2", **options) for p in pieces])
    # the pieces' sums are added in another order than the whole file's
    assert_table(table(combined), table(whole), rtol=1e-7)
    assert_left_out(combined, dict(whole.left_out))
    np.testing.assert_allclose(combined.cell, whole.cell, rtol=1e-12)
    for shells in (1, 10):
        assert_statistics(combined.statistics(shells=shells), whole.statistics(shells=shells), rtol=1e-7)


@pytest.mark.parametrize(("symmetry", "options"), [
    pytest.param("P 1", {}, id="other-group"),
    pytest.param("P 43 21 2", {"anomalous": True}, id="anomalous"),
    pytest.param("P 43 21 2", {"cell": (11.0, 11.0, 21.0, 90.0, 90.0, 90.0)}, id="given-cell"),
    pytest.param("P 43 21 2", {"sigma": "spread"}, id="sigma"),
])
def test_combine_refuses_unlike_merges(symmetry, options):
    stream = made(TETRA_OBSERVATIONS, cells=[TETRAGONAL] * 3)
    with pytest.raises(ValueError):
        merging.combine([stream.merge("P 43 21 2"), stream.merge(symmetry, **options)])


# ---------------------------------------------------------------------------------------------
# Merged files read back.

def hand_stream():
    return made(TETRA_OBSERVATIONS, cells=[TETRAGONAL] * 3)


def palxfel_stream():
    return corpus_stream(next(p.values[0] for p in corpus_params() if p.id.startswith("palxfel")))


OUTPUT_SOURCES = [pytest.param(hand_stream, id="hand"),
                  pytest.param(palxfel_stream, id="palxfel", marks=pytest.mark.corpus)]


@pytest.mark.parametrize("anomalous", [False, True])
@pytest.mark.parametrize("source", OUTPUT_SOURCES)
def test_mtz_read_back(tmp_path, source, anomalous):
    group = gemmi.SpaceGroup("P 43 21 2")
    merged = source().merge(group, anomalous=anomalous)
    path = tmp_path / "merged.mtz"
    merged.to_mtz(path)
    mtz = gemmi.read_mtz_file(str(path))
    if anomalous:
        labels = ["H", "K", "L", "I(+)", "SIGI(+)", "N(+)", "I(-)", "SIGI(-)", "N(-)"]
        types = ["H", "H", "H", "K", "M", "I", "K", "M", "I"]
    else:
        labels, types = ["H", "K", "L", "I", "SIGI", "N"], ["H", "H", "H", "J", "Q", "I"]
    assert mtz.column_labels() == labels
    assert [c.type for c in mtz.columns] == types
    assert mtz.spacegroup.xhm() == group.xhm()
    np.testing.assert_allclose(mtz.cell.parameters, merged.cell, rtol=1e-6)
    # programs that take the cell of the intensities' dataset
    intensity = mtz.column_with_label(labels[3])
    np.testing.assert_allclose(intensity.dataset.cell.parameters, merged.cell, rtol=1e-6)
    records = {tuple(int(x) for x in row[:3]): row[3:] for row in np.array(mtz)}
    asu = gemmi.ReciprocalAsu(group)
    assert all(asu.is_in(list(hkl)) for hkl in records)
    centric = group.operations().is_reflection_centric
    expected = {}
    for hkl, (i, sigma, n, _) in table(merged).items():
        values = np.float32([i, sigma, n])
        if not anomalous:
            expected[hkl] = values
        elif asu.is_in(list(hkl)):
            expected.setdefault(hkl, np.full(6, np.nan, np.float32))[:3] = values
        else:
            expected.setdefault(tuple(-x for x in hkl), np.full(6, np.nan, np.float32))[3:] = values
    assert sorted(records) == sorted(expected)
    for hkl, values in expected.items():
        got = records[hkl]
        if anomalous and centric(list(hkl)):
            # a centric reflection is one measurement, under I(+); what stands in I(-) is not
            # fixed
            got, values = got[:3], values[:3]
        np.testing.assert_array_equal(got, values, err_msg=str(hkl))


ROW = re.compile(r"^\s*(-?\d+)\s+(-?\d+)\s+(-?\d+)\s+(-?\d+\.\d\d)\s+(\S+)\s+(-?\d+\.\d\d)\s+(\d+)\s*$")


@pytest.mark.parametrize("anomalous", [False, True])
@pytest.mark.parametrize("source", OUTPUT_SOURCES)
def test_hkl_read_back(tmp_path, source, anomalous):
    merged = source().merge("P 43 21 2", anomalous=anomalous)
    path = tmp_path / "merged.hkl"
    merged.to_hkl(path)
    lines = path.read_text().splitlines()
    assert lines[0] == "CrystFEL reflection list version 2.0"
    # the point group; CrystFEL names data merged across Friedel pairs by its Laue class
    allowed = {"422"} if anomalous else {"422", "4/mmm"}
    assert lines[1].startswith("Symmetry: ") and lines[1][len("Symmetry: "):].strip() in allowed
    assert lines[-1] == "End of reflections"
    assert not ROW.match(lines[2]), "the heading line is missing"
    parsed = {}
    for line in lines[3:-1]:
        match = ROW.match(line)
        assert match, line
        h, k, l, i, phase, sigma, n = match.groups()
        assert phase == "-"
        parsed[int(h), int(k), int(l)] = (float(i), float(sigma), int(n))
    expected = table(merged)
    assert len(lines) - 4 == len(expected)
    assert sorted(parsed) == sorted(expected)
    for hkl, (i, sigma, n, _) in expected.items():
        gi, gsigma, gn = parsed[hkl]
        assert gn == n
        assert abs(gi - i) <= 0.005 + 1e-9 * abs(i) and abs(gsigma - sigma) <= 0.005 + 1e-9 * sigma, hkl


def test_zero_sigma_alone_is_decided_on_the_whole_merge():
    # each piece sees (4,1,1) once, one of them with sigma 0; together it has two observations
    # and its sigma comes from their spread
    zero = made([(0, (4, 1, 1), 5.0, 0.0), (0, (2, 0, 0), 1.0, 1.0)], cells=[TETRAGONAL])
    other = made([(0, (4, 1, 1), 7.0, 2.0)], cells=[TETRAGONAL])
    alone = zero.merge("P 43 21 2")
    assert (4, 1, 1) not in table(alone) and alone.left_out["bad_sigma"] == 1
    both = merging.combine([alone, other.merge("P 43 21 2")])
    assert table(both)[4, 1, 1][:3] == (6.0, 1.0, 2)
    assert both.left_out["bad_sigma"] == 0


def test_correlations_stay_within_one():
    # half-set means on a line (4x - 1 is exact in float32 for these x) whose correlation
    # rounds to 1.0000000000000002 unclipped, in this order of the reflections
    values = [9.8, 8.4, 7.8, 8.9, 6.3]
    observations = [(0, (h, 0, 0), v, 1.0) for h, v in enumerate(values, 1)]
    observations += [(1, (h, 0, 0), 4 * float(np.float32(v)) - 1, 1.0) for h, v in enumerate(values, 1)]
    figures = made(observations).merge("P 1").statistics(shells=1)
    for row in (figures["overall"], figures["shells"][0]):
        assert row["cc_half"] == 1.0 and row["cc_star"] == 1.0


def test_halves_that_cancel_give_no_rsplit():
    # I1 + I2 sums to 0: Rsplit has no denominator
    stream = made([(0, (2, 0, 0), 10.0, 1.0), (1, (2, 0, 0), -10.0, 1.0),
                   (0, (2, 1, 0), 4.0, 1.0), (1, (2, 1, 0), -4.0, 1.0)])
    overall = stream.merge("P 1").statistics(shells=1)["overall"]
    assert math.isnan(overall["r_split"]) and overall["n_unique"] == 2


@pytest.mark.parametrize("shells", [0, merging.MAX_SHELLS + 1, 10**6, True, 2.0])
def test_shell_counts_out_of_range_are_refused(shells):
    with pytest.raises(ValueError, match="shells"):
        made(CUT_OBSERVATIONS).merge("P 1").statistics(shells)


@pytest.mark.parametrize(("options", "error", "name"), [
    pytest.param({"d_min": True}, ValueError, "d_min", id="d_min"),
    pytest.param({"d_max": True}, ValueError, "d_max", id="d_max"),
    pytest.param({"cell": (10, 10, True, 90, 90, 90)}, ValueError, "cell", id="cell-length"),
    pytest.param({"min_observations": True}, TypeError, "min_observations", id="min_observations"),
    pytest.param({"min_observations": 0}, ValueError, "min_observations", id="min_observations-0"),
    pytest.param({"sigma": "SPREAD"}, ValueError, "sigma", id="sigma"),
])
def test_booleans_and_unknown_choices_are_refused(options, error, name):
    # True is an int to Python: taken as 1 Å or one observation it would merge something else
    with pytest.raises(error, match=name):
        made(CUT_OBSERVATIONS).merge("P 1", **options)


@pytest.mark.parametrize("cell", [(10, 10, 10, 120, 120, 120), (10, 10, 10, 180, 90, 90),
                                  (10, 10, 10, 100, 100, 160), (10, 0, 10, 90, 90, 90)])
def test_cells_that_are_no_cells_are_refused(cell):
    with pytest.raises(ValueError, match="cell"):
        made(CUT_OBSERVATIONS).merge("P 1", cell=cell)


def test_possible_reflections_too_many_to_count_are_refused():
    # one stray index far out: d = 8 / 5000 Å in the CUBIC cell
    merged = made(CUT_OBSERVATIONS + [(0, (5000, 0, 0), 1.0, 1.0)]).merge("P 1")
    with pytest.warns(merging.ResolutionWarning), pytest.raises(ValueError, match="d_min="):
        merged.statistics(shells=3)
    assert merged.n_unique == 6  # the reflection is merged; only its shell cannot be counted


# The crystals' limits in Å against the merged reflections, which reach d = 2 (CUT_OBSERVATIONS);
# 999, NaN, 0 and a crystal without the line give no limit.
@pytest.mark.parametrize(("limits", "given", "warns"), [
    pytest.param([2.5, 3.0, 4.0], True, True, id="past"),
    pytest.param([2.1, 3.0, 4.0], True, False, id="within-margin"),
    pytest.param([999.0, NAN, 0.0], True, False, id="no-limit-values"),
    pytest.param([2.5, 3.0, 4.0], False, False, id="no-limit-lines"),
])
def test_warning_past_the_crystals_resolution_limits(tmp_path, limits, given, warns):
    import warnings

    from brindle import details as details_module

    stream = made(CUT_OBSERVATIONS)
    stream.columns["resolution"] = np.array(limits, dtype=np.float32)
    if not given:
        # read back from a file, for the details that say which lines each crystal had
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stream.write(tmp_path / "made.stream")
        stream = brindle.read_stream(tmp_path / "made.stream")
        given_bits = stream.details.crystals["crystal_given"]
        assert (given_bits & details_module.CRYSTAL_RESOLUTION).all()
        stream.details.crystals["crystal_given"] = given_bits & ~np.uint8(details_module.CRYSTAL_RESOLUTION)
    merged = merging.combine([stream.merge("P 1")])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        merged.statistics(shells=2)
        merged.check_resolution()
    found = [w for w in caught if issubclass(w.category, merging.ResolutionWarning)]
    assert len(found) == (2 if warns else 0)
    if warns:
        assert "d_min=" in str(found[0].message) and "2.5" in str(found[0].message)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            stream.merge("P 1", d_min=2.5).statistics(shells=2)  # the cut leaves no warning


# Settings other than the reference one (the asymmetric unit's conditions move with them),
# centred and rhombohedral lattices, a cell of low symmetry under a group of high symmetry
POSSIBLE_CASES = [
    ("P 1 1 21", (30.0, 40.0, 50.0, 90.0, 90.0, 100.0)), ("C 1 2/c 1", (70.0, 50.0, 40.0, 90.0, 105.0, 90.0)),
    ("A b a m", (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)), ("P 42/n:1", (60.0, 60.0, 30.0, 90.0, 90.0, 90.0)),
    ("R 3 2 :R", (50.0, 50.0, 50.0, 80.0, 80.0, 80.0)), ("P 63/m c m", (60.0, 60.0, 90.0, 90.0, 90.0, 120.0)),
    ("I a -3 d", (90.0, 90.0, 90.0, 90.0, 90.0, 90.0)),
    ("C 2 2 21", (61.5, 122.6, 168.8, 90.07, 90.07, 90.34)),
]


@pytest.mark.parametrize("anomalous", [False, True])
@pytest.mark.parametrize(("symmetry", "cell"), POSSIBLE_CASES)
def test_possible_reflections_are_gemmis(symmetry, cell, anomalous):
    group = gemmi.SpaceGroup(symmetry)
    unit = gemmi.UnitCell(*cell)
    d_min, d_max, shells = 4.0, 30.0, 7
    edges = np.linspace(d_max ** -3, d_min ** -3, shells + 1)
    hkl = gemmi.make_miller_array(unit, group, d_min * (1 - 1e-6), d_max * (1 + 1e-6), True)
    d = unit.calculate_d_array(hkl)
    mine = (d >= d_min) & (d <= d_max)
    weight = np.ones(np.count_nonzero(mine), dtype=int)
    if anomalous:
        weight += ~np.asarray(group.operations().centric_flag_array(hkl[mine]), dtype=bool)
    expected = np.bincount(np.searchsorted(edges[1:-1], d[mine] ** -3.0, side="right"),
                           weights=weight, minlength=shells)
    got = merging.count_possible(unit, group, anomalous, d_min, d_max, edges)
    assert got.tolist() == expected.astype(int).tolist()


# Beyond the settings above: no symmetry, centrings that keep every second or third l along a row
# (F, I, and R in its hexagonal setting), a trigonal group whose unit is cut by a plane h = k, a
# cubic one whose unit's conditions compare l with h
REFERENCE_CASES = POSSIBLE_CASES + [
    ("P 1", (31.0, 37.0, 43.0, 77.0, 84.0, 98.0)), ("F d d d :1", (50.0, 60.0, 70.0, 90.0, 90.0, 90.0)),
    ("I 41/a m d :2", (45.0, 45.0, 70.0, 90.0, 90.0, 90.0)), ("R 3 :H", (60.0, 60.0, 80.0, 90.0, 90.0, 120.0)),
    ("P 31 2 1", (55.0, 55.0, 40.0, 90.0, 90.0, 120.0)), ("P 21 3", (62.0, 62.0, 62.0, 90.0, 90.0, 90.0)),
]


def on_reflections(unit, group, d_min, d_max, shells):
    """(d_min, d_max, edges) moved onto the d of reflections of the range: the limits and the
    inner edges each fall exactly on one (and on its equivalents)."""
    d = np.unique(unit.calculate_d_array(gemmi.make_miller_array(unit, group, d_min, d_max, True)))
    d_min, d_max = float(d[0]), float(d[-1])
    inner = np.sort(d[np.linspace(1, len(d) - 2, shells - 1).astype(int)] ** -3.0)
    return d_min, d_max, np.concatenate(([d_max ** -3.0], inner, [d_min ** -3.0]))


@pytest.mark.parametrize("anomalous", [False, True])
@pytest.mark.parametrize(("symmetry", "cell"), REFERENCE_CASES)
def test_possible_reflections_match_a_count_point_by_point(monkeypatch, symmetry, cell, anomalous):
    # each row counted by its runs below each edge, and each row's points counted one by one
    # (the count picks per step whichever is cheaper), with limits and edges between reflections
    # and on them
    group, unit = gemmi.SpaceGroup(symmetry), gemmi.UnitCell(*cell)
    for d_min, d_max, edges in [(4.0, 30.0, np.linspace(30.0 ** -3, 4.0 ** -3, 6)),
                                on_reflections(unit, group, 4.0, 30.0, 7)]:
        expected = possible_reference.count_possible(unit, group, anomalous, d_min, d_max, edges).tolist()
        for cost in (math.inf, 0.0):
            monkeypatch.setattr(possible, "_POINT_COST", cost)
            got = merging.count_possible(unit, group, anomalous, d_min, d_max, edges)
            assert got.tolist() == expected, (d_min, d_max, cost)


@pytest.mark.parametrize(("symmetry", "cell"), [REFERENCE_CASES[i] for i in (0, 4, 7, 9, 11)])
def test_possible_reflections_with_a_band_spanning_several_l(monkeypatch, symmetry, cell):
    # a band around the limits given gemmi's d wide enough (1 % of 1/d²) to hold several l of a
    # row at each end of a run, where a row barely reaches a limit, and whole rows at the vertex:
    # every point in it must still be counted once, in gemmi's shell
    monkeypatch.setattr(possible, "_NEAR", 1e-2)
    group, unit = gemmi.SpaceGroup(symmetry), gemmi.UnitCell(*cell)
    d_min, d_max, edges = on_reflections(unit, group, 3.5, 40.0, 5)
    expected = possible_reference.count_possible(unit, group, True, d_min, d_max, edges).tolist()
    for cost in (math.inf, 0.0):
        monkeypatch.setattr(possible, "_POINT_COST", cost)
        assert merging.count_possible(unit, group, True, d_min, d_max, edges).tolist() == expected
