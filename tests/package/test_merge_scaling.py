"""Per-crystal scaling of a merge ("linear" and "gb"), held to a plain reference scaling
(scaling_reference.py) on a generated run whose crystals have known factors and B values."""

import json
import re
import math
import warnings

import numpy as np
import pytest
from made_streams import assembled

import brindle

gemmi = pytest.importorskip("gemmi")

import scaling_reference as reference  # noqa: E402 (needs gemmi)
from brindle import merging  # noqa: E402
from brindle.merging import scaling  # noqa: E402

CELL = (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)
SYMMETRY = "P 2 2 2"


def spread_run(g, b, *, noise=0.05, seed=5, per_crystal=150, first_crystal=0, sign=None, ano=0.0):
    """A run of len(g) crystals of CELL: crystal c observes I = G_c·exp(-B_c·s²)·T(h) (T drawn
    per unique reflection), times 1 + noise·N(0, 1), with σ(I) = noise·|I| + 1; ``sign`` flips
    the intensities of some crystals. ``ano`` is an anomalous signal: an acentric reflection's
    I(+) is T·(1 + ano), its I(-) T·(1 - ano); in 222 the rotations keep the sign of h·k·l and
    the inversion flips it, so h·k·l > 0 is an I(+), and a zero index makes it centric."""
    rng = np.random.default_rng(seed)
    m = len(g)
    hkl = rng.integers(-7, 8, size=(m * per_crystal, 3))
    hkl[np.abs(hkl).sum(axis=1) == 0] = (1, 2, 3)
    crystal = np.repeat(np.arange(m), per_crystal)
    astar = [(1 / CELL[0], 0, 0)] * m
    bstar = [(0, 1 / CELL[1], 0)] * m
    cstar = [(0, 0, 1 / CELL[2])] * m
    stream = assembled(hkl, crystal, astar, bstar, cstar, image_id=np.arange(m),
                       beam_energy=[9000.0] * m, cell=[CELL] * m, first_crystal=first_crystal)
    asu = np.abs(hkl)  # P 2 2 2: the asymmetric unit is h, k, l >= 0
    true = 200 + 2000 * np.random.default_rng(99).exponential(size=(8, 8, 8))
    s2 = ((asu / np.array(CELL[:3])) ** 2).sum(axis=1) / 4
    scale = np.asarray(g)[crystal] * np.exp(-np.asarray(b)[crystal] * s2)
    intensity = true[asu[:, 0], asu[:, 1], asu[:, 2]] * scale
    intensity *= 1 + ano * np.sign(hkl.prod(axis=1))
    intensity *= 1 + noise * rng.standard_normal(len(intensity))
    if sign is not None:
        intensity *= np.asarray(sign)[crystal]
    stream.columns["I"] = intensity.astype(np.float32)
    stream.columns["sigma"] = (noise * np.abs(intensity) + 1).astype(np.float32)
    return stream


G_KNOWN = [0.5, 2.0, 1.0, 0.7, 1.4, 1.8, 0.6, 1.1, 0.9, 1.25]
B_KNOWN = [10.0, -20.0, 0.0, 30.0, -5.0, 15.0, -30.0, 5.0, 20.0, -10.0]


def assert_scaled_like_reference(merged, expected, rtol):
    scales = merged.scales
    crystals = scales.crystal.tolist()
    assert crystals == sorted(expected.g)
    np.testing.assert_allclose(scales.g, [expected.g[c] for c in crystals], rtol=rtol)
    np.testing.assert_allclose(scales.b, [expected.b[c] for c in crystals], rtol=rtol, atol=1e-9)
    np.testing.assert_allclose(scales.half_g, [expected.half_g[c] for c in crystals], rtol=rtol)
    assert set(scales.crystal[scales.left_out].tolist()) == expected.left_out
    assert set(scales.crystal[scales.half_left_out].tolist()) == expected.half_left_out
    assert merged.left_out["scale_rejected"] == expected.rejected
    assert merged.left_out["too_few_to_scale"] == expected.too_few_observations
    assert set(scales.crystal[scales.too_few].tolist()) == expected.too_few
    hkl, minus = (np.asarray(a) for a in merging.keys.unpack_keys(merged.keys))
    got_keys = [(tuple(int(x) for x in h), bool(s)) for h, s in zip(hkl, minus)]
    assert sorted(got_keys) == sorted(expected.rows)
    want = np.array([expected.rows[k][:3] for k in got_keys])
    np.testing.assert_allclose(merged.mean, want[:, 0], rtol=rtol)
    np.testing.assert_allclose(merged.sigma(), want[:, 1], rtol=rtol)
    assert merged.n.tolist() == want[:, 2].astype(int).tolist()
    halves = np.array([[np.nan if v is None else v for v in expected.rows[k][3]] for k in got_keys])
    np.testing.assert_allclose(merged.half_means(), halves, rtol=rtol)


