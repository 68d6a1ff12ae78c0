#!/usr/bin/env bash
# Installs everything the tests need on a fresh machine, then runs the C++ unit tests and the
# Python test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi
python3 -m pip install -q "cmake>=3.26" ninja
python3 -m pip install -q ".[test]"

cmake -S . -B build/cpp-tests -G Ninja -DBRINDLE_BUILD_MODULE=OFF -DBRINDLE_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure -j2

# Run from outside the source tree so that the installed package is the one imported.
python3 -m pytest -q -p no:cacheprovider --rootdir=. tests "$@"
