"""The anomalous figures of an anomalous merge (cc_ano, crd_ano, r_ano, rano_over_rsplit,
n_pairs) per shell and overall: held to a plain reference (anomalous_reference.py) on runs with
a known anomalous signal, to numbers worked out by hand, and shown by brindle stats."""

import json
import math
import warnings

import numpy as np
import pytest
from cli_helpers import run
from conftest import corpus_params
from made_streams import assembled, corpus_stream

import brindle

gemmi = pytest.importorskip("gemmi")
pytest.importorskip("pandas")

import anomalous_reference  # noqa: E402 (needs gemmi)
import merge_reference  # noqa: E402
from brindle import merging  # noqa: E402

ANOMALOUS = anomalous_reference.ANOMALOUS_FIGURES
NAN = math.nan
SQRT2 = math.sqrt(2)


def made(observations, cell, n_crystals=None):
    """A Stream of the observations (crystal, (h, k, l), I, sigma), each crystal on its own image
    with ``cell``."""
    observations = sorted(observations, key=lambda o: o[0])  # a crystal's rows are consecutive
    n_crystals = n_crystals or max(o[0] for o in observations) + 1
    stream = assembled([o[1] for o in observations], [o[0] for o in observations],
                       [(0.02, 0, 0)] * n_crystals, [(0, 0.02, 0)] * n_crystals,
                       [(0, 0, 0.02)] * n_crystals, image_id=list(range(n_crystals)),
                       beam_energy=[9000.0] * n_crystals, cell=[cell] * n_crystals)
    stream.columns["I"] = np.array([o[2] for o in observations], dtype=np.float32)
    stream.columns["sigma"] = np.array([o[3] for o in observations], dtype=np.float32)
    return stream


def assert_anomalous(got, expected, rtol=1e-9, where=""):
    for name in ANOMALOUS:
        g, e = got[name], expected[name]
        if name == "n_pairs":
            assert type(g) is int and g == e, f"{where} {name}: {g} != {e}"
        elif math.isnan(e):
            assert math.isnan(g), f"{where} {name}: {g}, expected NaN"
        else:
            assert g == pytest.approx(e, rel=rtol, abs=1e-12), f"{where} {name}"


def assert_anomalous_statistics(got, expected, rtol=1e-9):
    assert len(got["shells"]) == len(expected["shells"])
    for number, (g, e) in enumerate(zip(got["shells"], expected["shells"]), 1):
        assert_anomalous(g, e, rtol, where=f"shell {number}")
    assert_anomalous(got["overall"], expected["overall"], rtol, where="overall")


# ---------------------------------------------------------------------------------------------
# Runs with a known anomalous signal: each asymmetric-unit reflection has a true I, its I(+)
# measures I + Δ and its I(-) I - Δ (Δ a fifth of I), a centric one I, with noise; the crystals
# (and so the half-sets) are drawn at random. Each group has centric reflections, which must not
# pair; P 3 2 1 is trigonal.

SIGNAL_GROUPS = [
    ("P 1 2 1", (40.0, 50.0, 60.0, 90.0, 100.0, 90.0)),
    ("P 2 2 2", (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)),
    ("P 4", (50.0, 50.0, 70.0, 90.0, 90.0, 90.0)),
    ("P 4 2 2", (50.0, 50.0, 70.0, 90.0, 90.0, 90.0)),
    ("P 3 2 1", (60.0, 60.0, 80.0, 90.0, 90.0, 120.0)),
    ("P 6", (60.0, 60.0, 80.0, 90.0, 90.0, 120.0)),
    ("P 2 3", (60.0, 60.0, 60.0, 90.0, 90.0, 90.0)),
]


def signal_stream(symmetry, cell, seed, n=4000, n_crystals=12):
    group = gemmi.SpaceGroup(symmetry)
    ops, asu = group.operations(), gemmi.ReciprocalAsu(group)
    rng = np.random.default_rng(seed)
    truth = {}
    observations = []
    for crystal, hkl in zip(rng.integers(0, n_crystals, n), rng.integers(-5, 6, size=(n, 3))):
        hkl = [int(x) for x in hkl]
        if hkl == [0, 0, 0]:
            continue
        asu_hkl, isym = asu.to_asu(hkl, ops)
        true = truth.setdefault(tuple(asu_hkl), float(rng.uniform(100, 500)))
        delta = 0.0 if ops.is_reflection_centric(hkl) else 0.2 * true
        intensity = true + (delta if isym % 2 else -delta) + rng.normal(0, 10)
        observations.append((int(crystal), tuple(hkl), intensity, 10.0))
    return made(observations, cell, n_crystals)


