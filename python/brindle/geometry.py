"""Detector panel names from geometry text, or from the geometry embedded in a stream header."""

from __future__ import annotations

BEGIN_GEOMETRY = "----- Begin geometry file -----"
END_GEOMETRY = "----- End geometry file -----"


def _lines(text: str) -> list[str]:
    # A carriage return ends a line as a line feed does.
    return text.replace("\r\n", "\n").replace("\r", "\n").split("\n")


def _geometry_blocks(text: str) -> list[list[str]] | None:
    """The lines of each embedded geometry block, or None when the text holds no block marker.

    A block without its end marker runs to the end of the text.
    """
    lines = _lines(text)
    blocks: list[list[str]] = []
    current: list[str] | None = None
    for line in lines:
        marker = line.strip()
        if current is None:
            if marker.startswith(BEGIN_GEOMETRY):
                current = []
        elif marker.startswith(END_GEOMETRY):
            blocks.append(current)
            current = None
        else:
            current.append(line)
    if current is not None:
        blocks.append(current)
    found_marker = any(line.strip().startswith((BEGIN_GEOMETRY, END_GEOMETRY)) for line in lines)
    return blocks if found_marker else None


def _panels_of_lines(lines: list[str], names: dict[str, None]) -> None:
    for line in lines:
        line = line.split(";", 1)[0].lstrip()
        if "=" not in line:
            continue  # blank lines and lines without a setting
        key = line.split("=", 1)[0].strip()
        if "/" not in key:
            continue  # a global setting: defaults, rigid_group..., group_...
        panel = key.split("/", 1)[0].strip()
        if panel and not panel.startswith("bad"):
            names.setdefault(panel, None)


def panel_names(text: str) -> list[str]:
    """The detector panels named by geometry text, in order of first mention.

    ``text`` is a geometry file's content or a stream header; a header's geometry is read from
    between "----- Begin geometry file -----" and "----- End geometry file -----", and several such
    blocks (streams joined end to end) give the union of their panels. Text that is a stream header
    without any geometry block gives an empty list.

    Rules of the format: a carriage return ends a line; ``;`` starts a comment anywhere on a line;
    leading blanks are trimmed; lines without ``=`` are skipped; the key is the trimmed text before
    the first ``=``; a key without ``/`` is a global setting; otherwise the panel is the text before
    the key's first ``/``, and names beginning with ``bad`` are bad regions, not panels.
    """
    names: dict[str, None] = {}
    blocks = _geometry_blocks(text)
    if blocks is None:
        if _looks_like_stream(text):
            return []
        _panels_of_lines(_lines(text), names)
    else:
        for block in blocks:
            _panels_of_lines(block, names)
    return list(names)


def header_panel_names(header: str) -> list[str]:
    """The panels of the geometry blocks embedded in a stream header; [] when it has none."""
    names: dict[str, None] = {}
    for block in _geometry_blocks(text=header) or []:
        _panels_of_lines(block, names)
    return list(names)


_STREAM_MARKERS = ("CrystFEL stream format", "----- Begin chunk -----", "----- Begin unit cell -----")


def _looks_like_stream(text: str) -> bool:
    """True for a stream header or stream text, whose key lines are not geometry."""
    return any(marker in text for marker in _STREAM_MARKERS)