@pytest.mark.parametrize(("method", "first_crystal", "anomalous"), [
    ("linear", 0, False), ("linear", 3, True), ("gb", 0, False), ("gb", 3, True)])
def test_scaled_merge_matches_reference(method, first_crystal, anomalous):
    stream = spread_run(G_KNOWN, B_KNOWN, first_crystal=first_crystal)
    merged = stream.merge(SYMMETRY, scale=method, anomalous=anomalous)
    obs = reference.observations(stream, SYMMETRY, anomalous)
    expected = reference.linear(obs) if method == "linear" else reference.gb(obs)
    assert merged.scales.method == method and merged.scales.converged == expected.converged
    assert merged.scales.passes == expected.passes
    # gb's passes stop on a tolerance of 1e-6: the same passes, rounded differently
    assert_scaled_like_reference(merged, expected, rtol=1e-12 if method == "linear" else 1e-9)


def test_linear_factors_by_hand():
    # three crystals in P 1, each measuring h1 = 1 0 0 and h2 = 0 1 0:
    #   I(h1), I(h2) = 10, 20 (crystal 0); 30, 50 (crystal 1); 20, 40 (crystal 2)
    # full reference R = 20, 110/3, so s = Σ R·I / Σ I²:
    #   s0 = (200 + 2200/3) / 500 = 28/15, s1 = (600 + 5500/3) / 3400 = 73/102,
    #   s2 = (400 + 4400/3) / 2000 = 14/15
    # half-set of crystals 0 and 2: R = 15, 30, so s0 = 750/500 = 3/2, s2 = 1500/2000 = 3/4;
    # crystal 1 alone in its half is its own reference: s1 = 1
    one = [(0.01, 0.0, 0.0)] * 3
    stream = assembled([(1, 0, 0), (0, 1, 0)] * 3, [0, 0, 1, 1, 2, 2], one, one, one,
                       image_id=np.arange(3), beam_energy=[9000.0] * 3)
    stream.columns["I"] = np.array([10, 20, 30, 50, 20, 40], dtype=np.float32)
    stream.columns["sigma"] = np.full(6, 2.0, dtype=np.float32)
    merged = stream.merge("P 1", scale="linear", min_observations=2)
    factors = [28 / 15, 73 / 102, 14 / 15]
    np.testing.assert_allclose(merged.scales.g, factors, rtol=1e-12)
    np.testing.assert_allclose(merged.scales.half_g, [3 / 2, 1, 3 / 4], rtol=1e-12)
    # the unique reflections sort by their indices: h2 = 0 1 0 first
    scaled = np.array([[20, 10], [50, 30], [40, 20]]) * np.array(factors)[:, None]
    np.testing.assert_allclose(merged.mean, scaled.mean(axis=0), rtol=1e-12)
    # σ(I): the larger of the spread and √(Σ (s·σ)²) / n, each σ being 2
    propagated = math.sqrt(sum((2 * s) ** 2 for s in factors)) / 3
    np.testing.assert_allclose(merged.sigma(), np.maximum(scaled.std(axis=0, ddof=1) / math.sqrt(3),
                                                          propagated), rtol=1e-12)
    np.testing.assert_allclose(merged.half_means(), [[30, 50], [15, 30]], rtol=1e-12)


