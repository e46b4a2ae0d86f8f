#!/usr/bin/env bash
# Builds the release tree and runs every comparison program, printing each figure
# and its ratio against the goal. Content is generated in the temporary directory
# (the packed-store run writes about 3 GiB, the tracker run about 4 GiB, and both
# remove them again).
#
# usage: scripts/bench.sh [NAME ...]   (default: every bench_NAME program that was built)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qfs_ensure_deps
qfs_build release >/dev/null
which=("$@")
if [[ ${#which[@]} -eq 0 ]]; then
  for program in build/release/bin/bench_*; do which+=("${program##*/bench_}"); done
fi
for name in "${which[@]}"; do
  echo "== bench_$name"
  "build/release/bin/bench_$name"
  echo
done