@pytest.mark.parametrize("options", [pytest.param({}, id="all"),
                                     pytest.param({"d_min": 12.0}, id="d_min")])
@pytest.mark.parametrize(("symmetry", "cell"), SIGNAL_GROUPS)
def test_known_signal_matches_reference(symmetry, cell, options):
    stream = signal_stream(symmetry, cell, seed=sum(map(ord, symmetry)))
    merged = stream.merge(symmetry, anomalous=True, **options)
    reference = merge_reference.merge(stream, symmetry, anomalous=True, **options)
    ops = merged.spacegroup.operations()
    assert any(ops.is_reflection_centric(list(row.asu)) for row in reference.rows), "no centric"
    got = merged.statistics(shells=3)
    expected = anomalous_reference.statistics(reference, shells=3)
    assert_anomalous_statistics(got, expected)
    assert sum(row["n_pairs"] > 0 for row in got["shells"]) >= 2, "the pairs fill one shell"
    # the signal is there to find: the two halves' differences agree
    assert got["overall"]["cc_ano"] > 0.5


# ---------------------------------------------------------------------------------------------
# By hand, P 1 2 1 in a cubic cell of 8 Å, shells=2. Crystals 0 and 2 are half-set 1, crystal 1
# half-set 2.
#   (1,1,1), d 4.62: I(+) 12 and 14 | 11 (one of them seen as its equivalent (-1,1,-1)),
#       I(-) 8 | 9 (one seen as (1,-1,1)): I1(+) 13, I2(+) 11, I1(-) 8, I2(-) 9, Δ1 5, Δ2 2
#   (1,2,1), d 3.27: I(+) 20 | 24, I(-) 20 | 18: Δ1 0, Δ2 6
#   (1,1,2), d 3.27: I(+) 30 | 32, I(-) 25 | none: not a pair
#   (1,0,1), d 5.66, centric: 40 and 44 as (-1,0,-1) | 42: one reflection, no pair
#   (3,0,3), d 1.89, centric, alone in shell 2 (edge at 1/d³ = 0.077): a shell without pairs

ONE_PAIR = [(0, (1, 1, 1), 12.0, 1.0), (2, (-1, 1, -1), 14.0, 1.0), (1, (1, 1, 1), 11.0, 1.0),
            (0, (-1, -1, -1), 8.0, 1.0), (1, (1, -1, 1), 9.0, 1.0)]
SECOND_PAIR = [(0, (1, 2, 1), 20.0, 1.0), (1, (1, 2, 1), 24.0, 1.0), (0, (-1, -2, -1), 20.0, 1.0),
               (1, (-1, -2, -1), 18.0, 1.0)]
NO_PAIRS = [(0, (1, 1, 2), 30.0, 1.0), (1, (1, 1, 2), 32.0, 1.0), (2, (-1, -1, -2), 25.0, 1.0),
            (0, (1, 0, 1), 40.0, 1.0), (2, (-1, 0, -1), 44.0, 1.0), (1, (1, 0, 1), 42.0, 1.0),
            (0, (3, 0, 3), 50.0, 1.0), (1, (3, 0, 3), 52.0, 1.0)]
CUBIC = (8.0, 8.0, 8.0, 90.0, 90.0, 90.0)
NOTHING = {"cc_ano": NAN, "crd_ano": NAN, "r_ano": NAN, "rano_over_rsplit": NAN, "n_pairs": 0}


