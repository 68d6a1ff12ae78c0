"""resolve_settings: each crystal's setting of an indexing ambiguity, held to a plain NumPy
reference written from the method's definitions (Brehm & Diederichs 2014): pairwise Pearson
correlations over common reflections, then sweeps that move a crystal to its best-scoring
setting."""

import math

import numpy as np
import pytest

import brindle_native as bn

SWAP = np.array([[0, 1], [1, 0]], np.int32)
# Three settings of a cyclic group: crystal i in s against j in t is i in (s - t) mod 3 against j.
CYCLIC3 = np.array([[(s - t) % 3 for s in range(3)] for t in range(3)], np.int32)

MASK64 = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def _finish(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def chosen_partners(n, i, n_corr, seed):
    """The partners of crystal i as the documented scheme chooses them: splitmix64 seeded with
    mix(seed ^ mix(i)), Floyd's sample of n_corr of the n - 1 others, ascending."""
    others = [j for j in range(n) if j != i]
    if n_corr >= n - 1:
        return others
    state = _finish((seed ^ _finish((i + GAMMA) & MASK64)) + GAMMA & MASK64)
    taken = set()
    for t in range(n - 1 - n_corr, n - 1):
        state = (state + GAMMA) & MASK64
        k = (_finish(state) * (t + 1)) >> 64
        taken.add(t if k in taken else k)
    return [others[k] for k in sorted(taken)]


def pearson(x, y):
    if x.min() == x.max() or y.min() == y.max():
        return 0.0
    dx, dy = x - x.mean(), y - y.mean()
    return float((dx * dy).sum() / math.sqrt((dx * dx).sum() * (dy * dy).sum()))


def reference(offsets, ids, values, product, *, n_corr=1000, min_common=4, iterations=6, seed=0, start=None):
    """The result the definitions give, computed the plain way."""
    n, n_settings = len(offsets) - 1, ids.shape[0]
    lists = [[dict(zip(ids[s, offsets[i]:offsets[i + 1]].tolist(), values[offsets[i]:offsets[i + 1]].tolist()))
              for s in range(n_settings)] for i in range(n)]
    corr = [{} for _ in range(n)]  # corr[i][(j, s)] = C[i, j, s], kept entries only
    kept = np.zeros((n, n_settings), np.int32)
    for i in range(n):
        for j in chosen_partners(n, i, n_corr, seed):
            for s in range(n_settings):
                common = sorted(lists[i][s].keys() & lists[j][0].keys())
                if len(common) < min_common:
                    continue
                x = np.array([lists[i][s][k] for k in common])
                y = np.array([lists[j][0][k] for k in common])
                corr[i][(j, s)] = pearson(x, y)
                kept[i, s] += 1
    a = np.zeros(n, np.int32) if start is None else np.array(start, np.int32)
    f = np.full((iterations, n), np.nan)
    g = np.full((iterations, n), np.nan)
    changed = np.zeros(iterations, np.int64)
    for sweep in range(iterations):
        for i in range(n):
            sets = [[c for (j, u), c in corr[i].items() if u == product[a[j], s]] for s in range(n_settings)]
            if n_settings < 2 or any(len(v) == 0 for v in sets):
                continue
            score = [sum(v) / len(v) for v in sets]
            own = score[a[i]]
            other = max(score[s] for s in range(n_settings) if s != a[i])
            f[sweep, i], g[sweep, i] = own, other
            if own < other:
                a[i] = int(np.argmax(score))
                changed[sweep] += 1
    return {"assignments": a, "f": f, "g": g, "changed": changed, "kept": kept}


def assert_matches(got, expected):
    assert set(got) == {"assignments", "f", "g", "changed", "kept"}
    for key, dtype in [("assignments", np.int32), ("changed", np.int64), ("kept", np.int32)]:
        assert got[key].dtype == dtype, key
        np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
    for key in ("f", "g"):
        assert got[key].dtype == np.float64
        np.testing.assert_allclose(got[key], expected[key], rtol=0, atol=1e-12, err_msg=key)


def swapped_ids(direct, n_settings, half):
    """The ids of each setting: setting s moves id k to (k + s * half) mod (n_settings * half)."""
    return np.stack([(direct + s * half) % (n_settings * half) for s in range(n_settings)]).astype(np.int32)


def random_run(seed, *, n=14, n_settings=2, unique=24, sizes=(5, 14), truth=None):
    """n crystals observing random subsets of `unique` reflections per setting-half; intensities
    shared by all crystals plus noise; crystal c indexed in setting truth[c]."""
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, n_settings, n) if truth is None else np.asarray(truth)
    total = n_settings * unique
    intensity = rng.exponential(100.0, total)
    ids, vals, offsets = [], [], [0]
    for c in range(n):
        true_ids = rng.choice(total, rng.integers(*sizes), replace=False)
        observed = (true_ids + truth[c] * unique) % total  # as this crystal's indexing names them
        ids.append(observed)
        vals.append(intensity[true_ids] * (1 + 0.2 * rng.standard_normal(len(true_ids))))
        offsets.append(offsets[-1] + len(true_ids))
    direct = np.concatenate(ids)
    return (np.array(offsets, np.int64), swapped_ids(direct, n_settings, unique),
            np.concatenate(vals).astype(np.float64), truth)


