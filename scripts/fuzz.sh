#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan + UBSan) in build/fuzz and
# runs each for a bounded time on a corpus seeded by its seed script. Any crash,
# sanitizer report, leak or time-out fails the script.
#
# usage: scripts/fuzz.sh [seconds per target (60)] [target name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qfs_ensure_deps

seconds=${1:-60}
shift || true
only=("$@")
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is required" >&2; exit 1; }

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQFS_BUILD_FUZZ=ON -DQFS_BUILD_TESTS=OFF -DQFS_BUILD_BENCH=OFF -DQFS_SANITIZE=address \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null

mapfile -t targets < <(grep -v '^$' "$build/fuzz_targets.txt")
[[ ${#targets[@]} -gt 0 ]] || { echo "fuzz.sh: no fuzz targets" >&2; exit 1; }
names=()
for line in "${targets[@]}"; do names+=("${line%%|*}"); done
cmake --build "$build" --target "${names[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for line in "${targets[@]}"; do
  IFS='|' read -r name binary seeds <<<"$line"
  if [[ ${#only[@]} -gt 0 && ! " ${only[*]} " =~ " $name " ]]; then continue; fi
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  [[ -n "$seeds" ]] && "$seeds" "$corpus"
  echo "== $name: ${seconds}s" >&2
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/$name-" "$corpus"; then
    echo "!! $name FAILED: see $build/$name-* for the input" >&2
    failed=1
  fi
done
[[ $failed -eq 0 ]] || { echo "fuzz.sh: FAILURES" >&2; exit 1; }
echo "All fuzz targets ran clean." >&2
