#!/usr/bin/env bash
# Builds the fuzz targets (CMake's fuzz preset: libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), runs each for a bounded time on a fresh copy of its seeds, and
# fails on any crash or failed check.
# Usage: bash fuzz/run.sh [SECONDS]   (per target, default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash fuzz/run.sh [SECONDS]  (a positive whole number)" >&2
  exit 2
fi

bash tools/provision.sh
# The fuzz preset: clang 19 (the first Debian clang that compiles libstdc++ 12's <expected>),
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer; the targets land in build/fuzz/.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

out=build/fuzz
targets=(fuzz_chunk_parser fuzz_numbers)

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Readable stack traces in failure reports, with whichever symbolizer the machine has.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
    break
  fi
done
status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus-$target"
  crashes="$out/crashes-$target"
  log="$out/$target.log"
  rm -rf "$corpus" "$crashes"
  mkdir -p "$corpus" "$crashes"
  cp fuzz/seeds/"$target"/* "$corpus"/
  echo "== $target: ${seconds} s"
  if "$out/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs' "$log" || true
    echo "$target: clean"
  else
    tail -n 80 "$log"
    echo "$target: FAILED (log $log, input saved in $crashes/)"
    status=1
  fi
done
exit "$status"