# Hand-worked runs with S = 2; the reindexing swaps ids 0 <-> 3, 1 <-> 4, 2 <-> 5 (first) or
# 0 <-> 1, 2 <-> 3 (second).
HAND_CASES = {
    # Crystals 0, 1 as indexed, 2, 3 indexed the other way; every correlation is +1 or -1.
    # Sweep 1: crystal 0 sees {+1, -1, -1} in its setting and {-1, +1, +1} in the other, moves;
    # crystal 1 then sees -1 three times against +1 three times and moves too.
    "four crystals": dict(
        offsets=[0, 6, 12, 18, 24],
        direct=[0, 1, 2, 3, 4, 5] * 4,
        other=[3, 4, 5, 0, 1, 2] * 4,
        values=[1, 2, 3, 3, 2, 1, 3, 5, 7, 7, 5, 3, 3, 2, 1, 1, 2, 3, 6, 4, 2, 2, 4, 6],
        start=None, min_common=3,
        f=[[-1 / 3, -1, 1, 1], [1, 1, 1, 1]], g=[[1 / 3, 1, -1, -1], [-1, -1, -1, -1]],
        assignments=[1, 1, 0, 0], changed=[2, 0]),
    # x = 1, 2, 3, 4 against y = 1, 3, 2, 4: r = 4 / sqrt(5 * 5) = 0.8; reindexed r = 0 both ways.
    # From start (0, 1), crystal 0 scores 0 in its own setting and 0.8 in the other, and moves.
    "two crystals": dict(
        offsets=[0, 4, 8],
        direct=[0, 1, 2, 3] * 2,
        other=[1, 0, 3, 2] * 2,
        values=[1, 2, 3, 4, 1, 3, 2, 4],
        start=[0, 1], min_common=4,
        f=[[0.0, 0.8]], g=[[0.8, 0.0]], assignments=[1, 1], changed=[1]),
    # Crystal 1's values are all equal: its correlation is 0, not a division by zero.
    "zero variance": dict(
        offsets=[0, 4, 8],
        direct=[0, 1, 2, 3] * 2,
        other=[1, 0, 3, 2] * 2,
        values=[1, 2, 3, 4, 5, 5, 5, 5],
        start=None, min_common=4,
        f=[[0.0, 0.0]], g=[[0.0, 0.0]], assignments=[0, 0], changed=[0]),
}


