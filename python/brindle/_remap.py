"""Miller indices and reciprocal bases mapped by an integer operator, in numbers and in the text of
a crystal block: the one arithmetic that both a reindexed Stream's columns and its written file
come from, so that the file reads back as the columns."""

from __future__ import annotations

import functools
import math
import re
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

I64 = npt.NDArray[np.int64]
F64 = npt.NDArray[np.float64]

#: Decimals of the basis lines ("astar = %+10.7f %+10.7f %+10.7f nm^-1") and of the cell line
#: ("Cell parameters %.5f %.5f %.5f nm, %.5f %.5f %.5f deg") as the files print them.
BASIS_DECIMALS = 7
CELL_DECIMALS = 5
#: What the four characters of an index field ("%4d") hold.
INDEX_MIN, INDEX_MAX = -999, 9999

REFLECTIONS_START = b"Reflections measured after indexing"
REFLECTIONS_END = b"End of reflections"
_TOKEN = re.compile(rb"\S+")
_AXES = "hkl"


def operator_matrix(operator: object) -> I64:
    """The 3x3 integer matrix of an operator: a matrix (row i gives the i-th new index) or a text
    such as "k,h,-l" or "-h-k,k,-l"; ValueError unless it is integer with determinant +1 or -1."""
    if isinstance(operator, str):
        matrix = _parsed(operator)
    else:
        given = np.asarray(operator)
        if given.shape != (3, 3) or given.dtype.kind not in "iuf":
            raise ValueError(f"an operator must be a 3x3 integer matrix, got {given.dtype} {given.shape}")
        if given.dtype.kind == "f" and not (np.isfinite(given).all() and (given == np.round(given)).all()):
            raise ValueError(f"an operator must have integer entries, got {given.tolist()}")
        if np.abs(given).max() > 1000:
            raise ValueError(f"an operator's entries are out of range: {given.tolist()}")
        matrix = given.astype(np.int64)
    det = determinant(matrix)
    if det not in (1, -1):
        raise ValueError(f"an operator must have determinant +1 or -1 (it maps the lattice onto itself), "
                         f"{format_operator(matrix)} has {det}")
    return matrix


def _parsed(text: str) -> I64:
    parts = text.replace(" ", "").split(",")
    if len(parts) != 3 or not all(parts):
        raise ValueError(f"an operator is three comma-separated expressions in h, k and l, got {text!r}")
    matrix = np.zeros((3, 3), dtype=np.int64)
    for row, part in enumerate(parts):
        terms = re.fullmatch(r"([+-]?\d*[hkl])+", part)
        if terms is None:
            raise ValueError(f"cannot read the operator {text!r}: {part!r} is not a sum of h, k and l")
        for sign, count, axis in re.findall(r"([+-]?)(\d*)([hkl])", part):
            matrix[row, _AXES.index(axis)] += (-1 if sign == "-" else 1) * (int(count) if count else 1)
    return matrix


def format_operator(matrix: I64) -> str:
    """The text of an operator, as "k,h,-l"."""
    out = []
    for row in np.asarray(matrix).tolist():
        text = ""
        for coefficient, axis in zip(row, _AXES):
            if coefficient:
                sign = "-" if coefficient < 0 else ("+" if text else "")
                text += sign + ("" if abs(coefficient) == 1 else str(abs(coefficient))) + axis
        out.append(text or "0")
    return ",".join(out)


def determinant(matrix: I64) -> int:
    m = np.asarray(matrix).tolist()
    return int(m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
               + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))


def inverse_transpose(matrix: I64) -> I64:
    """M^-T of an integer matrix with determinant +1 or -1 (itself integer): the map of the rows
    a*, b*, c* that keeps h·a* + k·b* + l·c* when the indices are mapped by M."""
    m = np.asarray(matrix, dtype=np.int64)
    cofactors = np.empty((3, 3), dtype=np.int64)
    for i in range(3):
        for j in range(3):
            minor = np.delete(np.delete(m, i, axis=0), j, axis=1)
            cofactors[i, j] = (-1) ** (i + j) * (minor[0, 0] * minor[1, 1] - minor[0, 1] * minor[1, 0])
    # M^-1 = adj(M) / det = cofactors^T / det, so M^-T = cofactors / det.
    return cofactors * determinant(m)  # det is +1 or -1, its own inverse


