"""The anomalous figures of a merge, the obvious way: Bijvoet pairs looked up by their indices
among the rows of the plain reference merge (merge_reference.py), each figure summed pair by
pair in float64, so that a disagreement points at the fast code."""

from __future__ import annotations

import math

from merge_reference import pearson

ANOMALOUS_FIGURES = ("cc_ano", "crd_ano", "r_ano", "rano_over_rsplit", "n_pairs")


def bijvoet_pairs(rows):
    """(d, I1(+), I2(+), I1(-), I2(-)) of every acentric reflection whose two mates are both
    measured in both half-sets. The reference merge files an I(-) only for an acentric
    reflection, so a centric one finds no mate here."""
    by_key = {(row.asu, row.minus): row for row in rows}
    pairs = []
    for (asu, minus), plus_row in by_key.items():
        minus_row = by_key.get((asu, True))
        if minus or minus_row is None:
            continue
        means = [plus_row.half_mean(0), plus_row.half_mean(1), minus_row.half_mean(0),
                 minus_row.half_mean(1)]
        if all(m is not None for m in means):
            assert plus_row.d == minus_row.d
            pairs.append((plus_row.d, *means))
    return pairs


def figures(pairs):
    """The anomalous figures of ``pairs`` (I1(+), I2(+), I1(-), I2(-))."""
    deltas = [(p1 - m1, p2 - m2) for p1, p2, m1, m2 in pairs]
    crd = math.nan
    if len(pairs) >= 2:
        below = sum((a - b) ** 2 for a, b in deltas)
        if below != 0:
            crd = math.sqrt(sum((a + b) ** 2 for a, b in deltas) / below)
    r_ano = r_split_minus = math.nan
    if pairs:
        plus_mean = [(p1 + p2) / 2 for p1, p2, _, _ in pairs]
        minus_mean = [(m1 + m2) / 2 for _, _, m1, m2 in pairs]
        total = sum(p + m for p, m in zip(plus_mean, minus_mean))
        if total != 0:
            r_ano = 2 * sum(abs(p - m) for p, m in zip(plus_mean, minus_mean)) / total
        half = 0.5 * sum(m1 + m2 for _, _, m1, m2 in pairs)
        if half != 0:
            r_split_minus = sum(abs(m1 - m2) for _, _, m1, m2 in pairs) / half / math.sqrt(2)
    ratio = math.nan
    if not math.isnan(r_ano) and not math.isnan(r_split_minus) and r_split_minus != 0:
        ratio = r_ano / r_split_minus
    return {"cc_ano": pearson(deltas), "crd_ano": crd, "r_ano": r_ano, "rano_over_rsplit": ratio,
            "n_pairs": len(pairs)}


def statistics(reference_merge, shells=10):
    """The anomalous figures per shell and overall, in the shells of the reference merge's
    ``statistics``: equal volumes in 1/d³ between the largest and smallest d of its rows, an edge
    going to the shell on its high-resolution side."""
    d = [row.d for row in reference_merge.rows]
    x_lo, x_hi = max(d) ** -3, min(d) ** -3
    edges = [x_lo + i * (x_hi - x_lo) / shells for i in range(1, shells)]
    by_shell = [[] for _ in range(shells)]
    pairs = bijvoet_pairs(reference_merge.rows)
    for d_value, *means in pairs:
        by_shell[sum(1 for edge in edges if d_value ** -3 >= edge)].append(means)
    return {"shells": [figures(p) for p in by_shell],
            "overall": figures([means for _, *means in pairs])}
