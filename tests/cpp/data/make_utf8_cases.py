"""Writes utf8_cases.txt: pseudo-random byte strings and their bytes.decode('utf-8', 'replace').

Each line is the input in hex, a tab, and the UTF-8 encoding of the decoded text in hex.
The generator is seeded, so running it again gives the same file.
"""

import random
from pathlib import Path

SEED = 0x5EED_0F8
CASES = 4000


def piece(rng: random.Random) -> bytes:
    roll = rng.random()
    if roll < 0.50:  # a lone byte, mostly from the lead and continuation range
        return bytes([rng.randint(0x80, 0xF4)])
    if roll < 0.62:  # bytes that can never appear in UTF-8, and the other lead bytes
        return bytes([rng.choice([0xC0, 0xC1, 0xF5, 0xF6, 0xF7, 0xF8, 0xFB, 0xFC, 0xFE, 0xFF])])
    if roll < 0.77:  # ASCII
        return bytes([rng.randint(0x00, 0x7F)])
    # a well-formed character, sometimes cut short, around the range edges more often
    cp = rng.choice([
        rng.randint(0x80, 0x7FF),
        rng.randint(0x800, 0xFFFF),
        rng.randint(0x10000, 0x10FFFF),
        rng.choice([0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF]),
    ])
    if 0xD800 <= cp <= 0xDFFF:
        cp = 0xFFFD
    encoded = chr(cp).encode("utf-8")
    if rng.random() < 0.35:
        encoded = encoded[: rng.randint(1, len(encoded) - 1)] if len(encoded) > 1 else encoded
    return encoded


def case(rng: random.Random) -> bytes:
    n = rng.choice([0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 8, 12, rng.randint(9, 40)])
    return b"".join(piece(rng) for _ in range(n))


def main() -> None:
    rng = random.Random(SEED)
    lines = []
    for _ in range(CASES):
        raw = case(rng)
        decoded = raw.decode("utf-8", "replace").encode("utf-8")
        lines.append(f"{raw.hex()}\t{decoded.hex()}\n")
    Path(__file__).with_name("utf8_cases.txt").write_text("".join(lines), encoding="ascii")


if __name__ == "__main__":
    main()