def mapped_indices(hkl: npt.NDArray[np.integer], matrix: I64) -> I64:
    """h' = M h of each row of ``hkl`` (n, 3)."""
    return np.asarray(hkl, dtype=np.int64) @ np.asarray(matrix, dtype=np.int64).T


def check_fits(hkl: I64, where: str) -> None:
    """ValueError when an index does not fit the four characters of its field."""
    bad = (hkl < INDEX_MIN) | (hkl > INDEX_MAX)
    if bad.any():
        row = int(np.flatnonzero(bad.any(axis=1))[0])
        raise ValueError(f"{where}: the mapped indices {' '.join(map(str, hkl[row].tolist()))} do not fit the "
                         f"four-character index fields ({INDEX_MIN} to {INDEX_MAX})")


def rounded(values: F64, decimals: int) -> F64:
    """The values as they read back from their text with ``decimals`` decimals."""
    scale = 10.0 ** decimals
    with np.errstate(invalid="ignore", over="ignore"):
        out: F64 = np.rint(values * scale) / scale
    return out


def mapped_basis(inverse_t: I64, basis: F64) -> F64:
    """A*' = M^-T A* for bases (n, 3, 3) whose rows are a*, b*, c*; each entry summed in the
    order of ``mapped_one``."""
    m = inverse_t.astype(np.float64)
    out = np.empty_like(basis)
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(3):
            out[:, i] = m[i, 0] * basis[:, 0] + m[i, 1] * basis[:, 1] + m[i, 2] * basis[:, 2]
    return out


def mapped_one(inverse_t: Sequence[Sequence[int]], basis: Sequence[Sequence[float]], decimals: int) -> list[list[float]]:
    """``rounded(mapped_basis(...))`` of one basis in plain floats, the same operations in the
    same order (a block's basis without the cost of array calls)."""
    scale = 10.0 ** decimals
    out = []
    for m in inverse_t:
        row = []
        for k in range(3):
            value = float(m[0]) * basis[0][k] + float(m[1]) * basis[1][k] + float(m[2]) * basis[2][k]
            row.append(round(value * scale) / scale if math.isfinite(value * scale) else value)
        out.append(row)
    return out


def real_cell(basis: F64) -> F64:
    """a, b, c (in the inverse unit of the basis) and alpha, beta, gamma (degrees) of the real
    lattice of each reciprocal basis (n, 3, 3), rows a*, b*, c*; NaN for a flat basis. Written
    out by components: a block's one crystal costs a few microseconds, not a call of np.cross."""
    (a0, a1, a2), (b0, b1, b2), (c0, c1, c2) = (tuple(basis[:, i, j] for j in range(3)) for i in range(3))
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        # real vectors are the cross products of the other two reciprocal ones over the volume
        bc = (b1 * c2 - b2 * c1, b2 * c0 - b0 * c2, b0 * c1 - b1 * c0)
        ca = (c1 * a2 - c2 * a1, c2 * a0 - c0 * a2, c0 * a1 - c1 * a0)
        ab = (a1 * b2 - a2 * b1, a2 * b0 - a0 * b2, a0 * b1 - a1 * b0)
        volume = a0 * bc[0] + a1 * bc[1] + a2 * bc[2]
        volume = np.where(volume == 0, np.nan, volume)
        a, b, c = ([x / volume for x in v] for v in (bc, ca, ab))

        def dot(u: list[F64], v: list[F64]) -> F64:
            out: F64 = u[0] * v[0] + u[1] * v[1] + u[2] * v[2]
            return out

        lengths = [np.sqrt(dot(v, v)) for v in (a, b, c)]

        def angle(u: list[F64], v: list[F64], nu: F64, nv: F64) -> F64:
            out: F64 = np.arccos(np.clip(dot(u, v) / (nu * nv), -1.0, 1.0)) * (180.0 / math.pi)
            return out

        angles = [angle(b, c, lengths[1], lengths[2]), angle(c, a, lengths[2], lengths[0]),
                  angle(a, b, lengths[0], lengths[1])]
    return np.column_stack(lengths + angles)


