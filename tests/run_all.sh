#!/usr/bin/env bash
# Provisions the machine (tools/provision.sh), installs the package with its test requirements,
# then runs the C++ unit tests (CMake's dev preset, in build/dev/), the type checks of the Python
# package and of a user's file importing it and the Python test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/provision.sh
PIP_ROOT_USER_ACTION=ignore python3 -m pip install -q ".[test]"

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target brindle_cpp_tests
ctest --preset dev -j "$(nproc)"

# The Python package's types (configured in pyproject.toml), then a user's file against the
# installed package, checked from outside the tree so that only what was installed is seen.
python3 -m mypy --strict
(cd "$(mktemp -d)" && python3 -m mypy --strict "$OLDPWD/tests/typing/user_code.py")

# The package imported is the installed one: no build folder is on the path.
python3 -m pytest -q -p no:cacheprovider --rootdir=. tests "$@"
