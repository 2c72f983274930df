#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs one sweep with the given
# flags. Build output goes to standard error, so standard output carries only the summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
cd "$root"
{
  cmake --preset release -DPERPSWEEP_TESTS=OFF
  cmake --build --preset release --target perpsweep
} >&2
exec "$root/build/release/src/app/perpsweep" "$@"
