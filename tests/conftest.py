"""Shared fixtures: the real stream files beside the repository, and small file writers."""

from pathlib import Path

import pytest

CORPUS_DIR = Path(__file__).resolve().parents[2] / "shared" / "corpus"

# chunks, crystals, reflection lines of each real file, as counted when the files were collected
CORPUS_COUNTS = {
    "cspad64_xgandalf-cell_crystfel-0.9.1.stream": (70, 32, 7966),
    "palxfel-single-panel_xgandalf_crystfel-0.9.1.stream": (251, 22, 3127),
    "cspad64_peaks-only_crystfel-0.7.0.stream": (64, 0, 0),
    "cspad64_mosflm-nocell_crystfel-0.7.0.stream": (64, 46, 37512),
    "cspad64_mosflm-partial-cell_crystfel-0.7.0.stream": (64, 14, 6088),
}


def corpus_params():
    """One pytest param per real file; skipped where the corpus folder is absent."""
    mark = pytest.mark.skipif(not CORPUS_DIR.is_dir(), reason="corpus folder not present")
    return [pytest.param(CORPUS_DIR / name, id=name.split("_")[0] + "-" + name.split("_")[1], marks=mark)
            for name in CORPUS_COUNTS]


@pytest.fixture
def write_file(tmp_path):
    """Writes bytes (or text, encoded as UTF-8) to a new file and returns its path as str."""
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = tmp_path / (name or f"f{next(counter)}.stream")
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write
