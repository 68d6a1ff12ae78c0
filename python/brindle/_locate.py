"""Where a parsed reflection came from: its chunk row and the byte offset of its line.

``parse_chunks`` returns columns without line offsets. When a reflection has to be located (the
first one on an unknown panel, or the reflections whose panel names are to be learnt), the chunk
row holding its image is found with a few more ``parse_chunks`` calls, and that one chunk is read
again here, line by line, by the same rules the native parser follows for deciding which
reflection lines it keeps. The result is checked against ``parse_chunks`` on the same rows, so a
disagreement raises instead of pointing at the wrong line.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

import brindle_native as bn
import numpy as np
import numpy.typing as npt

Rows = npt.NDArray[np.int64]

BEGIN_CHUNK = b"----- Begin chunk -----"
END_CHUNK = b"----- End chunk -----"
IMAGE_FILENAME = b"Image filename:"
PEAKS = b"Peaks from peak search"
END_PEAKS = b"End of peak list"
BEGIN_CRYSTAL = b"--- Begin crystal"
END_CRYSTAL = b"--- End crystal"
REFLECTIONS = b"Reflections measured after indexing"
END_REFLECTIONS = b"End of reflections"

INT16_MIN, INT16_MAX = -32768, 32767


@dataclass(frozen=True)
class Reflection:
    """A reflection line that the parser keeps: its offset, indices and panel name."""

    offset: int
    hkl: tuple[int, int, int]
    panel: str


class LocateError(RuntimeError):
    """Reading a chunk again did not give what parse_chunks gave for it."""


def _is_float(token: str) -> bool:
    if not token.isascii():
        return False  # only ASCII digits are numbers in a stream
    try:
        float(token)
    except ValueError:
        return False
    return True


def _int16(token: str) -> int | None:
    if not token.isascii():
        return None
    try:
        value = int(token)
    except ValueError:
        return None
    return value if INT16_MIN <= value <= INT16_MAX else None


def _reflection(line: str, offset: int) -> Reflection | None:
    """The reflection of a line in a reflection list, or None when the parser leaves it out."""
    tokens = line.split(maxsplit=10)[:10]
    if len(tokens) < 10:
        return None
    hkl = [_int16(t) for t in tokens[:3]]
    if any(v is None for v in hkl) or not all(_is_float(t) for t in tokens[3:9]):
        return None
    h, k, l = (int(v) for v in hkl if v is not None)
    return Reflection(offset, (h, k, l), tokens[9])


def _numbers(text: str) -> int:
    return sum(1 for token in text.split() if _is_float(token))


def kept_reflections(data: bytes, base: int) -> list[Reflection]:
    """The reflections that the parser keeps from the text of one chunk row, in file order.

    ``data`` is the row's bytes and ``base`` its file offset. Lines end at a line feed, trailing
    carriage returns removed; markers are byte prefixes, as the native parser tests them.
    """
    kept: list[Reflection] = []
    pending: list[Reflection] = []
    state = "seek"
    skipped_list = "outside"  # where skip stands relative to a rejected crystal's reflection list
    vectors = 0
    offset = base
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for raw in lines:
        line_offset = offset
        offset += len(raw) + 1
        line = raw.rstrip(b"\r")
        boundary = line.startswith(BEGIN_CHUNK) or line.startswith(END_CHUNK)
        while True:  # a handler may hand the line on to the state it moves to
            redispatch = False
            if state == "seek":
                if line.startswith(IMAGE_FILENAME):
                    state = "event"
            elif state == "event":
                if boundary:
                    state, redispatch = "seek", True
                else:
                    state = "image"
            elif state == "image":
                if line.startswith(PEAKS):
                    state = "peaks"
                elif boundary:
                    state, redispatch = "seek", True
                elif line.startswith(BEGIN_CRYSTAL):
                    state, redispatch = "between", True
            elif state == "peaks":
                if boundary:
                    state, redispatch = "seek", True
                elif line.startswith(END_PEAKS):
                    state = "between"
                elif line.startswith(BEGIN_CRYSTAL):
                    state, redispatch = "between", True
            elif state == "between":
                if boundary:
                    state, redispatch = "seek", True
                elif line.startswith(BEGIN_CRYSTAL):
                    state, skipped_list = "cell", "outside"
            elif state in ("after", "skip"):
                if boundary:
                    state, redispatch = "seek", True
                elif state == "skip" and skipped_list != "outside":
                    # inside a rejected crystal's reflection list only "--- End crystal" counts
                    if skipped_list == "heading":
                        skipped_list = "inside"
                    elif line.startswith(END_REFLECTIONS):
                        skipped_list = "outside"
                    if line.startswith(END_CRYSTAL):
                        state = "between"
                elif state == "skip" and line.startswith(REFLECTIONS):
                    skipped_list = "heading"
                elif line.startswith(END_CRYSTAL):
                    state = "between"
                elif line.startswith(BEGIN_CRYSTAL):  # the previous crystal lacked its end line
                    state, redispatch = "between", True
            elif state == "keys" and line.startswith(REFLECTIONS):
                state = "heading"
            elif state == "reflections" and line.startswith(END_REFLECTIONS):
                kept += pending
                state = "after"
            elif boundary:  # inside a crystal: the crystal is cut short and left out
                pending = []
                state, redispatch = "seek", True
            elif state in ("cell", "vectors", "keys") and line.startswith(BEGIN_CRYSTAL):
                state, redispatch = "between", True  # cut short before its list: left out
            elif state == "cell":
                state = "vectors" if _numbers(line.decode("utf-8", "replace")) >= 6 else "skip"
                vectors = 0
            elif state == "vectors":
                text = line.decode("utf-8", "replace")
                if "=" not in text or _numbers(text.split("=", 1)[1]) < 3:
                    state = "skip"
                else:
                    vectors += 1
                    if vectors == 3:
                        state = "keys"
            elif state == "heading":
                pending = []
                state = "reflections"
            elif state == "reflections":
                found = _reflection(line.decode("utf-8", "replace"), line_offset)
                if found is not None:
                    pending.append(found)
            if not redispatch:
                break
    return kept


def read_bytes(path: str | os.PathLike[str], start: int, end: int) -> bytes:
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(end - start)


def _n_images(path: str | os.PathLike[str], rows: Rows, n_threads: int) -> int:
    columns, _, _, _ = bn.parse_chunks(path, rows, [], n_threads=n_threads)
    return int(columns["beam_energy"].shape[0])


def row_of_image(path: str | os.PathLike[str], rows: Rows, image: int, n_images: int,
                 report: dict[str, tuple[int, int]], n_threads: int) -> tuple[int, int]:
    """The chunk row (an index into ``rows``) that holds image row ``image`` of their parse, and
    the number of images that the rows before it give.

    A row gives no image when its chunk has no file name or is cut short after it (both counted in
    the report), and may in odd files give more than one; only when neither happened can rows and
    images be matched one to one. Otherwise the row is found by halving, parsing only the first
    half of each range, so the cost stays below one more parse of the rows.
    """
    if n_images == len(rows) and "chunk_no_image" not in report and "image_truncated" not in report:
        return image, image
    lo, hi, before = 0, len(rows), 0  # images in rows[:lo] = before <= image < images in rows[:hi]
    while hi - lo > 1:
        mid = (lo + hi) // 2
        count = before + _n_images(path, rows[lo:mid], n_threads)
        if count <= image:
            lo, before = mid, count
        else:
            hi = mid
    return lo, before


def first_reflection(path: str | os.PathLike[str], rows: Rows, columns: dict[str, Any],
                     report: dict[str, tuple[int, int]], obs: int,
                     n_threads: int) -> tuple[Reflection | None, int]:
    """The line of reflection row ``obs`` of the parse of ``rows``, and the start of its chunk row.

    The line is None when reading the chunk again does not agree with the parse.
    """
    crystal_id = columns["crystal_id"]
    image_id = columns["image_id"]
    image = int(image_id[crystal_id[obs]])
    n_images = int(columns["beam_energy"].shape[0])
    row, images_before = row_of_image(path, rows, image, n_images, report, n_threads)
    # Reflections of the rows before `row`: those of the crystals of earlier images.
    first_crystal = int(np.searchsorted(image_id, images_before, side="left"))
    first_obs = int(np.searchsorted(crystal_id, first_crystal, side="left"))
    start, end = int(rows[row, 0]), int(rows[row, 1])
    found = kept_reflections(read_bytes(path, start, end), start)
    index = obs - first_obs
    parsed = columns["hkl"][first_obs:first_obs + len(found)]
    if (not 0 <= index < len(found)
            or not np.array_equal(parsed, np.array([r.hkl for r in found], dtype=np.int16).reshape(-1, 3))):
        return None, start
    return found[index], start


def learn_panels(path: str | os.PathLike[str], rows: Rows, known: list[str], window_bytes: int,
                 n_threads: int) -> list[str]:
    """The panel names that the kept reflections of ``rows`` name first, beyond ``known``.

    Reads whole chunk rows from the first until at least ``window_bytes`` are read (the whole of
    ``rows`` at most), and checks the result against ``parse_chunks`` on the same rows.
    """
    ends = rows[:, 1] - rows[0, 0]
    n_rows = min(int(np.searchsorted(ends, window_bytes, side="left")) + 1, len(rows))
    window = rows[:n_rows]
    data = read_bytes(path, int(window[0, 0]), int(window[-1, 1]))
    names = dict.fromkeys(known)
    order: list[str] = []
    hkl: list[tuple[int, int, int]] = []
    for start, end in window[:, :2].tolist():
        for found in kept_reflections(data[start - int(window[0, 0]):end - int(window[0, 0])], start):
            if found.panel not in names:
                names[found.panel] = None
            order.append(found.panel)
            hkl.append(found.hkl)
    learnt = list(names)[len(known):]
    # parse_chunks on the same rows must give the same reflections on the same panels.
    all_names = known + learnt
    columns, _, _, _ = bn.parse_chunks(path, window, all_names, n_threads=n_threads)
    position = {name: i for i, name in enumerate(all_names)}
    expected = np.array([position[name] for name in order], dtype=np.int16)
    if (columns["panel_id"].shape != expected.shape or not np.array_equal(columns["panel_id"], expected)
            or not np.array_equal(columns["hkl"], np.array(hkl, dtype=np.int16).reshape(-1, 3))):
        raise LocateError(f"could not learn the panel names from the reflections in bytes "
                          f"{int(window[0, 0])} to {int(window[-1, 1])}; pass panels=")
    return learnt
