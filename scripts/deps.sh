#!/usr/bin/env bash
# Installs (as root) or names (otherwise) the Debian packages the build needs.
# Sourced by the other scripts.
QFS_PACKAGES=(cmake ninja-build g++ pkgconf libgtest-dev libbenchmark-dev libcrypto++-dev liblzma-dev zip python3)
# Optional: clang with libFuzzer for the fuzz targets, PhysicsFS for the comparison
# benchmarks, OpenSSL's libcrypto for the MD5 comparison of bench_tracker, strace for
# counting system calls per operation (scripts/bench.sh).
QFS_OPTIONAL_PACKAGES=(clang libclang-rt-14-dev libphysfs-dev libssl-dev strace)

qfs_missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  echo "${missing[@]}"
}

qfs_ensure_deps() {
  local missing optional
  missing=$(qfs_missing_packages "${QFS_PACKAGES[@]}")
  optional=$(qfs_missing_packages "${QFS_OPTIONAL_PACKAGES[@]}")
  [[ -z "$missing" && -z "$optional" ]] && return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "Installing: $missing $optional" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null || true
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing $optional >/dev/null || {
      [[ -n "$missing" ]] && apt-get install -y -qq --no-install-recommends $missing >/dev/null
    } || { echo "apt-get install failed for: $missing" >&2; return 1; }
  elif [[ -n "$missing" ]]; then
    echo "Missing packages: $missing" >&2
    echo "Install them with: sudo apt-get install $missing $optional" >&2
    return 1
  else
    echo "Optional packages not installed (some benchmarks/fuzzers are skipped): $optional" >&2
  fi
}

# qfs_build PRESET [targets...]
qfs_build() {
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null || return 1
  cmake --build --preset "$preset" "$@" || return 1
}
