"""Deterministic synthetic stream file for benchmarks (64-panel CSPAD-like detector).

Library use: ``generate(path, target_bytes, seed=...)``.
Command line: ``python bench/make_stream.py OUT [--mb N] [--seed S]``.

The generator itself is ``python/brindle/_sample.py`` (shipped in the package for
``brindle sample``); it is loaded here from the source tree by path, so the benchmark
files are those of this checkout whatever ``brindle`` is installed, and NumPy is the
only requirement. See that module for the layout of the file.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
from pathlib import Path


def _load_sample():
    path = Path(__file__).resolve().parents[1] / "python" / "brindle" / "_sample.py"
    spec = importlib.util.spec_from_file_location("_brindle_sample", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_sample = _load_sample()

# Bump GENERATOR_VERSION (in _sample.py) when the output bytes change, so cached files are
# regenerated.
GENERATOR_VERSION = _sample.GENERATOR_VERSION
DEFAULT_SEED = _sample.DEFAULT_SEED
PANEL_NAMES = _sample.PANEL_NAMES
header_text = _sample.header_text
generate = _sample.generate


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="stream file to write")
    parser.add_argument("--mb", type=float, default=256.0,
                        help="target size in MB (10**6 bytes), default 256")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = parser.parse_args(argv)
    size = generate(args.out, int(args.mb * 1e6), seed=args.seed)
    print(f"{args.out}: {size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