def test_gb_recovers_known_factors_without_noise():
    stream = spread_run(G_KNOWN, B_KNOWN, noise=0.0)
    scales = stream.merge(SYMMETRY, scale="gb").scales
    assert scales.converged and not scales.left_out.any()
    # G and B are known up to the overall level that the normalisation takes out
    np.testing.assert_allclose(scales.g / scales.g[0], np.divide(G_KNOWN, G_KNOWN[0]), rtol=1e-5)
    np.testing.assert_allclose(scales.b - scales.b[0], np.subtract(B_KNOWN, B_KNOWN[0]), atol=1e-3)


def test_gb_recovers_noisy_factors_and_raises_cc_half_and_cc_ano():
    g, b = G_KNOWN * 3, B_KNOWN * 3
    stream = spread_run(g, b, noise=0.05, ano=0.1, per_crystal=300)
    plain = stream.merge(SYMMETRY, anomalous=True).statistics(1)["overall"]
    merged = stream.merge(SYMMETRY, anomalous=True, scale="gb")
    scaled = merged.statistics(1)["overall"]
    scales = merged.scales
    assert scales.converged and not scales.left_out.any()
    # known up to the normalisation: G over the median G, B less the median B. A crystal's line
    # of ln I against s² has 300 points with about 7 % scatter (its own noise and the
    # reference's), and s² spans about 0.003 Å⁻² (standard deviation; 0 to 0.016): the standard
    # error of G is about 1 % and of B about 1.4 Å², so these bounds are some 4 of them
    np.testing.assert_allclose(scales.g, np.divide(g, np.median(g)), rtol=0.04)
    np.testing.assert_allclose(scales.b, np.subtract(b, np.median(b)), atol=5.0)
    assert scaled["cc_half"] > plain["cc_half"] + 0.05
    assert scaled["n_pairs"] == plain["n_pairs"] > 100
    assert scaled["cc_ano"] > plain["cc_ano"] + 0.1


@pytest.mark.parametrize("method", ["linear", "gb"])
def test_scaling_improves_cc_half_on_a_spread_run(method):
    stream = spread_run(G_KNOWN * 2, B_KNOWN * 2)
    plain = stream.merge(SYMMETRY).statistics(1)["overall"]
    scaled = stream.merge(SYMMETRY, scale=method).statistics(1)["overall"]
    assert scaled["cc_half"] > plain["cc_half"] + 0.05
    assert scaled["r_split"] < plain["r_split"]


@pytest.mark.parametrize(("method", "g", "b", "sign", "rejected"), [
    pytest.param("linear", G_KNOWN, B_KNOWN, [1] * 3 + [-1] + [1] * 6, 3, id="linear-negative-factor"),
    # left out, crystal 6 is fitted no more: it keeps the G and B of the pass it left in
    pytest.param("gb", G_KNOWN, [*B_KNOWN[:6], 400.0, *B_KNOWN[7:]], None, 6, id="gb-large-B"),
])
def test_crystals_left_out_are_counted(method, g, b, sign, rejected):
    stream = spread_run(g, b, sign=sign)
    merged = stream.merge(SYMMETRY, scale=method)
    scales = merged.scales
    assert scales.crystal[scales.left_out].tolist() == [rejected]
    assert merged.left_out["scale_rejected"] == int(np.count_nonzero(stream.columns["crystal_id"] == rejected))
    assert merged.left_out["scale_rejected"] == scales.n[rejected]
    # every observation is merged or counted
    assert int(merged.n.sum()) + sum(merged.left_out.values()) == len(stream.columns["I"])
    obs = reference.observations(stream, SYMMETRY)
    expected = reference.linear(obs) if method == "linear" else reference.gb(obs)
    assert_scaled_like_reference(merged, expected, rtol=1e-12 if method == "linear" else 1e-9)


def test_gb_that_does_not_converge_warns_and_keeps_the_last_pass(monkeypatch):
    stream = spread_run(G_KNOWN, B_KNOWN)
    monkeypatch.setattr(scaling, "MAX_PASSES", 2)
    with pytest.warns(merging.ScalingWarning, match="did not converge in 2 passes"):
        merged = stream.merge(SYMMETRY, scale="gb")
    assert not merged.scales.converged and merged.scales.passes == 2
    expected = reference.gb(reference.observations(stream, SYMMETRY), max_passes=2)
    assert not expected.converged
    assert_scaled_like_reference(merged, expected, rtol=1e-9)


