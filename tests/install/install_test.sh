#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR GENERATOR CXX VERSION
set -euo pipefail
build=$1 source=$2 generator=$3 cxx=$4 version=$5
mkdir -p "${QFS_TEST_TMP:-/tmp}"
work=$(mktemp -d "${QFS_TEST_TMP:-/tmp}/install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in include/qfs/filesystem/ifilesystem.h bin/qfs share/doc/qfs/LICENSE; do
  [[ -e "$work/prefix/$f" ]] || fail "$f is not installed"
done
libdir=$(dirname "$(find "$work/prefix" -name "librung0.so.$version")")
[[ -n "$libdir" ]] || fail "librung0.so.$version is not installed"
for lib in rung0 qstdlib; do
  soname=$(readelf -d "$libdir/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ "$soname" == "lib$lib.so.${version%%.*}" ]] || fail "lib$lib has SONAME '$soname'"
done

# The installed tree is relocatable: move it before use.
mv "$work/prefix" "$work/moved"
prefix=$work/moved
content=$source/examples/content
expected=$(cat "$content/mod/materials/brick.qmt")

# 1. find_package(qfs)
cmake -S "$source/examples/host" -B "$work/cmake-host" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
got=$("$work/cmake-host/qfs_example_host" materials/brick.qmt "$content/mod" "$content/base")
[[ "$got" == "$expected" ]] || fail "find_package host printed '$got'"

# 2. pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[[ "$(pkg-config --modversion qfs)" == "$version" ]] || fail "pkg-config version $(pkg-config --modversion qfs)"
module=$(pkg-config --variable=module qfs)
[[ -f "$module" ]] || fail "pkg-config names module '$module'"
# shellcheck disable=SC2046
"$cxx" -std=c++20 "$source/examples/host/main.cpp" -o "$work/pc-host" $(pkg-config --cflags --libs qfs) \
  -Wl,-rpath,"$(pkg-config --variable=libdir qfs)" -DQFS_MODULE_FILE="\"$module\""
got=$("$work/pc-host" materials/brick.qmt "$content/mod" "$content/base")
[[ "$got" == "$expected" ]] || fail "pkg-config host printed '$got'"

# 3. The installed tool finds the installed module and agrees on the version.
got=$("$prefix/bin/qfs" --version)
[[ "$got" == "qfs $version (module $version, $(cd "$(dirname "$module")" && pwd -P)/filesystem_stdio.so)" ]] ||
  fail "qfs --version printed '$got'"
got=$("$prefix/bin/qfs" --path "GAME=$content/base" cat cfg/game.cfg)
[[ "$got" == "$(cat "$content/base/cfg/game.cfg")" ]] || fail "installed qfs cat printed '$got'"
echo "install, find_package, pkg-config and the installed qfs: ok"