def cell_of(basis: Sequence[Sequence[float]]) -> list[float]:
    """``real_cell`` of one basis in plain floats, the same operations in the same order (a
    block's cell without the cost of array calls)."""
    (a0, a1, a2), (b0, b1, b2), (c0, c1, c2) = basis
    bc = (b1 * c2 - b2 * c1, b2 * c0 - b0 * c2, b0 * c1 - b1 * c0)
    ca = (c1 * a2 - c2 * a1, c2 * a0 - c0 * a2, c0 * a1 - c1 * a0)
    ab = (a1 * b2 - a2 * b1, a2 * b0 - a0 * b2, a0 * b1 - a1 * b0)
    volume = a0 * bc[0] + a1 * bc[1] + a2 * bc[2]
    if volume == 0 or not math.isfinite(volume):
        return [math.nan] * 6
    a, b, c = ([x / volume for x in v] for v in (bc, ca, ab))

    def dot(u: list[float], v: list[float]) -> float:
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]

    lengths = [math.sqrt(dot(v, v)) for v in (a, b, c)]

    def angle(u: list[float], v: list[float], nu: float, nv: float) -> float:
        return math.acos(min(1.0, max(-1.0, dot(u, v) / (nu * nv)))) * (180.0 / math.pi)

    return lengths + [angle(b, c, lengths[1], lengths[2]), angle(c, a, lengths[2], lengths[0]),
                      angle(a, b, lengths[0], lengths[1])]


def same_printed(one: F64, other: F64, decimals: int) -> npt.NDArray[np.bool_]:
    """Per row, whether two arrays of values print alike with ``decimals`` decimals (NaN as NaN)."""
    a, b = rounded(one, decimals), rounded(other, decimals)
    same: npt.NDArray[np.bool_] = ((a == b) | (np.isnan(a) & np.isnan(b))).all(axis=1)
    return same


# The text of a crystal block ----------------------------------------------------------------


def _line_end(line: bytes) -> int:
    """Where the line's text ends: before its CR LF or LF."""
    end = len(line)
    if line.endswith(b"\n"):
        end -= 1
        if line[:end].endswith(b"\r"):
            end -= 1
    return end


def _float_tokens(text: bytes, start: int, count: int) -> list[tuple[int, int, float]] | None:
    """(start, end, value) of the first ``count`` tokens of text[start:] that read as numbers
    (others are passed over, as the reader does); None when there are fewer."""
    found = []
    for match in _TOKEN.finditer(text, start):
        try:
            value = float(match.group())
        except ValueError:
            continue
        found.append((match.start(), match.end(), value))
        if len(found) == count:
            return found
    return None


def _decimals(token: bytes, default: int) -> int:
    if b"e" in token.lower() or b"." not in token:
        return default
    return len(token) - token.index(b".") - 1


def _replaced(line: bytes, tokens: list[tuple[int, int, float]], values: Sequence[float], signed: bool,
              default: int) -> bytes:
    out = []
    pos = 0
    for (start, end, _), value in zip(tokens, values):
        decimals = _decimals(line[start:end], default)
        out += [line[pos:start], (f"{value:+.{decimals}f}" if signed else f"{value:.{decimals}f}").encode()]
        pos = end
    out.append(line[pos:])
    return b"".join(out)


def _lines(data: bytes) -> list[bytes]:
    return data.splitlines(keepends=True)


