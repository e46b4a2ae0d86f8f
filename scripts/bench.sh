#!/usr/bin/env bash
# Builds the release tree and runs every comparison program, printing each figure
# and its ratio against the goal. Content is generated in the temporary directory
# (the packed-store run writes about 3 GiB, the tracker run about 4 GiB, and both
# remove them again).
#
# usage: scripts/bench.sh [NAME ...]   (default: the three below, then every other bench_NAME built)
#
#   openpath  raw POSIX, PhysicsFS and the module side by side: loose hits and
#             misses over 1 and 8 directories, 1 and 4 threads, a packed store, a
#             stored zip
#   syscalls  system calls per operation of a loose hit and miss (strace -c, when
#             strace is installed): each case runs N and 2N times and the
#             difference is divided by N, so set-up calls cancel out
#   scale     mount time and resident memory per entry of large stores and directories
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qfs_ensure_deps
qfs_build release >/dev/null
bin=build/release/bin

# Prints "calls-per-op  name=per-op ..." for one case of bench_openpath --syscalls.
syscalls_per_op() {
  local which=$1 n=2000 dir
  dir=$(mktemp -d)
  strace -f -c -o "$dir/1" "$bin/bench_openpath" --syscalls "$which" "$n" >/dev/null
  strace -f -c -o "$dir/2" "$bin/bench_openpath" --syscalls "$which" $((2 * n)) >/dev/null
  python3 - "$dir/1" "$dir/2" "$n" <<'PY'
import sys
def counts(path):
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            out[f[-1]] = int(f[3])
    return out
a, b, n = counts(sys.argv[1]), counts(sys.argv[2]), int(sys.argv[3])
per = {k: (b.get(k, 0) - a.get(k, 0)) / n for k in set(a) | set(b)}
total = sum(per.values())
names = " ".join(f"{k}={v:.2f}" for k, v in sorted(per.items(), key=lambda kv: -kv[1]) if v >= 0.05)
print(f"{total:.2f} {names}")
PY
  rm -rf "$dir"
}

run_syscalls() {
  if ! command -v strace >/dev/null; then
    echo "strace not installed: system calls per operation skipped"
    return
  fi
  local cases=(raw-hit module-one-hit module-last-hit raw-miss module-miss module-store)
  "$bin/bench_openpath" --syscalls peer-one-hit 1 >/dev/null 2>&1 && cases+=(peer-one-hit peer-last-hit peer-miss)
  declare -A total
  printf "%-18s %6s  %s\n" "case" "calls" "per operation (open + read + close: 4 KiB loose, 16 KiB from the store)"
  for c in "${cases[@]}"; do
    local line
    line=$(syscalls_per_op "$c")
    total[$c]=${line%% *}
    printf "%-18s %6s  %s\n" "$c" "${line%% *}" "${line#* }"
  done
  python3 - "${total[raw-hit]}" "${total[module-one-hit]}" "${total[module-last-hit]}" <<'PY'
import sys
raw, one, last = map(float, sys.argv[1:])
def goal(what, value, limit):
    print(f"  {what:52s} {value:5.2f}  (goal <= {limit:.2f})  {'met' if value <= limit + 0.05 else 'NOT MET'}")
print("goals")
goal("calls per first-path hit (raw makes %.2f)" % raw, one, raw)
goal("calls per hit in the last of 8 (raw + 1)", last, raw + 1)
PY
}

which=("$@")
if [[ ${#which[@]} -eq 0 ]]; then
  which=(openpath syscalls scale)
  for program in build/release/bin/bench_*; do
    name=${program##*/bench_}
    [[ $name == openpath || $name == scale ]] || which+=("$name")
  done
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo
for name in "${which[@]}"; do
  echo "== $name"
  if [[ $name == syscalls ]]; then
    run_syscalls
  else
    "$bin/bench_$name"
  fi
  echo
done
