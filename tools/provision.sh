#!/usr/bin/env bash
# Installs what the builds and tests need, and does nothing that is already done, so every
# script can call it first. Debian packages: the C++ compiler, GoogleTest, and clang 19 with its
# libFuzzer runtime for the fuzz targets (apt-get update runs only when one is missing; sudo only
# when not root). Python packages, read from pyproject.toml: the build requirements, CMake (at the
# version scikit-build asks for) and Ninja, the run-time requirements and the [test] extra.
# The project itself is not installed here.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ libgtest-dev clang-19 libclang-rt-19-dev)
# A Debian interpreter needs its development package to build the extension.
include_dir="$(python3 -c 'import sysconfig; print(sysconfig.get_path("include"))')"
if [ ! -f "$include_dir/Python.h" ] && [[ "$include_dir" == /usr/include/* ]]; then
  debs+=(python3-dev)
fi

missing=()
for deb in "${debs[@]}"; do
  # dpkg-query, not dpkg -s: a removed package whose configuration files remain is not installed.
  if [ "$(dpkg-query -W -f='${Status}' "$deb" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$deb")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "provision: installing ${missing[*]} from Debian"
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

if ! python3 -m pip --version >/dev/null 2>&1; then
  echo "provision: python3 has no pip; use a Python 3.11+ environment with pip (e.g. a venv)" >&2
  exit 1
fi
mapfile -t requirements < <(python3 - <<'PY'
import re
import tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
name = project["project"]["name"]
extras = project["project"]["optional-dependencies"]


def expand(requirements, seen):
    """The requirements with the project's references to its own extras replaced by theirs."""
    for requirement in requirements:
        own = re.fullmatch(rf"{re.escape(name)}\[([^\]]*)\]", requirement.replace(" ", ""))
        if own is None:
            yield requirement
            continue
        for extra in own.group(1).split(","):
            if extra not in seen:
                seen.add(extra)
                yield from expand(extras[extra], seen)


cmake_version = project["tool"]["scikit-build"]["cmake"]["version"]
for requirement in [*project["build-system"]["requires"], f"cmake{cmake_version}", "ninja",
                    *project["project"]["dependencies"], *expand(extras["test"], {"test"})]:
    print(requirement)
PY
)
# Already satisfied requirements cost pip a second or two and no download.
PIP_ROOT_USER_ACTION=ignore python3 -m pip install -q "${requirements[@]}"

# The cmake found first on PATH must be the one just checked (not an older system one).
python3 - <<'PY'
import re, subprocess, sys, tomllib

with open("pyproject.toml", "rb") as f:
    wanted = tomllib.load(f)["tool"]["scikit-build"]["cmake"]["version"]
out = subprocess.run(["cmake", "--version"], capture_output=True, text=True, check=True).stdout
found = tuple(int(part) for part in re.match(r"cmake version (\d+)\.(\d+)", out).groups())
need = tuple(int(part) for part in re.search(r"(\d+)\.(\d+)", wanted).groups())
if found < need:
    sys.exit(f"provision: the cmake on PATH is {'.'.join(map(str, found))}; {wanted} is needed "
             "(put the pip-installed cmake first on PATH)")
PY