def remap_block(block: bytes, matrix: I64, inverse_t: I64, where: str) -> bytes:
    """The text of a crystal block ("--- Begin crystal" through "--- End crystal") with each
    reflection row's indices mapped by ``matrix`` (written "%4d %4d %4d", the rest of the row as
    it was), its three basis lines mapped by ``inverse_t`` in their own number format, and its
    cell line recomputed from the new basis where that prints differently from the cell of the old
    one; every other byte as it was. ValueError where a mapped index does not fit its field."""
    head_end = block.find(b"\n" + REFLECTIONS_START)
    if head_end < 0:
        raise ValueError(f"{where}: a crystal block without its reflection list")
    head = _lines(block[:head_end + 1])
    table = head_end + 1
    # The list's marker line, then its column header, then the rows.
    marker_end = block.find(b"\n", table)
    header_end = block.find(b"\n", marker_end + 1) if marker_end >= 0 else -1
    rows_start = header_end + 1
    end_marker = block.find(b"\n" + REFLECTIONS_END, header_end) if header_end >= 0 else -1
    if end_marker < 0:
        raise ValueError(f"{where}: a crystal block whose reflection list does not end")
    rows_end = end_marker + 1
    head = _remapped_head(head, inverse_t, where)
    rows = remap_rows(block[rows_start:rows_end], matrix, where)
    return b"".join(head) + block[table:rows_start] + rows + block[rows_end:]


def _remapped_head(lines: list[bytes], inverse_t: I64, where: str) -> list[bytes]:
    """Lines 1 (the cell) and 2-4 (a*, b*, c*) of a block as the reader takes them."""
    if len(lines) < 5:
        raise ValueError(f"{where}: a crystal block without its cell and three basis lines")
    vectors = []
    old: list[list[float]] = []
    for i in range(3):
        line = lines[2 + i]
        eq = line.find(b"=")
        tokens = _float_tokens(line[:_line_end(line)], eq + 1, 3) if eq >= 0 else None
        if tokens is None:
            raise ValueError(f"{where}: cannot read the basis line {line!r}")
        vectors.append(tokens)
        old.append([value for _, _, value in tokens])
    new = mapped_one(inverse_t.tolist(), old, BASIS_DECIMALS)
    out = list(lines)
    for i, tokens in enumerate(vectors):
        line = lines[2 + i]
        signed = any(line[start:start + 1] == b"+" for start, _, _ in tokens)
        out[2 + i] = _replaced(line, tokens, new[i], signed, BASIS_DECIMALS)
    cell_line = lines[1]
    cell_tokens = _float_tokens(cell_line[:_line_end(cell_line)], 0, 6)
    if cell_tokens is None:
        raise ValueError(f"{where}: cannot read the cell line {cell_line!r}")
    decimals = [_decimals(cell_line[start:end], CELL_DECIMALS) for start, end, _ in cell_tokens]
    identity = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    old_cell, new_cell = cell_of(mapped_one(identity, old, BASIS_DECIMALS)), cell_of(new)
    if [f"{v:.{d}f}" for v, d in zip(old_cell, decimals)] != [f"{v:.{d}f}" for v, d in zip(new_cell, decimals)]:
        out[1] = _replaced(cell_line, cell_tokens, new_cell, False, CELL_DECIMALS)
    return out


# The twelve characters of the three index fields of a row in the files' layout ("%4d %4d %4d").
_FIELD_AT = np.array([0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13])


# Each byte's symbol in an index field: blank 0, minus 1, digits 2 to 11, a line's end 12,
# anything else 15 (no field holds a 12 or a 15).
_SYMBOL = np.full(256, 15, dtype=np.int32)
_SYMBOL[ord(" ")], _SYMBOL[ord("-")], _SYMBOL[ord("\r")], _SYMBOL[ord("\n")] = 0, 1, 12, 12
_SYMBOL[ord("0"):ord("9") + 1] = np.arange(2, 12)
_WEIGHTS = np.array([1 << 12, 1 << 8, 1 << 4, 1], dtype=np.int32)
_NOT_A_FIELD = np.iinfo(np.int32).min