def test_linear_half_sets_use_only_their_own_half():
    stream = spread_run(G_KNOWN, B_KNOWN)
    changed = spread_run(G_KNOWN, B_KNOWN)
    odd = (changed.columns["crystal_id"] % 2 == 1)
    changed.columns["I"] = np.where(odd, changed.columns["I"] * np.float32(3), changed.columns["I"])
    before, after = (s.merge(SYMMETRY, scale="linear").scales for s in (stream, changed))
    even = before.crystal % 2 == 0
    np.testing.assert_array_equal(after.half_g[even], before.half_g[even])
    # the full merge's reference holds both halves, so the even crystals' factors move
    assert not np.allclose(after.g[even], before.g[even], rtol=1e-3)


def test_default_is_unscaled():
    stream = spread_run(G_KNOWN, B_KNOWN)
    plain, none = stream.merge(SYMMETRY), stream.merge(SYMMETRY, scale=None)
    assert plain.scales is None and none.scales is None and none.half_weight is None
    for name in ("keys", "n", "mean", "m2", "sigma_one", "half_n", "half_sum"):
        np.testing.assert_array_equal(getattr(none, name), getattr(plain, name), err_msg=name)
    assert none.left_out == plain.left_out and none.left_out["scale_rejected"] == 0


@pytest.mark.parametrize("scale", ["LINEAR", "none", "", 1, True])
def test_unknown_scaling_is_refused(scale):
    with pytest.raises(ValueError, match="scale must be"):
        spread_run(G_KNOWN, B_KNOWN).merge(SYMMETRY, scale=scale)


@pytest.mark.parametrize("scales", [("linear", "linear"), ("gb", None), (None, "gb")])
def test_scaled_merges_do_not_combine(scales):
    parts = [spread_run(G_KNOWN, B_KNOWN, seed=seed).merge(SYMMETRY, scale=scale)
             for seed, scale in enumerate(scales)]
    with pytest.raises(ValueError, match="scaled merges do not combine"):
        merging.combine(parts)


