#!/usr/bin/env bash
# Builds the release tree and runs the qfs host over the sample content.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qfs_ensure_deps
qfs_build release >/dev/null
exec build/release/bin/qfs "$@"