@functools.cache
def _field_tables() -> tuple[npt.NDArray[np.int32], npt.NDArray[np.uint32]]:
    """The value of every four-character field as "%4d" prints it, indexed by its four symbols
    (4 bits each; _NOT_A_FIELD for any other field), and the characters of every value from
    INDEX_MIN to INDEX_MAX as one 32-bit word (indexed by value - INDEX_MIN): a block's fields
    are read and written by look-ups, a few operations for the whole block."""
    text = b"".join(b"%4d" % v for v in range(INDEX_MIN, INDEX_MAX + 1))
    chars = np.frombuffer(text, dtype=np.uint8).reshape(-1, 4)
    symbols = _SYMBOL[chars]
    codes = (symbols[:, 0] << 12) | (symbols[:, 1] << 8) | (symbols[:, 2] << 4) | symbols[:, 3]
    values = np.full(1 << 16, _NOT_A_FIELD, dtype=np.int32)
    values[codes] = np.arange(INDEX_MIN, INDEX_MAX + 1, dtype=np.int32)
    return values, np.frombuffer(text, dtype=np.uint32).copy()


def _read_fields(symbols: npt.NDArray[np.int32]) -> tuple[npt.NDArray[np.bool_], I64]:
    """Which rows of the symbols of twelve characters (n, 12) hold three "%4d" fields as the
    files print them, and their values (n, 3)."""
    values = _field_tables()[0][symbols.reshape(-1, 3, 4) @ _WEIGHTS]
    ok: npt.NDArray[np.bool_] = (values != _NOT_A_FIELD).all(axis=1)
    return ok, values.astype(np.int64)


def _written_fields(values: I64) -> npt.NDArray[np.uint8]:
    """Values from INDEX_MIN to INDEX_MAX (n, 3) as the characters of "%4d" (n, 12)."""
    words = _field_tables()[1]
    return words[values - INDEX_MIN].view(np.uint8).reshape(len(values), 12)


def remap_rows(rows: bytes, matrix: I64, where: str) -> bytes:
    """Reflection rows with their first three fields mapped by ``matrix``: rows in the files'
    layout (three "%4d" fields, a blank after each) in one go, any other row (wider indices,
    other spacing) by its first three tokens; a row without three integers first stays as it
    was (the reader passes it over)."""
    if not rows:
        return rows
    data = np.frombuffer(rows, dtype=np.uint8)
    ends = np.flatnonzero(data == ord("\n"))
    if not len(ends) or ends[-1] != len(data) - 1:
        ends = np.append(ends, len(data))
    starts = np.concatenate(([0], ends[:-1] + 1))
    # The first 15 bytes of each row (past the last row's end: line feeds).
    padded = np.concatenate((data, np.full(15, ord("\n"), dtype=np.uint8)))
    # A row shorter than its three fields has its line's end among them, which no field holds.
    head = _SYMBOL[padded[starts[:, None] + np.arange(15)]]
    ok, values = _read_fields(head[:, _FIELD_AT])
    ok &= (head[:, 4] == 0) & (head[:, 9] == 0) & ((head[:, 14] == 0) | (head[:, 14] == 12))
    out = data.copy()
    plain = np.flatnonzero(ok)
    if len(plain):
        new = mapped_indices(values[plain], matrix)
        check_fits(new, where)
        out[starts[plain, None] + _FIELD_AT] = _written_fields(new)
    others = np.flatnonzero(~ok)
    if not len(others):
        return out.tobytes()
    pieces = []
    pos = 0
    for row in others.tolist():
        start, end = int(starts[row]), int(ends[row])
        pieces += [out[pos:start].tobytes(), _remapped_row(rows[start:end], matrix, where)]
        pos = end
    pieces.append(out[pos:].tobytes())
    return b"".join(pieces)


def _remapped_row(row: bytes, matrix: I64, where: str) -> bytes:
    """One row not in the files' layout, by its first three tokens; as it was unless they are
    integers that the reader takes as indices (within int16)."""
    tokens = list(_TOKEN.finditer(row))[:3]
    try:
        hkl = [int(t.group()) for t in tokens]
    except ValueError:
        return row
    if len(hkl) < 3 or not all(-32768 <= v <= 32767 for v in hkl):
        return row
    new = mapped_indices(np.array([hkl]), matrix)
    check_fits(new, where)
    return b"%4d %4d %4d" % tuple(new[0].tolist()) + row[tokens[2].end():]
