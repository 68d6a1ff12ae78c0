"""Resolving an indexing ambiguity: crystals of a run correlated with each other to find, for
each, the setting of its indices that agrees with the rest (Brehm & Diederichs 2014, Acta Cryst.
D70, 101-109).

When the lattice has more symmetry than the crystal's point group (P 63, P 4, P 3, P 31 2 1, I 4,
R 3 ...), an indexer cannot tell a crystal from its image under the lattice's extra operations:
each crystal ends in one of the settings at random, and a plain merge is a twin of them.

The settings. Intensities obey Friedel's law, so the groups are Laue groups, of the target group
(``symmetry``) and of the apparent one (by default the holohedry of the target's lattice: -1,
2/m, mmm, 4/mmm, -3m for an R lattice in the group's axes, 6/mmm for the other trigonal and
hexagonal groups, m-3m). The apparent Laue group splits into cosets of the target's; each coset
is a setting, setting 0 the target's own group. The operator written for a setting is the proper
rotation (determinant +1) of its coset with the fewest non-zero entries, then a two-fold one
(its own inverse) before others, then the one with the fewest negative entries, then the one
whose entries, read row by row, are the largest first: k,h,-l rather than -k,-h,-l for P 63 and
rather than the four-fold h,l,-k for P 2 3. The settings after 0 are in that order too. An
operator given (``operator=``) stands for its own setting, which comes first (an improper one, of
determinant -1, as its product with the inversion: the same setting under Friedel's law, and
reindexing keeps each basis right-handed); the other settings of the group it forms with the
target's are found as above. Operators are written on indices in
gemmi's ``Op`` notation, h' first.

A crystal's list. The rows of a crystal whose I is finite and whose d (from the crystal's own
reciprocal basis and indices) is within ``d_min`` / ``d_max`` go to the reciprocal asymmetric
unit of the target group (Friedel mates together); rows of 0 0 0, of systematically absent
reflections, and of reflections that some operator maps onto themselves (they cannot tell the
settings apart) are left out, and a crystal's rows of one unique reflection are averaged. The
list of setting s holds the same values under the asymmetric-unit indices of op_s(h).

The rule. CC(i in s, j in t) is the Pearson correlation of crystal i's list in setting s with
crystal j's in setting t over their common reflections, used where they have at least
``min_common``. Each crystal is compared with up to ``n_corr`` others drawn at random (all of
them when ``n_corr`` >= N - 1). Sweeps go over the crystals in order, each change seen by the
next: crystal i's score for setting s is the mean of CC(i in s, j in a_j) over its partners j,
each in its current setting a_j; f is the score of its current setting, g the best score of
another, and it moves to the best setting when f < g. With two settings this is the method of
Brehm & Diederichs; with more, each crystal takes the setting whose mean correlation with the
others, each in its current setting, is highest. The correlations and sweeps run in
``brindle_native.resolve_settings``.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence
from dataclasses import dataclass
from functools import lru_cache
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import brindle_native as bn

from .. import physics
from .._extras import require
from ..mtz import spacegroup_of
from .cell import symmetric_cell
from .keys import distinct_rows, pack_keys, to_asu

if TYPE_CHECKING:
    import gemmi

    from ..stream import Stream

#: The most sweeps ``resolve_ambiguity`` takes (f and g keep one row per sweep).
MAX_ITERATIONS = 1000

# An operation on indices: the 3x3 integer matrix M of h' = M h (h a column), row by row.
Matrix = tuple[int, ...]

IDENTITY: Matrix = (1, 0, 0, 0, 1, 0, 0, 0, 1)
# the largest point group of a lattice has 48 operations
_MOST_OPERATIONS = 48
# a cell of no special shape, made to obey a group's lattice to find the lattice's holohedry
_GENERIC_CELL = (41.3, 53.7, 67.9, 83.1, 101.7, 97.3)


def _product(a: Matrix, b: Matrix) -> Matrix:
    return tuple(sum(a[3 * r + k] * b[3 * k + c] for k in range(3)) for r in range(3) for c in range(3))


def _inverse(a: Matrix) -> Matrix:
    inverse = np.rint(np.linalg.inv(np.array(a, dtype=np.float64).reshape(3, 3))).astype(int)
    return tuple(int(v) for v in inverse.ravel())


def _negated(a: Matrix) -> Matrix:
    return tuple(-v for v in a)


def _determinant(a: Matrix) -> int:
    return int(round(float(np.linalg.det(np.array(a, dtype=np.float64).reshape(3, 3)))))


def _rank(a: Matrix) -> tuple[int, bool, int, tuple[int, ...]]:
    """The order in which a coset's proper rotations are chosen to stand for it."""
    return (sum(v != 0 for v in a), _product(a, a) != IDENTITY, sum(v < 0 for v in a),
            tuple(-v for v in a))