@pytest.mark.parametrize("case", HAND_CASES.values(), ids=HAND_CASES.keys())
def test_hand_worked_runs(case):
    ids = np.array([case["direct"], case["other"]], np.int32)
    start = None if case["start"] is None else np.array(case["start"])
    got = bn.resolve_settings(np.array(case["offsets"], np.int64), ids, np.array(case["values"], np.float64), SWAP,
                              min_common=case["min_common"], iterations=len(case["changed"]), start=start)
    np.testing.assert_allclose(got["f"], case["f"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(got["g"], case["g"], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(got["assignments"], case["assignments"])
    np.testing.assert_array_equal(got["changed"], case["changed"])


@pytest.mark.parametrize("n_settings, product, seed", [(2, SWAP, 1), (2, SWAP, 2), (3, CYCLIC3, 3), (3, CYCLIC3, 4)])
def test_matches_the_reference(n_settings, product, seed):
    offsets, ids, values, _ = random_run(seed, n_settings=n_settings)
    start = np.random.default_rng(seed).integers(0, n_settings, len(offsets) - 1)
    for kwargs in [dict(min_common=3, iterations=4), dict(min_common=3, iterations=3, start=start)]:
        got = bn.resolve_settings(offsets, ids, values, product, **kwargs)
        expected = reference(offsets, ids, values, product, **kwargs)
        assert expected["kept"].sum() > 0 and np.isfinite(expected["f"]).any()
        assert_matches(got, expected)


def test_recovers_the_true_settings():
    truth = np.arange(60) % 2
    offsets, ids, values, truth = random_run(9, n=60, unique=60, sizes=(25, 40), truth=truth)
    got = bn.resolve_settings(offsets, ids, values, SWAP, min_common=3)
    a = got["assignments"]
    # Up to a swap of the whole run: a crystal's setting is known relative to the others only.
    assert np.all(a == truth) or np.all(a != truth)
    assert got["changed"][-1] == 0


@pytest.mark.parametrize("min_common", [2, 3, 5, 8])
def test_min_common_cut(min_common):
    offsets, ids, values, _ = random_run(5, sizes=(6, 12))
    got = bn.resolve_settings(offsets, ids, values, SWAP, min_common=min_common, iterations=2)
    assert_matches(got, reference(offsets, ids, values, SWAP, min_common=min_common, iterations=2))


def test_min_common_cut_changes_what_is_kept():
    offsets, ids, values, _ = random_run(5, sizes=(6, 12))
    kept = [bn.resolve_settings(offsets, ids, values, SWAP, min_common=m, iterations=0)["kept"].sum()
            for m in (2, 3, 5, 8)]
    assert kept == sorted(kept, reverse=True) and len(set(kept)) == 4


def test_all_partners_do_not_depend_on_the_seed():
    offsets, ids, values, _ = random_run(6)
    n = len(offsets) - 1
    results = [bn.resolve_settings(offsets, ids, values, SWAP, min_common=3, n_corr=n_corr, seed=seed)
               for n_corr in (n - 1, 10**6) for seed in (0, 1, 2**64 - 1)]
    for r in results[1:]:
        for key in r:
            np.testing.assert_array_equal(r[key], results[0][key], err_msg=key)


@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_partners_follow_the_seed(seed):
    offsets, ids, values, _ = random_run(7, n=20)
    # Three common reflections at least: two give correlations of exactly +1 or -1, whose ties
    # are decided by the rounding of the sums' order.
    got = bn.resolve_settings(offsets, ids, values, SWAP, min_common=3, n_corr=4, seed=seed, iterations=2)
    assert_matches(got, reference(offsets, ids, values, SWAP, min_common=3, n_corr=4, seed=seed, iterations=2))


def test_other_seeds_choose_other_partners():
    offsets, ids, values, _ = random_run(7, n=20)
    kept = [bn.resolve_settings(offsets, ids, values, SWAP, min_common=2, n_corr=4, seed=s, iterations=0)["kept"]
            for s in (1, 2)]
    assert not np.array_equal(kept[0], kept[1])


@pytest.mark.parametrize("n_corr", [3, 1000])
def test_threads_do_not_change_the_result(n_corr):
    offsets, ids, values, _ = random_run(8, n=150, unique=40, sizes=(10, 30))
    one, two = (bn.resolve_settings(offsets, ids, values, SWAP, min_common=3, n_corr=n_corr, seed=5, n_threads=t)
                for t in (1, 2))
    for key in one:
        np.testing.assert_array_equal(one[key], two[key], err_msg=key)


def test_empty_run_and_empty_crystals():
    none = bn.resolve_settings(np.zeros(1, np.int64), np.zeros((2, 0), np.int32), np.zeros(0), SWAP)
    assert none["assignments"].shape == (0,) and none["f"].shape == (6, 0) and none["kept"].shape == (0, 2)
    np.testing.assert_array_equal(none["changed"], np.zeros(6))
    # Crystals 0 and 2 without rows: never correlated, always skipped.
    offsets = np.array([0, 0, 4, 4, 8], np.int64)
    ids = np.array([[0, 1, 2, 3] * 2, [1, 0, 3, 2] * 2], np.int32)
    values = np.array([1, 2, 3, 4, 1, 3, 2, 4], np.float64)
    got = bn.resolve_settings(offsets, ids, values, SWAP, iterations=1)
    assert_matches(got, reference(offsets, ids, values, SWAP, iterations=1))
    np.testing.assert_array_equal(got["kept"], [[0, 0], [1, 1], [0, 0], [1, 1]])


def _args():
    offsets = np.array([0, 3, 6], np.int64)
    ids = np.array([[0, 1, 2, 0, 1, 2], [3, 4, 5, 3, 4, 5]], np.int32)
    return dict(offsets=offsets, ids=ids, values=np.arange(6, dtype=np.float64), product=SWAP.copy())


ERRORS = [
    # (changes to the arguments, exception, text of its message)
    (dict(offsets=[0, 3, 6]), TypeError, "ndarray"),
    (dict(offsets=np.array([0, 3, 6], np.int32)), TypeError, "offsets must be an array of int64"),
    (dict(ids=np.zeros((2, 6), np.int64)), TypeError, "ids must be an array of int32"),
    (dict(values=np.arange(6, dtype=np.float32)), TypeError, "values must be an array of float64"),
    (dict(product=SWAP.astype(np.int64)), TypeError, "product must be an array of int32"),
    (dict(ids=np.zeros(6, np.int32)), ValueError, "ids must have 2 dimensions"),
    (dict(ids=np.zeros((6, 2), np.int32).T), ValueError, "ids must be C-contiguous"),
    (dict(ids=np.zeros((0, 6), np.int32)), ValueError, "1 to 64"),
    (dict(ids=np.zeros((65, 6), np.int32)), ValueError, "1 to 64"),
    (dict(offsets=np.zeros(0, np.int64)), ValueError, "at least one entry"),
    (dict(values=np.arange(5, dtype=np.float64)), ValueError, "values must have one entry per column"),
    (dict(product=np.zeros((2, 3), np.int32)), ValueError, "product must be 2 x 2"),
    (dict(offsets=np.array([1, 3, 6], np.int64)), ValueError, "start at 0"),
    (dict(offsets=np.array([0, 4, 3, 6], np.int64)), ValueError, "must not decrease"),
    (dict(offsets=np.array([0, 3, 5], np.int64)), ValueError, "end at the number of rows"),
    (dict(offsets=np.array([0, 3, 7], np.int64)), ValueError, "end at the number of rows"),
    (dict(ids=np.array([[0, 1, 2, 0, -1, 2], [3, 4, 5, 3, 4, 5]], np.int32)), ValueError, r"ids\[0, 4\] = -1"),
    (dict(ids=np.array([[0, 1, 2, 0, 1, 2], [3, 4, 5, 3, 4, 3]], np.int32)), ValueError, "crystal 1 holds id 3 twice"),
    (dict(values=np.array([0, 1, np.nan, 3, 4, 5])), ValueError, r"values must be finite \(values\[2\]\)"),
    (dict(values=np.array([0, 1, 2, 3, np.inf, 5])), ValueError, "values must be finite"),
    (dict(product=np.array([[0, 1], [2, 0]], np.int32)), ValueError, r"product\[1, 0\] = 2"),
    (dict(product=np.array([[0, -1], [1, 0]], np.int32)), ValueError, "product entries must be in"),
    (dict(start=[0, 2]), ValueError, r"start\[1\] = 2"),
    (dict(start=[-1, 0]), ValueError, "start entries must be in"),
    (dict(start=[0, 1, 0]), ValueError, "one entry per crystal"),
    (dict(start=[[0, 1]]), ValueError, "start must have 1 dimension"),
    (dict(start=[0.0, 1.0]), TypeError, "start must hold integers"),
    (dict(n_corr=0), ValueError, "n_corr must be at least 1"),
    (dict(min_common=1), ValueError, "min_common must be at least 2"),
    (dict(iterations=-1), ValueError, "iterations must be at least 0"),
    (dict(seed=-1), ValueError, "seed must be at least 0"),
    (dict(seed=2**64), ValueError, "seed must be below 2"),
    (dict(n_corr=1.5), TypeError, "integer"),
    (dict(n_threads="2"), TypeError, "integer"),
]


@pytest.mark.parametrize("change, error, text", ERRORS)
def test_argument_errors(change, error, text):
    with pytest.raises(error, match=text):
        bn.resolve_settings(**(_args() | change))


def test_keyword_only_options():
    args = _args()
    with pytest.raises(TypeError, match="4 positional arguments but 5"):
        bn.resolve_settings(args["offsets"], args["ids"], args["values"], args["product"], 10)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'product'"):
        bn.resolve_settings(args["offsets"], args["ids"], args["values"])


def test_given_arrays_are_left_unchanged():
    offsets, ids, values, _ = random_run(3)
    start = np.zeros(len(offsets) - 1, np.int32)
    copies = [a.copy() for a in (offsets, ids, values, start)]
    bn.resolve_settings(offsets, ids, values, SWAP, min_common=3, start=start)
    for before, after in zip(copies, (offsets, ids, values, start)):
        np.testing.assert_array_equal(before, after)
