#!/usr/bin/env bash
# Builds and runs every test: the release suite, the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded suites under
# ThreadSanitizer, then every fuzz target for a bounded time (QFS_FUZZ_SECONDS,
# default 30, per target). "--quick" runs the release suite only. Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qfs_ensure_deps

jobs=$(nproc)
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

run_suite() {
  local preset=$1; shift
  echo "== $preset: build" >&2
  qfs_build "$preset" -j "$jobs"
  echo "== $preset: test" >&2
  ctest --test-dir "build/$preset" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite release
if [[ $quick -eq 0 ]]; then
  run_suite asan
  run_suite tsan -R Threaded
  if command -v clang++ >/dev/null; then
    echo "== fuzz: ${QFS_FUZZ_SECONDS:-30}s per target" >&2
    bash scripts/fuzz.sh "${QFS_FUZZ_SECONDS:-30}"
  else
    echo "== fuzz: NOT RUN (clang++ is not installed; install clang and libclang-rt-14-dev)" >&2
  fi
fi
echo "All test suites passed." >&2
