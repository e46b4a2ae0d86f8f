#!/usr/bin/env bash
# Builds what qfs needs (release tree) and runs it. Without arguments it shows
# names resolving through the sample content's search paths; with arguments it
# runs `qfs ARGS...` (see `qfs --help`) from the caller's directory, so relative
# paths mean what the caller typed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
source "$root/scripts/deps.sh"
qfs_ensure_deps
(
  cd "$root"
  if [[ ! -x build/release/bin/qfs ]]; then
    echo "Building qfs and the module (first run: about a minute)..." >&2
  fi
  # Ninja's progress (and any error) goes to stderr; a build with nothing to do
  # stays quiet.
  set +e
  qfs_build release --target qfs filesystem_stdio 2>&1 |
    grep -Ev '^ninja: no work to do|^\[0/[0-9]+\] Re-checking globbed directories' >&2
  status=${PIPESTATUS[0]}
  set -e
  [[ $status -eq 0 ]] || { echo "run.sh: the build failed" >&2; exit 1; }
)
qfs=$root/build/release/bin/qfs
if [[ $# -gt 0 ]]; then
  exec "$qfs" "$@"
fi

cd "$root"
content=examples/content
paths=(--path "GAME=$content/mod" --path "GAME=$content/base")
run() {
  echo "\$ qfs ${paths[*]} $*"
  "$qfs" "${paths[@]}" "$@"
  echo
}
run paths
run which --all materials/brick.qmt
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