@pytest.mark.parametrize("method", ["linear", "gb"])
def test_pieces_joined_scale_as_the_whole_stream(method):
    """The record of a Stream's pieces, joined, scales to the whole Stream's scaled merge."""
    from brindle.merging.sums import merge_observed

    stream = spread_run(G_KNOWN, B_KNOWN)
    n = stream.n_images
    parts = [stream.select(np.arange(n) // 4 == i) for i in range(3)]
    for i, part in enumerate(parts):  # the pieces number their crystals file-wide
        part.first_crystal = 4 * i
    merged = [merge_observed(p, SYMMETRY) for p in parts]
    got = scaling.scaled_merge(merging.combine([m for m, _ in merged]),
                               scaling.joined([r for _, r in merged]), method)
    whole = stream.merge(SYMMETRY, scale=method)
    np.testing.assert_array_equal(got.keys, whole.keys)
    for name in ("g", "b", "half_g", "left_out"):
        np.testing.assert_array_equal(getattr(got.scales, name), getattr(whole.scales, name))
    for name in ("n", "mean", "m2", "half_n", "half_sum"):
        np.testing.assert_array_equal(getattr(got, name), getattr(whole, name), err_msg=name)


# ---------------------------------------------------------------------------------------------
# brindle stats and brindle merge with --scale: a file read in many pieces gives the one-shot
# library result.

@pytest.fixture(scope="module")
def spread_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("scale") / "spread.stream"
    with warnings.catch_warnings():  # written from its columns, with fixed values: as meant
        warnings.simplefilter("ignore")
        spread_run(G_KNOWN * 3, B_KNOWN * 3, per_crystal=60).write(path)
    return path


@pytest.mark.parametrize("method", ["linear", "gb"])
def test_cli_scaled_pieces_equal_the_library(capsys, tmp_path, spread_file, method):
    from cli_helpers import run

    whole = brindle.read_stream(spread_file).merge(SYMMETRY, scale=method)
    result = run(capsys, "stats", spread_file, "--symmetry", SYMMETRY, "--shells", "3", "--json",
                 "--scale", method, "--batch-size", "4K")
    assert result.status == 0, result.err
    assert len(list(brindle.iter_stream(spread_file, batch_bytes=4096))) > 5
    table = json.loads(result.out)
    expected = whole.statistics(3)
    for got, want in zip([*table["shells"], table["overall"]], [*expected["shells"], expected["overall"]],
                         strict=True):
        assert got == {k: (None if isinstance(v, float) and math.isnan(v) else v)
                       for k, v in want.items()}
    assert f"{method} scaling of 30 crystals" in result.err
    out = tmp_path / "cli.hkl"
    result = run(capsys, "merge", spread_file, "--symmetry", SYMMETRY, "--scale", method,
                 "--batch-size", "4K", "-o", out)
    assert result.status == 0, result.err
    whole.to_hkl(tmp_path / "library.hkl")
    assert out.read_bytes() == (tmp_path / "library.hkl").read_bytes()


def test_cli_reports_gb_that_does_not_converge(capsys, spread_file, monkeypatch):
    from cli_helpers import run

    monkeypatch.setattr(scaling, "MAX_PASSES", 3)
    result = run(capsys, "stats", spread_file, "--symmetry", SYMMETRY, "--scale", "gb")
    assert result.status == 0, result.err
    assert "warning: gb scaling did not converge in 3 passes" in result.err
    assert "gb scaling of 30 crystals in 3 passes" in result.err


@pytest.mark.parametrize("command", ["stats", "merge"])
@pytest.mark.parametrize("value", ["GB", "log", ""])
def test_cli_unknown_scaling_is_one_line(capsys, tmp_path, spread_file, command, value):
    from cli_helpers import one_line_error, run

    extra = ["-o", tmp_path / "out.mtz"] if command == "merge" else []
    result = run(capsys, command, spread_file, "--symmetry", SYMMETRY, "--scale", value, *extra)
    one_line_error(result, "--scale", "invalid choice")
    assert result.out == "" and not (tmp_path / "out.mtz").exists()


@pytest.mark.parametrize("method", ["linear", "gb"])
def test_rows_out_of_crystal_order_scale_as_in_order(method):
    """Crystal numbers usually come in file order; rows in any order scale the same (up to the
    order of floating-point sums)."""
    stream = spread_run(G_KNOWN, B_KNOWN)
    order = np.random.default_rng(3).permutation(len(stream.columns["I"]))
    shuffled = spread_run(G_KNOWN, B_KNOWN)
    for name in ("hkl", "I", "sigma", "peak", "background", "fs", "ss", "panel_id", "crystal_id"):
        shuffled.columns[name] = stream.columns[name][order]
    want, got = (s.merge(SYMMETRY, scale=method) for s in (stream, shuffled))
    np.testing.assert_array_equal(got.scales.crystal, want.scales.crystal)
    np.testing.assert_array_equal(got.scales.n, want.scales.n)
    np.testing.assert_allclose(got.scales.g, want.scales.g, rtol=1e-9)
    np.testing.assert_allclose(got.mean, want.mean, rtol=1e-9)
    np.testing.assert_allclose(got.half_means(), want.half_means(), rtol=1e-9)


# ---------------------------------------------------------------------------------------------
# Scaling that cannot make its own agreement: too few observations to fit, σ(I) from the
# observations' own σ, warnings where the figures rest on too little.

def with_finite_rows(stream, rows_of):
    """``stream`` with only the first ``rows_of[c]`` rows of crystal c finite (the others NaN,
    left out of the merge before scaling)."""
    crystal = stream.columns["crystal_id"]
    first = np.searchsorted(crystal, crystal, side="left")
    position = np.arange(len(crystal)) - first
    limit = np.array([rows_of.get(int(c), len(crystal)) for c in crystal])
    intensity = stream.columns["I"].copy()
    intensity[position >= limit] = np.nan
    stream.columns["I"] = intensity
    return stream


@pytest.mark.parametrize(("method", "rows_of", "too_few"), [
    # linear counts the observations merged: 9 are too few, 10 enough
    pytest.param("linear", {2: 9, 5: 10}, {2}, id="linear-9-and-10"),
    # gb counts those above I/σ 3 with a reference, at most the rows it has
    pytest.param("gb", {2: 9, 5: 40}, {2}, id="gb-9-and-40"),
    pytest.param("gb", {2: 3, 4: 9, 7: 5}, {2, 4, 7}, id="gb-three"),
])
def test_crystals_with_too_few_observations_are_left_out_for_that(method, rows_of, too_few):
    stream = with_finite_rows(spread_run(G_KNOWN, B_KNOWN), rows_of)
    merged = stream.merge(SYMMETRY, scale=method)
    scales = merged.scales
    assert set(scales.crystal[scales.too_few].tolist()) == too_few
    assert set(scales.crystal[scales.left_out].tolist()) == too_few
    assert merged.left_out["too_few_to_scale"] == sum(rows_of[c] for c in too_few)
    assert merged.left_out["scale_rejected"] == 0
    # every observation is merged or counted
    assert int(merged.n.sum()) + sum(merged.left_out.values()) == len(stream.columns["I"])
    obs = reference.observations(stream, SYMMETRY)
    expected = reference.linear(obs) if method == "linear" else reference.gb(obs)
    assert expected.too_few == too_few
    assert_scaled_like_reference(merged, expected, rtol=1e-12 if method == "linear" else 1e-9)
    # and the limit moves with min_observations
    low = stream.merge(SYMMETRY, scale=method, min_observations=2).scales
    assert not (low.too_few & np.isin(low.crystal, sorted(set(rows_of) - too_few))).any()


def four_crystals_two_reflections():
    """Four crystals in P 1 that each measure the same two reflections, at s² 0.0025 and 0.02,
    all with σ 5: two observations fix a crystal's G and B exactly."""
    axes = [(0.1, 0.0, 0.0)] * 4, [(0.0, 0.1, 0.0)] * 4, [(0.0, 0.0, 0.1)] * 4
    stream = assembled([(1, 0, 0), (0, 2, 2)] * 4, np.repeat(np.arange(4), 2), *axes,
                       image_id=np.arange(4), beam_energy=[9000.0] * 4)
    stream.columns["I"] = np.array([100, 50, 230, 90, 80, 45, 160, 60], dtype=np.float32)
    stream.columns["sigma"] = np.full(8, 5.0, dtype=np.float32)
    return stream


@pytest.mark.parametrize("method", ["linear", "gb"])
def test_crystals_fitted_to_their_own_few_observations(method):
    stream = four_crystals_two_reflections()
    with pytest.raises(ValueError, match=r"scaling left out every crystal \(4 with fewer than 10 "
                                         r"observations to fit, 0 rejected by the fit\): nothing to merge"):
        stream.merge("P 1", scale=method)
    # fitted anyway, the scaled observations agree by construction (gb exactly); σ(I) is still
    # that of the observations: √(Σ σ²) / n for linear's mean of s·I (each σ 5·s), and
    # √(Σ σ²) / Σ c for gb's Σ I / Σ c
    merged = stream.merge("P 1", scale=method, min_observations=2)
    scales = merged.scales
    assert not scales.left_out.any()
    hkl = merging.keys.unpack_keys(merged.keys)[0]
    s2 = (hkl.astype(float) ** 2).sum(axis=1) * 0.01 / 4  # a* = b* = c* = 0.1 Å⁻¹, orthogonal
    if method == "linear":
        propagated = np.full(2, math.sqrt(sum((5 * s) ** 2 for s in scales.g)) / 4)
    else:
        c = scales.g[:, None] * np.exp(-scales.b[:, None] * s2[None, :])  # crystal × reflection
        propagated = math.sqrt(4 * 25) / c.sum(axis=0)
    assert (merged.sigma() >= propagated * (1 - 1e-12)).all()
    if method == "gb":
        np.testing.assert_allclose(merged.sigma(), propagated, rtol=1e-9)
    # I/σ is at most that of the propagated σ alone (before: about 10¹⁵ for gb)
    ratio = merged.statistics(1)["overall"]["i_over_sigma"]
    assert 1 < ratio <= np.mean(merged.mean / propagated) * (1 + 1e-12)


@pytest.mark.parametrize("method", [None, "linear"])
def test_repeated_crystals_keep_their_own_sigma(method):
    """A file of the same crystals twice: each reflection's observations come in equal pairs,
    whose spread is 0; σ(I) is still the propagated σ of the mean of the observations."""
    stream = spread_run(G_KNOWN, B_KNOWN)
    twice = stream.select(np.repeat(np.arange(stream.n_images), 2))
    merged = twice.merge(SYMMETRY, scale=method)
    assert (merged.sigma() > 0).all()
    if method is None:
        import merge_reference

        expected = merge_reference.merge(twice, SYMMETRY).table()
        hkl = merging.keys.unpack_keys(merged.keys)[0]
        want = [expected[tuple(int(x) for x in h)][1] for h in hkl]
    else:
        got = reference.linear(reference.observations(twice, SYMMETRY))
        hkl, minus = merging.keys.unpack_keys(merged.keys)
        want = [got.rows[(tuple(int(x) for x in h), bool(s))][1] for h, s in zip(hkl, minus)]
    np.testing.assert_allclose(merged.sigma(), want, rtol=1e-9)
    spread = twice.merge(SYMMETRY, scale=method, sigma="spread")
    np.testing.assert_array_equal(spread.mean, merged.mean)
    # the spread alone reads a reflection seen twice alike as measured without error
    seen_twice_alike = (merged.n == 2) & (merged.m2 <= 1e-9 * merged.mean ** 2)
    assert seen_twice_alike.sum() > 50
    assert (spread.sigma()[seen_twice_alike] < 1e-3 * merged.sigma()[seen_twice_alike]).all()


MOST = r"left out (\d+) of 10 crystals \((\d+) with fewer than 10 observations to fit\)"
SPARSE = r"median of 1 observations"


@pytest.mark.parametrize(("method", "build", "expected"), [
    pytest.param("linear", lambda: with_finite_rows(spread_run(G_KNOWN, B_KNOWN),
                                                    dict.fromkeys(range(6), 5)),
                 [("6", "6"), SPARSE], id="linear-most-too-few"),
    pytest.param("linear", lambda: with_finite_rows(spread_run(G_KNOWN, B_KNOWN),
                                                    dict.fromkeys(range(5), 5)),
                 [], id="linear-half-too-few"),
    pytest.param("gb", lambda: spread_run(G_KNOWN, [*B_KNOWN[:6], 300, 400, -300, 350]),
                 [], id="gb-four-large-B"),
    pytest.param("gb", lambda: spread_run(G_KNOWN, [300, 400, -300, 350, 500, -400, *B_KNOWN[6:]]),
                 [("6", "0"), SPARSE], id="gb-most-large-B"),
    # 10 crystals of 20 observations over 512 unique reflections: most seen once
    pytest.param("linear", lambda: spread_run(G_KNOWN, B_KNOWN, per_crystal=20), [SPARSE],
                 id="sparse"),
])
def test_scaling_that_rests_on_too_little_warns(method, build, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        build().merge(SYMMETRY, scale=method)
    said = [str(w.message) for w in caught if issubclass(w.category, merging.ScalingWarning)]
    assert len(said) == len(expected), said
    for text, want in zip(said, expected):
        if isinstance(want, tuple):
            found = re.search(MOST, text)
            assert found and found.groups() == want, text
        else:
            assert re.search(want, text), text
        assert text.endswith("figures after scaling are not meaningful here")


def made_p1(hkl, intensity, sigma, axis=0.1):
    """Crystals of two observations each (rows in pairs) in P 1 with a* = b* = c* = ``axis``."""
    m = len(hkl) // 2
    axes = [(axis, 0.0, 0.0)] * m, [(0.0, axis, 0.0)] * m, [(0.0, 0.0, axis)] * m
    stream = assembled(hkl, np.repeat(np.arange(m), 2), *axes, image_id=np.arange(m),
                       beam_energy=[9000.0] * m)
    stream.columns["I"] = np.asarray(intensity, dtype=np.float32)
    stream.columns["sigma"] = np.asarray(sigma, dtype=np.float32)
    return stream


DEGENERATE = [
    # a crystal whose two strong reflections lie close in s² and far apart in I: a line so
    # steep that its model overflows
    pytest.param(lambda: made_p1([(10, 0, 0), (10, 0, 1)] * 3, [1e30, 1, 100, 100, 100, 90], [1] * 6),
                 id="steep"),
    pytest.param(lambda: made_p1([(1, 0, 0), (0, 2, 2)] * 3, [0] * 6, [0] * 6), id="zeros"),
    pytest.param(lambda: made_p1([(1, 0, 0), (0, 2, 2)] * 3, [-5] * 6, [1] * 6), id="negative"),
    pytest.param(lambda: made_p1([(1, 0, 0), (0, 2, 2)] * 3, [1e30, 1e-30, 3e38, 1e-38, 1e20, 1],
                                 [1e-30] * 6), id="extremes"),
    pytest.param(lambda: made_p1([(1, 0, 0), (0, 2, 2)], [100, 50], [1, 1]), id="one-crystal"),
]


@pytest.mark.filterwarnings("error::RuntimeWarning")
@pytest.mark.parametrize("build", DEGENERATE)
@pytest.mark.parametrize("method", [None, "linear", "gb"])
@pytest.mark.parametrize("anomalous", [False, True])
def test_degenerate_input_raises_no_floating_point_warning(build, method, anomalous):
    """NumPy's floating-point warnings are no news to the user: what they stand for comes out
    NaN, left out or refused."""
    with warnings.catch_warnings():  # said of such input, and not what is looked at here
        warnings.simplefilter("ignore", merging.ScalingWarning)
        warnings.simplefilter("ignore", merging.ResolutionWarning)
        try:
            merged = build().merge("P 1", scale=method, anomalous=anomalous, min_observations=2)
        except ValueError as err:
            assert "nothing to merge" in str(err)
            return
        if merged.n_unique:
            merged.statistics(2)
    merged.sigma()
    merged.half_means()


@pytest.mark.parametrize(("options", "message"), [
    pytest.param(["--scale", "gb", "--min-observations", "1000"],
                 "scaling left out every crystal (30 with fewer than 1000 observations to fit, "
                 "0 rejected by the fit): nothing to merge", id="too-few"),
    pytest.param(["--scale", "linear", "--min-observations", "0"], "--min-observations", id="zero"),
    pytest.param(["--sigma", "errors"], "--sigma", id="sigma"),
])
def test_cli_scaling_and_sigma_errors_are_one_line(capsys, spread_file, options, message):
    from cli_helpers import one_line_error, run

    result = run(capsys, "stats", spread_file, "--symmetry", SYMMETRY, *options)
    one_line_error(result, message)
    assert result.out == ""


@pytest.mark.parametrize("options", [
    pytest.param({"sigma": "spread"}, id="spread"),
    pytest.param({"scale": "linear", "sigma": "spread"}, id="linear-spread"),
    pytest.param({"scale": "gb", "min_observations": 56}, id="gb-56"),  # two crystals too few
])
def test_cli_sigma_and_min_observations_follow_the_library(capsys, spread_file, options):
    from cli_helpers import run

    flags = [text for name, value in options.items()
             for text in (f"--{name.replace('_', '-')}", str(value))]
    whole = brindle.read_stream(spread_file).merge(SYMMETRY, **options)
    result = run(capsys, "stats", spread_file, "--symmetry", SYMMETRY, "--shells", "2", "--json",
                 "--batch-size", "4K", *flags)
    assert result.status == 0, result.err
    table = json.loads(result.out)
    expected = whole.statistics(2)["overall"]
    assert table["overall"]["i_over_sigma"] == pytest.approx(expected["i_over_sigma"], rel=1e-12)
    if whole.scales is not None and whole.scales.too_few.any():
        assert "too few to scale" in result.err
