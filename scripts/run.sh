#!/usr/bin/env bash
# Builds the release tree and runs the qfs host. Without arguments it shows names
# resolving through the sample content's search paths; with arguments it runs
# `qfs ARGS...` (see `qfs --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qfs_ensure_deps
qfs_build release >/dev/null
qfs=build/release/bin/qfs
if [[ $# -gt 0 ]]; then
  exec "$qfs" "$@"
fi

content=examples/content
paths=(--path "GAME=$content/mod" --path "GAME=$content/base")
run() {
  echo "\$ qfs ${paths[*]} $*"
  "$qfs" "${paths[@]}" "$@"
  echo
}
run paths
run which materials/brick.qmt
run cat materials/brick.qmt
run which MATERIALS/Stone.QMT
run cat materials/stone.qmt
run stat cfg/game.cfg
run find "materials/*" --where
run kv scripts/surfaces.txt

# The same content served from a packed store built on the spot.
store_dir=$(mktemp -d)
trap 'rm -rf "$store_dir"' EXIT
echo "\$ qfs pack $content/base $store_dir/base"
"$qfs" pack "$content/base" "$store_dir/base"
echo
paths=(--path "GAME=$content/mod" --path "GAME=$store_dir/base_dir.qpk")
run paths
run cat materials/stone.qmt
run which materials/stone.qmt
run ls materials
