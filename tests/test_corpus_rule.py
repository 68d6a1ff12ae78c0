"""The real-file tests skip where the corpus folder is absent, but fail under CI."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CORPUS_COUNTS

PROBE = '''
import pytest
from conftest import corpus_params

@pytest.mark.parametrize("path", corpus_params())
def test_probe(path):
    assert path.parent.is_dir()
'''


@pytest.mark.parametrize("ci, corpus_present, outcome", [
    (None, False, "skipped"),
    ("", False, "skipped"),
    ("false", False, "skipped"),
    ("true", False, "errors"),
    ("1", False, "errors"),
    ("TRUE", False, "errors"),
    (None, True, "passed"),
    ("true", True, "passed"),
])
def test_missing_corpus_skips_outside_ci_and_fails_under_ci(tmp_path, ci, corpus_present, outcome):
    # A copy of the conftest at tmp/repo/tests looks for its corpus in tmp/shared/corpus.
    tests = tmp_path / "repo" / "tests"
    tests.mkdir(parents=True)
    (tests / "conftest.py").write_text(Path(__file__).with_name("conftest.py").read_text())
    (tests / "test_probe.py").write_text(PROBE)
    (tests / "pytest.ini").write_text("[pytest]\n")
    if corpus_present:
        (tmp_path / "shared" / "corpus").mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "PYTEST_ADDOPTS")}
    if ci is not None:
        env["CI"] = ci
    env["PYTEST_DISABLE_PLUGIN_AUTOLOAD"] = "1"
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider",
                          "-c", str(tests / "pytest.ini"), "--rootdir", str(tests), str(tests)],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    summary = run.stdout.strip().splitlines()[-1]
    assert re.fullmatch(rf"{len(CORPUS_COUNTS)} {outcome} in [0-9.]+s", summary), run.stdout + run.stderr
    assert run.returncode == (1 if outcome == "errors" else 0), run.stdout + run.stderr
    if outcome != "passed":
        missing = f"corpus folder not present: {tmp_path / 'shared' / 'corpus'}"
        assert missing in run.stdout
        assert (f"required when CI={ci}" in run.stdout) == (outcome == "errors")
