"""A plain resolution of an indexing ambiguity to hold brindle's to, and generated runs whose
crystals are written in known settings. The reference takes one row at a time with gemmi's
per-reflection calls and correlates every pair of crystals in plain Python."""

from __future__ import annotations

import math

import gemmi
import numpy as np

from made_streams import assembled


def matrix_of(text):
    """The 3x3 matrix M of h' = M h of an operator in gemmi's notation on indices."""
    op = gemmi.Op(text)
    return (np.array(op.rot) // op.DEN).T


def laue_matrices(group):
    """The Laue group's operations on indices, h' = M h."""
    found = []
    for op in group.operations().sym_ops:
        rot = (np.array(op.rot) // op.DEN).T
        found += [rot, -rot]
    return found


def asu_of(group, hkl):
    return tuple(gemmi.ReciprocalAsu(group).to_asu([int(v) for v in hkl], group.operations())[0])


# a reflection of no special position in any of the groups used
GENERIC = (1, 4, 9)


def setting_key(group, matrix):
    """What tells a setting apart: where the matrix takes a general reflection, up to symmetry."""
    return asu_of(group, np.asarray(matrix) @ np.array(GENERIC))


def pearson(pairs):
    n = len(pairs)
    mean_a = sum(a for a, _ in pairs) / n
    mean_b = sum(b for _, b in pairs) / n
    cov = sum((a - mean_a) * (b - mean_b) for a, b in pairs)
    var_a = sum((a - mean_a) ** 2 for a, _ in pairs)
    var_b = sum((b - mean_b) ** 2 for _, b in pairs)
    if var_a == 0 or var_b == 0:
        return 0.0
    return cov / math.sqrt(var_a * var_b)


def crystal_lists(stream, group, matrices, d_min=None, d_max=None):
    """Per crystal and setting: {asu indices: mean I} over the rows that can tell the settings
    apart, one row at a time."""
    cols = stream.columns
    ops = group.operations()
    n = stream.n_crystals
    rows = {}
    for r in range(len(cols["I"])):
        value = float(cols["I"][r])
        if not math.isfinite(value):
            continue
        crystal = int(cols["crystal_id"][r])
        hkl = np.array([int(v) for v in cols["hkl"][r]])
        basis = np.stack([cols[name][crystal].astype(np.float64) for name in ("astar", "bstar", "cstar")])
        q = hkl @ basis
        d = 1 / math.sqrt(q @ q) if q.any() else math.inf
        if (d_min is not None and d < d_min) or (d_max is not None and d > d_max):
            continue
        if not hkl.any() or ops.is_systematically_absent([int(v) for v in hkl]):
            continue
        keys = [asu_of(group, m @ hkl) for m in matrices]
        if any(k == keys[0] for k in keys[1:]):
            continue
        rows.setdefault(crystal, {}).setdefault(tuple(keys), []).append(value)
    lists = []
    for c in range(n):
        per_setting = [{} for _ in matrices]
        for keys, values in rows.get(c, {}).items():
            for s, key in enumerate(keys):
                per_setting[s][key] = sum(values) / len(values)
        lists.append(per_setting)
    return lists


def resolve(lists, product, *, min_common, iterations, start=None):
    """Every crystal against every other: C[i][j][s] = CC(i in s, j in 0) where they share at
    least min_common reflections; sweeps in crystal order, each change seen by the next."""
    n, n_settings = len(lists), len(product)
    corr = [[[None] * n_settings for _ in range(n)] for _ in range(n)]
    for i in range(n):
        for j in range(n):
            if i == j:
                continue
            for s in range(n_settings):
                common = lists[i][s].keys() & lists[j][0].keys()
                if len(common) >= min_common:
                    corr[i][j][s] = pearson([(lists[i][s][k], lists[j][0][k]) for k in common])
    settings = list(start) if start is not None else [0] * n
    f = np.full((iterations, n), np.nan)
    g = np.full((iterations, n), np.nan)
    changed = []
    for sweep in range(iterations):
        moved = 0
        for i in range(n):
            scores = []
            for s in range(n_settings):
                kept = [corr[i][j][product[settings[j]][s]] for j in range(n)
                        if j != i and corr[i][j][product[settings[j]][s]] is not None]
                scores.append(sum(kept) / len(kept) if kept else None)
            if any(v is None for v in scores):
                continue
            own = settings[i]
            best = max((s for s in range(n_settings) if s != own), key=lambda s: scores[s])
            f[sweep, i], g[sweep, i] = scores[own], scores[best]
            if scores[own] < scores[best]:
                settings[i] = best
                moved += 1
        changed.append(moved)
    return settings, f, g, changed


def twinned_run(symmetry, cell, matrices, *, n_crystals, per_crystal, d_min, seed, noise=0.1):
    """A run of crystals of ``cell`` in ``symmetry``: each observes ``per_crystal`` reflections
    drawn at random within ``d_min``, I = G·p·T(h) + noise (T drawn per unique reflection from
    Wilson's acentric distribution, G per crystal, p per observation a partiality), and is written
    in a random setting t: indices M_t⁻¹ h, so that M_t brings it back. Returns the Stream as
    written, the Stream of the true indices, and t per crystal."""
    rng = np.random.default_rng(seed)
    group = gemmi.SpaceGroup(symmetry)
    unit = gemmi.UnitCell(*cell)
    reach = [int(length / d_min) + 1 for length in cell[:3]]
    grid = np.stack(np.meshgrid(*(np.arange(-r, r + 1) for r in reach), indexing="ij"), -1).reshape(-1, 3)
    grid = grid[grid.any(axis=1)]
    grid = grid[unit.calculate_d_array(grid) >= d_min]
    grid = grid[~group.operations().systematic_absences(grid)]
    # one true intensity per orbit of the Laue group: the orbit named by its largest member
    images = np.stack([grid @ m.T for m in laue_matrices(group)], axis=1)
    packed = ((images[..., 0] + 64) * 128 + images[..., 1] + 64) * 128 + images[..., 2] + 64
    _, orbit = np.unique(packed.max(axis=1), return_inverse=True)
    true = 1000 * rng.exponential(size=orbit.max() + 1)
    basis = np.array(unit.frac.mat.tolist())  # rows a*, b*, c*
    setting = rng.integers(len(matrices), size=n_crystals)
    picks = [rng.choice(len(grid), size=per_crystal, replace=False) for _ in range(n_crystals)]
    hkl_true = np.concatenate([grid[p] for p in picks])
    crystal = np.repeat(np.arange(n_crystals), per_crystal)
    scale = rng.uniform(0.5, 2.0, size=n_crystals)[crystal]
    partiality = rng.uniform(0.2, 1.0, size=len(crystal))
    t = true[np.concatenate([orbit[p] for p in picks])]
    intensity = (scale * partiality * t + noise * scale * t * rng.standard_normal(len(t))
                 + 5 * rng.standard_normal(len(t)))
    written = np.empty_like(hkl_true)
    vectors = np.empty((n_crystals, 3, 3))
    for c in range(n_crystals):
        m = np.asarray(matrices[setting[c]])
        inverse = np.rint(np.linalg.inv(m)).astype(int)
        rows = crystal == c
        written[rows] = hkl_true[rows] @ inverse.T
        vectors[c] = m.T @ basis  # q = hᵀ B = (M⁻¹h)ᵀ (Mᵀ B)

    def stream_of(hkl, vec):
        made = assembled(hkl, crystal, vec[:, 0], vec[:, 1], vec[:, 2], image_id=np.arange(n_crystals),
                         beam_energy=[9000.0] * n_crystals, cell=[cell] * n_crystals)
        made.columns["I"] = intensity.astype(np.float32)
        made.columns["sigma"] = (noise * np.abs(intensity) + 5).astype(np.float32)
        return made

    true_vectors = np.broadcast_to(basis, (n_crystals, 3, 3))
    return stream_of(written, vectors), stream_of(hkl_true, true_vectors), setting