def _point_group(group: gemmi.SpaceGroup) -> frozenset[Matrix]:
    """The rotation parts of ``group``'s operations as they act on indices: h' = R^T h."""
    found = set()
    for op in group.operations().sym_ops:
        rot = np.array(op.rot, dtype=np.int64) // op.DEN
        found.add(tuple(int(v) for v in rot.T.ravel()))
    return frozenset(found)


def _laue(operations: frozenset[Matrix]) -> frozenset[Matrix]:
    return operations | {_negated(m) for m in operations}


@lru_cache(maxsize=1)
def _table() -> tuple[tuple[str, str, str, frozenset[Matrix], frozenset[Matrix]], ...]:
    """Every group of gemmi's table: its name, point group, Laue group, and those operations."""
    import gemmi

    rows = []
    for group in gemmi.spacegroup_table():
        ops = _point_group(group)
        rows.append((group.xhm(), group.point_group_hm(), group.laue_str(), ops, _laue(ops)))
    return tuple(rows)


def _laue_name(laue: frozenset[Matrix]) -> str:
    for _, _, name, _, operations in _table():
        if operations == laue:
            return name
    return f"a Laue group of {len(laue)} operations"


def text(matrix: Matrix) -> str:
    """An operation on indices written as gemmi's ``Op`` writes it (h' first: "k,h,-l")."""
    import gemmi

    op = gemmi.Op("h,k,l")
    op.rot = (np.array(matrix, dtype=np.int64).reshape(3, 3).T * op.DEN).tolist()
    return str(op.triplet())