@pytest.mark.parametrize(("observations", "expected"), [
    pytest.param(ONE_PAIR + NO_PAIRS,
                 {"cc_ano": NAN, "crd_ano": NAN, "r_ano": 2 * 3.5 / 20.5,
                  "rano_over_rsplit": (2 * 3.5 / 20.5) / (1 / 8.5 / SQRT2), "n_pairs": 1},
                 id="one-pair"),
    pytest.param(ONE_PAIR + SECOND_PAIR + NO_PAIRS,
                 {"cc_ano": -1.0, "crd_ano": math.sqrt((7 ** 2 + 6 ** 2) / (3 ** 2 + 6 ** 2)),
                  "r_ano": 2 * (3.5 + 3) / (20.5 + 41),
                  "rano_over_rsplit": (2 * 6.5 / 61.5) / (3 / 27.5 / SQRT2), "n_pairs": 2},
                 id="two-pairs"),
])
def test_figures_by_hand(observations, expected):
    merged = made(observations, CUBIC).merge("P 1 2 1", anomalous=True)
    got = merged.statistics(shells=2)
    assert_anomalous(got["shells"][0], expected, where="shell 1")
    assert_anomalous(got["shells"][1], NOTHING, where="shell 2")
    assert_anomalous(got["overall"], expected, where="overall")


def test_zero_denominators_give_nan():
    # one pair whose I(-) halves cancel (Rsplit(-) has no denominator) and whose means cancel
    # (r_ano has none either)
    observations = [(0, (1, 1, 1), 2.0, 1.0), (1, (1, 1, 1), -2.0, 1.0),
                    (0, (-1, -1, -1), 1.0, 1.0), (1, (-1, -1, -1), -1.0, 1.0)]
    row = made(observations, CUBIC).merge("P 1 2 1", anomalous=True).statistics(shells=1)["overall"]
    assert row["n_pairs"] == 1
    assert math.isnan(row["r_ano"]) and math.isnan(row["rano_over_rsplit"])


def test_anomalous_correlation_stays_within_one():
    # Δ2 = 4 Δ1 - 1 (exact in float32 for these Δ1), whose correlation rounds to
    # 1.0000000000000002 unclipped in this order of the pairs; the I(-) are 0
    values = [9.8, 8.4, 7.8, 8.9, 6.3]
    observations = []
    for h, v in enumerate(values, 1):
        observations += [(0, (h, 0, 0), v, 1.0), (1, (h, 0, 0), 4 * float(np.float32(v)) - 1, 1.0),
                         (0, (-h, 0, 0), 0.0, 1.0), (1, (-h, 0, 0), 0.0, 1.0)]
    figures = made(observations, CUBIC).merge("P 1", anomalous=True).statistics(shells=1)
    for row in (figures["overall"], figures["shells"][0]):
        assert row["n_pairs"] == len(values) and row["cc_ano"] == 1.0


@pytest.mark.parametrize("anomalous", [False, True])
def test_anomalous_keys_only_in_anomalous_merges(anomalous):
    merged = made(ONE_PAIR + SECOND_PAIR + NO_PAIRS, CUBIC).merge("P 1 2 1", anomalous=anomalous)
    names = [*merging.FIGURES, *ANOMALOUS] if anomalous else list(merging.FIGURES)
    statistics = merged.statistics(shells=2)
    for row in [*statistics["shells"], statistics["overall"]]:
        assert list(row) == names
    frame = merged.stats(shells=2)
    assert list(frame.columns) == names
    if anomalous:
        assert frame["n_pairs"].dtype.kind in "iu"
        assert frame["n_pairs"].tolist() == [2, 0, 2]


# ---------------------------------------------------------------------------------------------
# Pieces and real files.

def test_combined_pieces_give_the_figures_of_the_whole_file(tmp_path):
    stream = signal_stream("P 4 2 2", (50.0, 50.0, 70.0, 90.0, 90.0, 90.0), seed=7)
    path = tmp_path / "signal.stream"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # written from the columns: FixedValuesWarning
        stream.write(path)
    whole = brindle.read_stream(path).merge("P 4 2 2", anomalous=True)
    pieces = list(brindle.iter_stream(path, batch_bytes=20_000))
    assert len(pieces) > 3 and any(p.first_crystal % 2 for p in pieces if p.n_crystals)
    combined = merging.combine([p.merge("P 4 2 2", anomalous=True) for p in pieces])
    expected = whole.statistics(shells=3)
    assert expected["overall"]["n_pairs"] > 0
    # the pieces' sums are added in another order than the whole file's
    assert_anomalous_statistics(combined.statistics(shells=3), expected, rtol=1e-7)


