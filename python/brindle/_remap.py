"""Miller indices and reciprocal bases mapped by an integer operator, in numbers and in the text of
a crystal block: the one arithmetic that both a reindexed Stream's columns and its written file
come from, so that the file reads back as the columns."""

from __future__ import annotations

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
    """A*' = M^-T A* for bases (n, 3, 3) whose rows are a*, b*, c*."""
    with np.errstate(invalid="ignore", over="ignore"):
        out: F64 = np.einsum("ij,njk->nik", inverse_t.astype(np.float64), basis)
    return out


def real_cell(basis: F64) -> F64:
    """a, b, c (in the inverse unit of the basis) and alpha, beta, gamma (degrees) of the real
    lattice of each reciprocal basis (n, 3, 3), rows a*, b*, c*; NaN for a flat basis."""
    a_s, b_s, c_s = basis[:, 0], basis[:, 1], basis[:, 2]
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        volume = np.einsum("ij,ij->i", a_s, np.cross(b_s, c_s))
        volume = np.where(volume == 0, np.nan, volume)[:, None]
        a, b, c = np.cross(b_s, c_s) / volume, np.cross(c_s, a_s) / volume, np.cross(a_s, b_s) / volume
        lengths = [np.sqrt(np.einsum("ij,ij->i", v, v)) for v in (a, b, c)]

        def angle(u: F64, v: F64, nu: F64, nv: F64) -> F64:
            cosine = np.clip(np.einsum("ij,ij->i", u, v) / (nu * nv), -1.0, 1.0)
            out: F64 = np.degrees(np.arccos(cosine))
            return out

        angles = [angle(b, c, lengths[1], lengths[2]), angle(c, a, lengths[2], lengths[0]),
                  angle(a, b, lengths[0], lengths[1])]
    return np.column_stack(lengths + angles)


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
    old = np.empty((1, 3, 3))
    for i in range(3):
        line = lines[2 + i]
        eq = line.find(b"=")
        tokens = _float_tokens(line[:_line_end(line)], eq + 1, 3) if eq >= 0 else None
        if tokens is None:
            raise ValueError(f"{where}: cannot read the basis line {line!r}")
        vectors.append(tokens)
        old[0, i] = [value for _, _, value in tokens]
    new = rounded(mapped_basis(inverse_t, old), BASIS_DECIMALS)
    out = list(lines)
    for i, tokens in enumerate(vectors):
        line = lines[2 + i]
        signed = any(line[start:start + 1] == b"+" for start, _, _ in tokens)
        out[2 + i] = _replaced(line, tokens, new[0, i].tolist(), signed, BASIS_DECIMALS)
    cell_line = lines[1]
    cell_tokens = _float_tokens(cell_line[:_line_end(cell_line)], 0, 6)
    if cell_tokens is None:
        raise ValueError(f"{where}: cannot read the cell line {cell_line!r}")
    decimals = [_decimals(cell_line[start:end], CELL_DECIMALS) for start, end, _ in cell_tokens]
    old_cell, new_cell = real_cell(rounded(old, BASIS_DECIMALS))[0], real_cell(new)[0]
    if [f"{v:.{d}f}" for v, d in zip(old_cell.tolist(), decimals)] != \
            [f"{v:.{d}f}" for v, d in zip(new_cell.tolist(), decimals)]:
        out[1] = _replaced(cell_line, cell_tokens, new_cell.tolist(), False, CELL_DECIMALS)
    return out


def _digits(fields: npt.NDArray[np.uint8]) -> tuple[npt.NDArray[np.bool_], I64]:
    """Which four-character fields (n, 4) are plain "%4d" integers, and their values."""
    space, minus = fields == ord(" "), fields == ord("-")
    digit = (fields >= ord("0")) & (fields <= ord("9"))
    ok = digit[:, 3] & (space | minus | digit).all(axis=1)
    # after a digit or a minus only digits; a minus only after spaces
    ok &= ~((digit[:, :3] | minus[:, :3]) & ~digit[:, 1:]).any(axis=1)
    value = np.zeros(len(fields), dtype=np.int64)
    for i in range(4):
        value = np.where(digit[:, i], value * 10 + (fields[:, i].astype(np.int64) - ord("0")), value)
    return ok, np.where(minus.any(axis=1), -value, value)


def _fields(values: I64) -> npt.NDArray[np.uint8]:
    """Each value (-999 to 9999) as its "%4d" characters, (n, 4)."""
    magnitude = np.abs(values)
    out = np.full((len(values), 4), ord(" "), dtype=np.uint8)
    n_digits = 1 + (magnitude >= 10) + (magnitude >= 100) + (magnitude >= 1000)
    rest = magnitude.copy()
    for i in range(3, -1, -1):
        present = (3 - i) < n_digits
        out[:, i] = np.where(present, ord("0") + rest % 10, out[:, i])
        rest //= 10
    rows = np.flatnonzero(values < 0)
    out[rows, 3 - n_digits[rows]] = ord("-")
    return out


def remap_rows(rows: bytes, matrix: I64, where: str) -> bytes:
    """Reflection rows with their first three fields mapped by ``matrix``: rows in the files'
    layout (three "%4d" fields, a space after each) in one go, any other row (wider indices,
    other spacing) by its first three tokens; a row without three integers first stays as it
    was (the reader passes it over)."""
    if not rows:
        return rows
    data = np.frombuffer(rows, dtype=np.uint8)
    ends = np.flatnonzero(data == ord("\n"))
    if not len(ends) or ends[-1] != len(data) - 1:
        ends = np.append(ends, len(data))
    starts = np.concatenate(([0], ends[:-1] + 1))
    # The first 15 bytes of each row, a line feed past its end.
    at = starts[:, None] + np.arange(15)
    padded = np.append(data, np.uint8(ord("\n")))
    head = np.where(at < ends[:, None], padded[np.minimum(at, len(data))], ord("\n")).astype(np.uint8)
    ok = (head[:, 4] == ord(" ")) & (head[:, 9] == ord(" ")) & np.isin(head[:, 14], (ord(" "), ord("\r"), ord("\n")))
    values = np.empty((len(starts), 3), dtype=np.int64)
    for i in range(3):
        fine, values[:, i] = _digits(head[:, 5 * i:5 * i + 4])
        ok &= fine
    out = data.copy()
    plain = np.flatnonzero(ok)
    if len(plain):
        new = mapped_indices(values[plain], matrix)
        check_fits(new, where)
        text = np.full((len(plain), 14), ord(" "), dtype=np.uint8)
        for i in range(3):
            text[:, 5 * i:5 * i + 4] = _fields(new[:, i])
        out[starts[plain, None] + np.arange(14)] = text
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
    tokens = list(_TOKEN.finditer(row))[:3]
    try:
        hkl = [int(t.group()) for t in tokens]
    except ValueError:
        return row
    if len(hkl) < 3:
        return row
    new = mapped_indices(np.array([hkl]), matrix)
    check_fits(new, where)
    return b"%4d %4d %4d" % tuple(new[0].tolist()) + row[tokens[2].end():]