def parse_operator(operator: str) -> Matrix:
    """The matrix of an operator written in gemmi's ``Op`` notation, on indices ("k,h,-l") or on
    coordinates ("y,x,-z", taken as it acts on indices); ValueError unless it is a whole-number
    operation with determinant ±1 and no translation."""
    import gemmi

    if not isinstance(operator, str):
        raise TypeError(f"operator must be text such as 'k,h,-l', not {type(operator).__name__}")
    try:
        op = gemmi.Op(operator.strip())
    except (RuntimeError, ValueError) as err:
        raise ValueError(f"operator {operator!r} is not an operation gemmi reads: {err}") from None
    if any(op.tran):
        raise ValueError(f"operator {operator!r} has a translation; an indexing operator has none")
    if not op.is_hkl():
        op = op.as_hkl()
    rot = np.array(op.rot, dtype=np.int64)
    if (rot % op.DEN).any():
        raise ValueError(f"operator {operator!r} has fractional entries; it must map whole "
                         f"indices to whole indices")
    matrix = tuple(int(v) for v in (rot // op.DEN).T.ravel())
    if abs(_determinant(matrix)) != 1:
        raise ValueError(f"operator {operator!r} has determinant {_determinant(matrix)}; an "
                         f"indexing operator has determinant 1 or -1")
    return matrix


def holohedry(group: gemmi.SpaceGroup) -> frozenset[Matrix]:
    """The operations (on indices, in ``group``'s axes) of the point symmetry of ``group``'s
    lattice: those of entries -1, 0 and 1 that keep the metric of a cell of no special shape made
    to obey the lattice, and keep the reflections its centring allows."""
    return _holohedry(group.xhm())


@lru_cache(maxsize=64)
def _holohedry(name: str) -> frozenset[Matrix]:
    import gemmi

    group = gemmi.SpaceGroup(name)
    cell = gemmi.UnitCell(*symmetric_cell(group, _GENERIC_CELL))
    frac = np.array(cell.frac.mat.tolist(), dtype=np.float64)
    metric = frac @ frac.T  # |q|² = hᵀ G* h
    candidates = np.array(list(itertools.product((-1, 0, 1), repeat=9)), dtype=np.int64).reshape(-1, 3, 3)
    kept = candidates.transpose(0, 2, 1) @ metric @ candidates
    same = np.abs(kept - metric).reshape(len(candidates), -1).max(axis=1) <= 1e-9 * np.abs(metric).max()
    candidates = candidates[same]
    box = np.array(list(itertools.product(range(-3, 4), repeat=3)), dtype=np.int64)
    shifts = np.array(group.operations().cen_ops, dtype=np.int64)  # in units of 1/DEN
    den = gemmi.Op.DEN

    def allowed(hkl: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
        return ((hkl @ shifts.T) % den == 0).all(axis=-1)  # type: ignore[no-any-return]

    box = box[allowed(box)]
    moved = box @ candidates.transpose(0, 2, 1)
    candidates = candidates[allowed(moved).all(axis=1)]
    return frozenset(tuple(int(v) for v in m.ravel()) for m in candidates)


def _closure(start: set[Matrix], name: str) -> frozenset[Matrix]:
    found = set(start)
    while True:
        new = {_product(a, b) for a in found for b in found} - found
        if not new:
            return frozenset(found)
        found |= new
        if len(found) > _MOST_OPERATIONS:
            raise ValueError(f"{name} does not form a finite group with the target's operations: "
                             f"it is no symmetry of a lattice")


@dataclass(frozen=True)
class Settings:
    """The settings of an indexing ambiguity: ``symmetry`` (the target group's name),
    ``apparent`` (the apparent Laue group's name), ``operators`` (the text of the operator of
    each setting after 0), ``matrices`` ((S, 3, 3) int32, h' = M h, the identity first) and
    ``product`` ((S, S) int32: product[t, s] is the setting of op_t⁻¹·op_s, so that crystal i in
    setting s against j in setting t correlates as i in product[t, s] against j in 0)."""

    symmetry: str
    apparent: str
    operators: tuple[str, ...]
    matrices: npt.NDArray[np.int32]
    product: npt.NDArray[np.int32]


def ambiguity_settings(symmetry: object, *, operator: str | None = None,
                       apparent: object = None) -> Settings:
    """The settings of the indexing ambiguity of the space group ``symmetry`` (a name, number or
    ``gemmi.SpaceGroup``; its point group is what matters); see the module's description.

    Parameters
    ----------
    symmetry
        The crystal's space group.
    operator
        An operator in gemmi's ``Op`` notation ("k,h,-l"); the settings are the cosets of the
        target's Laue group in the group the two form.
    apparent
        Instead of ``operator``: the apparent group, a point-group name ("6/mmm", "-3m": those
        of ``gemmi.SpaceGroup.point_group_hm``) or a space group (name, number or
        ``gemmi.SpaceGroup``) in the same axes as ``symmetry``. By default the holohedry of the
        target's lattice.

    Returns
    -------
    Settings

    Raises
    ------
    ValueError
        "no ambiguity: ..." when there is one setting only (the operator is in the target's Laue
        group, or the apparent Laue group is the target's); an operator that is not a
        whole-number operation of determinant ±1 or that forms no finite group with the
        target's; an apparent group whose Laue group does not contain the target's, a
        point-group name that fits the target's axes in more than one way, a target Laue group
        that is not normal in the apparent one (its settings would not form a group).

    Examples
    --------
    >>> s = ambiguity_settings("P 63")
    >>> s.operators, s.product.tolist()
    (('k,h,-l',), [[0, 1], [1, 0]])
    >>> ambiguity_settings("P 3").operators
    ('k,h,-l', '-h,-k,l', '-k,-h,-l')
    """
    require("gemmi", "mtz", "resolve_ambiguity")
    group = spacegroup_of(symmetry)
    name = group.xhm()
    own = _point_group(group)
    target = _laue(own)
    target_name = f"{name} ({_laue_name(target)})"
    given: Matrix | None = None
    if operator is not None and apparent is not None:
        raise ValueError("give operator or apparent, not both")
    if operator is not None:
        given = parse_operator(operator)
        if given in target:
            raise ValueError(f"no ambiguity: {operator} is an operation of the Laue group of "
                             f"{target_name}")
        whole = _closure(set(target) | {given}, f"operator {operator}")
        apparent_name = _laue_name(whole)
    elif apparent is None:
        whole = holohedry(group)
        apparent_name = _laue_name(whole)
        if whole == target:
            raise ValueError(f"no ambiguity: the Laue group of {target_name} is the holohedry "
                             f"of its lattice")
    else:
        whole, apparent_name, extra = _apparent(apparent, own, target, target_name)
        if whole == target:
            if extra and all(_determinant(m) < 0 for m in extra):
                raise ValueError(f"no ambiguity: the operations of {apparent_name} beyond those "
                                 f"of {name} are mirrors or the inversion, which Friedel's law "
                                 f"makes equivalent")
            raise ValueError(f"no ambiguity: {apparent_name} has the Laue group of {target_name}")
    for g in whole:
        conjugate = _inverse(g)
        if {_product(_product(g, m), conjugate) for m in target} != target:
            raise ValueError(f"the Laue group of {target_name} is not normal in {apparent_name}: "
                             f"its settings do not form a group; name a smaller apparent group")
    cosets: list[frozenset[Matrix]] = []
    for g in sorted(whole, key=_rank):
        if not any(g in c for c in cosets):
            cosets.append(frozenset(_product(g, m) for m in target))
    others = [c for c in cosets if IDENTITY not in c]
    representatives = [min((m for m in c if _determinant(m) == 1), key=_rank) for c in others]
    if given is not None:
        # the operator given stands for its own coset, and its setting comes first; a mirror
        # given stands as its product with the inversion (the same setting under Friedel's
        # law), so that reindexing keeps each basis right-handed
        first = next(i for i, c in enumerate(others) if given in c)
        others.insert(0, others.pop(first))
        representatives.pop(first)
        representatives.insert(0, given if _determinant(given) == 1 else _negated(given))
    else:
        order = sorted(range(len(others)), key=lambda i: _rank(representatives[i]))
        others = [others[i] for i in order]
        representatives = [representatives[i] for i in order]
    matrices = [IDENTITY, *representatives]
    settings = [target, *others]

    def setting_of(m: Matrix) -> int:
        return next(i for i, c in enumerate(settings) if m in c)

    product = np.array([[setting_of(_product(_inverse(t), s)) for s in matrices] for t in matrices],
                       dtype=np.int32)
    texts = [text(m) for m in representatives]
    stacked = np.array(matrices, dtype=np.int32).reshape(-1, 3, 3)
    stacked.flags.writeable = False
    product.flags.writeable = False
    return Settings(name, apparent_name, tuple(texts), stacked, product)


def _apparent(apparent: object, own: frozenset[Matrix], target: frozenset[Matrix],
              target_name: str) -> tuple[frozenset[Matrix], str, frozenset[Matrix]]:
    """The Laue group of ``apparent``, its name, and its point group's operations beyond the
    target's own."""
    names = {row[1] for row in _table()}
    if isinstance(apparent, str) and apparent.strip() in names:
        wanted = apparent.strip()
        fits: dict[frozenset[Matrix], frozenset[Matrix]] = {}
        for _, point, _, ops, laue in _table():
            if point == wanted and laue >= target:
                fits.setdefault(laue, ops)
        if not fits:
            raise ValueError(f"the point group {wanted} contains no Laue group of {target_name} "
                             f"in its axes")
        if len(fits) > 1:
            shown = sorted({row[0] for row in _table() if row[1] == wanted and row[4] in fits})
            raise ValueError(f"the point group {wanted} fits the axes of {target_name} in "
                             f"{len(fits)} ways; name one of its space groups instead: "
                             f"{', '.join(shown[:6])}")
        ((laue, ops),) = fits.items()
        return laue, wanted, ops - own
    if isinstance(apparent, bool) or not isinstance(apparent, (str, int, np.integer)):
        import gemmi

        if not isinstance(apparent, gemmi.SpaceGroup):
            raise TypeError(f"apparent must be a point-group or space-group name, a number or a "
                            f"gemmi.SpaceGroup, not {type(apparent).__name__}")
    group = spacegroup_of(apparent)
    ops = _point_group(group)
    laue = _laue(ops)
    name = f"{group.xhm()} ({_laue_name(laue)})"
    if not laue >= target:
        raise ValueError(f"the apparent group {name} does not contain the Laue group of "
                         f"{target_name}")
    return laue, name, ops - own


# The result.

def _frozen(values: npt.ArrayLike, dtype: Any) -> Any:
    array = np.array(values, dtype=dtype)
    array.flags.writeable = False
    return array


@dataclass(frozen=True, eq=False, repr=False)
class Ambiguity:
    """An indexing ambiguity resolved over the crystals of a Stream (``resolve_ambiguity``).

    ``symmetry`` is the target group's name, ``apparent`` the apparent Laue group's,
    ``operator`` the text of the first operator and ``operators`` those of settings 1 to S - 1
    (gemmi's ``Op`` notation on indices), ``matrices`` their (S, 3, 3) matrices (h' = M h, the
    identity first) and ``product`` the (S, S) table of settings. Per crystal of the Stream:
    ``assignments`` (the setting to apply: 0 none, k operator k), ``rows`` (the reflections its
    list held) and ``kept`` ((N, S): the partners whose correlation in each setting was kept).
    ``f`` and ``g`` ((sweeps, N) float64) are each sweep's score of the crystal's setting and the
    best score of another, NaN where the crystal was skipped; ``changed`` the crystals that
    changed setting in each sweep. Every array is read-only.
    """

    symmetry: str
    apparent: str
    operators: tuple[str, ...]
    matrices: npt.NDArray[np.int32]
    product: npt.NDArray[np.int32]
    assignments: npt.NDArray[np.int32]
    rows: npt.NDArray[np.int64]
    kept: npt.NDArray[np.int32]
    f: npt.NDArray[np.float64]
    g: npt.NDArray[np.float64]
    changed: npt.NDArray[np.int64]

    @property
    def operator(self) -> str:
        """The text of the first operator."""
        return self.operators[0]

    @property
    def n_crystals(self) -> int:
        return len(self.assignments)

    @property
    def partnered(self) -> npt.NDArray[np.bool_]:
        """Per crystal: whether any other crystal's correlation with it was kept."""
        return np.asarray((self.kept > 0).any(axis=1), dtype=bool)

    def counts(self) -> list[int]:
        """The crystals in each setting."""
        return [int(v) for v in np.bincount(self.assignments, minlength=len(self.matrices))]

    def _applied(self) -> str:
        counts = self.counts()
        return ", ".join(f"{op} applied to {n:,}" for op, n in zip(self.operators, counts[1:], strict=True))

    def _crystals(self) -> str:
        return f"{self.n_crystals:,} crystal{'' if self.n_crystals == 1 else 's'}"

    def summary(self) -> str:
        """One line: the crystals per setting, those without partners, the changes of the last
        sweep."""
        counts = self.counts()
        settings = "; ".join([f"{counts[0]:,} as indexed",
                              *(f"{n:,} with {op}"
                                for op, n in zip(self.operators, counts[1:], strict=True))])
        lonely = int(self.n_crystals - np.count_nonzero(self.partnered))
        last = int(self.changed[-1]) if len(self.changed) else 0
        return (f"{self.symmetry} in {self.apparent}, {self._crystals()}: {settings}; "
                f"{lonely:,} without partners; {last:,} changed in the last of "
                f"{len(self.changed)} sweeps")

    def __repr__(self) -> str:
        return f"<brindle.Ambiguity {self.summary()}>"

    def note(self) -> str:
        """The line ``apply`` records in the header of the Stream it gives."""
        return f"indexing ambiguity of {self.symmetry} resolved: {self._applied()} of {self._crystals()}"

    def apply(self, stream: Stream) -> Stream:
        """``stream`` with each crystal's indices and reciprocal basis in its setting.

        Parameters
        ----------
        stream
            The Stream the ambiguity was resolved over (or one of the same crystals in the same
            order).

        Returns
        -------
        Stream
            Through ``brindle.reindex.reindex``: crystal c's indices mapped by
            ``matrices[assignments[c]]``, its basis so that every scattering vector stays, and
            ``note()`` a line of the header; a Stream linked to its file stays linked.

        Raises
        ------
        ValueError
            A Stream with another number of crystals, and what ``reindex`` refuses (an index
            that no longer fits its field).
        """
        if stream.n_crystals != self.n_crystals:
            raise ValueError(f"the ambiguity was resolved over {self.n_crystals:,} crystals; this "
                             f"Stream has {stream.n_crystals:,}")
        from ..reindex import reindex

        operators = [m.astype(np.int64) for m in self.matrices]
        return reindex(stream, self.assignments, operators, self.note())


def _whole(name: str, value: object, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return int(value)


def _limit(name: str, value: object) -> float | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number of ångström, not {type(value).__name__}")
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be a positive number of ångström, not {value!r}")
    return float(value)


def _start(start: npt.ArrayLike | None, n_crystals: int, n_settings: int) -> npt.NDArray[np.int32] | None:
    if start is None:
        return None
    given = np.asarray(start)
    if given.dtype == np.bool_ or not np.issubdtype(given.dtype, np.integer):
        raise TypeError(f"start must hold whole numbers, not {given.dtype}")
    if given.shape != (n_crystals,):
        raise ValueError(f"start must hold one setting per crystal, shape ({n_crystals},), not "
                         f"{given.shape}")
    if len(given) and (given.min() < 0 or given.max() >= n_settings):
        raise ValueError(f"start must hold settings from 0 to {n_settings - 1}, not "
                         f"{int(given.min())} to {int(given.max())}")
    return np.ascontiguousarray(given, dtype=np.int32)


def crystal_lists(stream: Stream, settings: Settings, d_min: float | None = None,
                  d_max: float | None = None) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int32],
                                                       npt.NDArray[np.float64]]:
    """Each crystal's list as ``brindle_native.resolve_settings`` takes it: ``offsets``
    ((N + 1,) int64), ``ids`` ((S, M) int32, the dense number of each entry's reflection in each
    setting) and ``values`` ((M,) float64, the mean I of the crystal's rows of the reflection);
    see the module's description for the rows taken."""
    import gemmi

    group = gemmi.SpaceGroup(settings.symmetry)
    cols = stream.columns
    use = np.isfinite(cols["I"])
    if d_min is not None or d_max is not None:
        d = physics.d_spacing(stream)
        with np.errstate(invalid="ignore"):
            if d_min is not None:
                use &= d >= d_min
            if d_max is not None:
                use &= d <= d_max
    rows = np.flatnonzero(use)
    raw, raw_of_row = distinct_rows(cols["hkl"][rows])
    none = np.zeros(len(raw), dtype=bool)
    keys = []
    for matrix in settings.matrices:
        moved = raw @ matrix.T.astype(np.int32)
        keys.append(pack_keys(to_asu(gemmi, group, moved)[0], none))
    asu = to_asu(gemmi, group, raw)[0]
    ops = group.operations()
    drop = ~asu.any(axis=1) | ops.systematic_absences(asu)
    for moved_keys in keys[1:]:
        drop |= moved_keys == keys[0]
    taken = ~drop[raw_of_row]
    rows, raw_of_row = rows[taken], raw_of_row[taken]
    # the reflections kept, numbered, with their keys in every setting: (S, reflections)
    kept_raw = np.flatnonzero(~drop)
    unique, first_raw, reflection = np.unique(keys[0][kept_raw], return_index=True, return_inverse=True)
    reflection_of_raw = np.zeros(len(raw), dtype=np.int64)
    reflection_of_raw[kept_raw] = reflection
    in_settings = np.stack([k[kept_raw[first_raw]] for k in keys])
    _, dense = np.unique(in_settings, return_inverse=True)
    dense = dense.reshape(in_settings.shape)
    # one entry per crystal and reflection, in crystal order: its rows' mean I
    n_unique = max(len(unique), 1)
    crystal = cols["crystal_id"][rows].astype(np.int64)
    pairs, entry_of_row = np.unique(crystal * n_unique + reflection_of_raw[raw_of_row], return_inverse=True)
    n_entries = len(pairs)
    sums = np.bincount(entry_of_row, weights=cols["I"][rows].astype(np.float64), minlength=n_entries)
    values = np.asarray(sums / np.maximum(np.bincount(entry_of_row, minlength=n_entries), 1),
                        dtype=np.float64)
    counts = np.bincount(pairs // n_unique, minlength=stream.n_crystals)
    offsets = np.zeros(stream.n_crystals + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    ids = np.ascontiguousarray(dense[:, pairs % n_unique], dtype=np.int32)
    return offsets, ids, values


def resolve_ambiguity(stream: Stream, symmetry: object, *, operator: str | None = None,
                      apparent: object = None, d_min: float | None = None,
                      d_max: float | None = None, n_corr: int = 1000, min_common: int = 4,
                      iterations: int = 6, seed: int = 0, start: npt.ArrayLike | None = None,
                      n_threads: int | None = None) -> Ambiguity:
    """Resolve the indexing ambiguity of the crystals of ``stream`` in the space group
    ``symmetry``: find each crystal's setting by correlating it with the others (see the
    module's description). Needs ``brindle[mtz]`` (gemmi).

    Parameters
    ----------
    stream
        The crystals, each indexed in any of the settings.
    symmetry
        The crystal's space group (name, number or ``gemmi.SpaceGroup``) as ``merge`` takes it.
    operator, apparent
        The ambiguity's operator ("k,h,-l"), or the apparent group; by default the holohedry of
        the lattice (see ``ambiguity_settings``).
    d_min, d_max
        Resolution limits (Å) of the rows taken, d from each crystal's own basis.
    n_corr
        The most partners each crystal is correlated with, drawn at random (all others when at
        least N - 1).
    min_common
        The fewest common reflections for a correlation to count (at least 2).
    iterations
        Sweeps over the crystals.
    seed
        Seeds the draw of partners; the result does not depend on ``n_threads``.
    start
        The setting each crystal starts in (one per crystal); by default 0.
    n_threads
        Threads of the correlations; by default the cores this process may use.

    Returns
    -------
    Ambiguity
        ``assignments`` for each crystal; ``apply`` reindexes a Stream, ``merge(...,
        ambiguity=)`` merges it reindexed.

    Raises
    ------
    TypeError, ValueError
        An argument of the wrong type or out of range (named in the message), and what
        ``ambiguity_settings`` refuses.

    Examples
    --------
    >>> stream = brindle.read_stream("run0085.stream")       # doctest: +SKIP
    >>> result = stream.resolve_ambiguity("P 63", d_min=3.0)  # doctest: +SKIP
    >>> merged = stream.merge("P 63", ambiguity=result)       # doctest: +SKIP

    Crystals without a reflection to correlate keep their start, with no f or g:

    >>> import numpy as np, brindle
    >>> from brindle.merging.ambiguity import resolve_ambiguity
    >>> empty = {"hkl": np.zeros((0, 3), np.int16), "I": np.zeros(0, np.float32),
    ...          "crystal_id": np.zeros(0, np.int32), "n_refl": np.zeros(2, np.int32)}
    >>> for name in ("astar", "bstar", "cstar"):
    ...     empty[name] = np.zeros((2, 3), np.float32)
    >>> result = resolve_ambiguity(brindle.Stream(empty, [], []), "P 4", iterations=2, start=[0, 1])
    >>> result.operator, result.assignments.tolist(), result.f.tolist()
    ('k,h,-l', [0, 1], [[nan, nan], [nan, nan]])
    """
    require("gemmi", "mtz", "resolve_ambiguity")
    d_low = _limit("d_min", d_min)
    d_high = _limit("d_max", d_max)
    if d_low is not None and d_high is not None and d_low > d_high:
        raise ValueError(f"d_min ({d_min}) is larger than d_max ({d_max})")
    n_corr = _whole("n_corr", n_corr, 1, 2**64 - 1)
    min_common = _whole("min_common", min_common, 2, 2**64 - 1)
    iterations = _whole("iterations", iterations, 1, MAX_ITERATIONS)
    seed = _whole("seed", seed, 0, 2**64 - 1)
    if n_threads is not None:
        n_threads = _whole("n_threads", n_threads, 1, 4096)
    settings = ambiguity_settings(symmetry, operator=operator, apparent=apparent)
    first = _start(start, stream.n_crystals, len(settings.matrices))
    offsets, ids, values = crystal_lists(stream, settings, d_low, d_high)
    found = bn.resolve_settings(offsets, ids, values, np.ascontiguousarray(settings.product),
                                n_corr=n_corr, min_common=min_common, iterations=iterations,
                                seed=seed, start=first, n_threads=n_threads)
    return Ambiguity(settings.symmetry, settings.apparent, settings.operators, settings.matrices,
                     settings.product, _frozen(found["assignments"], np.int32),
                     _frozen(np.diff(offsets), np.int64), _frozen(found["kept"], np.int32),
                     _frozen(found["f"], np.float64), _frozen(found["g"], np.float64),
                     _frozen(found["changed"], np.int64))
