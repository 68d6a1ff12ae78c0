#!/usr/bin/env bash
# Builds the C++ unit tests and the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (CMake's asan preset, in build/asan/) and runs both test suites against them; any sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/provision.sh
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export BRINDLE_TEST_SANITIZED=1
ctest --preset asan -j "$(nproc)"

# The interpreter is not built with the sanitizer: preload its runtime, and import the
# sanitized module and this tree's brindle package ahead of any installed ones.
module_dir="$(pwd)/build/asan"
package_dir="$(pwd)/python"
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export PYTHONPATH="$module_dir:$package_dir"
python3 - "$module_dir" "$package_dir" <<'PY'
import sys, brindle, brindle_native
assert brindle_native.__file__.startswith(sys.argv[1]), brindle_native.__file__
assert brindle.__file__.startswith(sys.argv[2]), brindle.__file__
PY
python3 -m pytest -q -p no:cacheprovider tests "$@"