@pytest.mark.parametrize("path", [p for p in corpus_params() if "peaks-only" not in p.id])
def test_corpus_figures_are_sane(path):
    # no true anomalous signal here: only what must hold of any data
    stream = corpus_stream(path)
    options = {"d_min": 1.5} if "mosflm-nocell" in path.name else {}
    symmetry = "P 43 21 2" if "palxfel" in path.name else "C 2 2 21"  # by the crystals' cells
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", merging.ResolutionWarning)
        statistics = stream.merge(symmetry, anomalous=True, **options).statistics(shells=5)
    rows = [*statistics["shells"], statistics["overall"]]
    assert sum(r["n_pairs"] for r in statistics["shells"]) == statistics["overall"]["n_pairs"]
    for row in rows:
        assert 2 * row["n_pairs"] <= row["n_unique"]
        for name in ("cc_ano", "crd_ano", "r_ano", "rano_over_rsplit"):
            value = row[name]
            if row["n_pairs"] >= 2:
                assert math.isfinite(value), name
            elif row["n_pairs"] == 0:
                assert math.isnan(value), name
        assert math.isnan(row["cc_ano"]) or -1 <= row["cc_ano"] <= 1


# ---------------------------------------------------------------------------------------------
# brindle stats.

@pytest.fixture
def hand_file(tmp_path):
    path = tmp_path / "hand.stream"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # written from the columns: FixedValuesWarning
        made(ONE_PAIR + SECOND_PAIR + NO_PAIRS, CUBIC).write(path)
    return path


HEADINGS = {"cc_ano": "cc_ano", "crd_ano": "crd_ano", "r_ano": "r_ano",
            "rano_over_rsplit": "rano/rsplit", "n_pairs": "n_pairs"}


@pytest.mark.parametrize("anomalous", [False, True])
def test_table_shows_anomalous_columns_only_with_anomalous(capsys, hand_file, anomalous):
    flags = ["--anomalous"] if anomalous else []
    result = run(capsys, "stats", hand_file, "--symmetry", "P 1 2 1", "--shells", "2", "-q", *flags)
    assert result.status == 0, result.err
    lines = result.out.splitlines()
    heading = lines[0].split()
    assert heading[:12] == ["shell", "d_max", "d_min", "n_obs", "n_unique", "n_possible",
                            "completeness", "multiplicity", "i_over_sigma", "cc_half", "cc_star",
                            "r_split"]
    assert heading[12:] == (list(HEADINGS.values()) if anomalous else [])
    if anomalous:
        cells = {label: line.split() for label, line in zip(("1", "2", "overall"), lines[1:])}
        for label, pairs in (("1", "2"), ("2", "0"), ("overall", "2")):
            assert dict(zip(heading, cells[label]))["n_pairs"] == pairs
        # shell 2 has no pair: every anomalous figure undefined
        assert [dict(zip(heading, cells["2"]))[h] for h in list(HEADINGS.values())[:4]] == ["-"] * 4


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")
    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("anomalous", [False, True])
def test_json_holds_anomalous_figures_with_null(capsys, hand_file, anomalous):
    flags = ["--anomalous"] if anomalous else []
    result = run(capsys, "stats", hand_file, "--symmetry", "P 1 2 1", "--shells", "2", "--json",
                 "-q", *flags)
    assert result.status == 0, result.err
    table = strict_json(result.out)
    expected = brindle.read_stream(hand_file).merge("P 1 2 1", anomalous=anomalous).statistics(2)
    for got, want in zip([*table["shells"], table["overall"]],
                         [*expected["shells"], expected["overall"]], strict=True):
        assert list(got) == list(want)
        for name, value in want.items():
            if isinstance(value, float) and math.isnan(value):
                assert got[name] is None, name
            else:
                assert got[name] == pytest.approx(value, rel=1e-9, abs=1e-12), name
    if anomalous:
        assert table["shells"][1]["n_pairs"] == 0
        assert all(table["shells"][1][name] is None for name in ANOMALOUS[:4])
        assert table["overall"]["cc_ano"] == pytest.approx(-1.0)
    else:
        assert not set(ANOMALOUS) & set(table["overall"])
