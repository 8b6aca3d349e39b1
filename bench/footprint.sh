#!/usr/bin/env bash
# Prints the footprint figures: launch to the painted dashboard (signed in, runtime
# installed, gateway listening), resident memory of the application and its web
# processes idle and after streamed chat replies, and the sizes of the embedded
# interface and of the runtime. The work is done by footprint_bench (built here if the
# build directory is configured); it runs the real application under a private Xvfb
# and D-Bus session and needs the assembled runtime (scripts/build-runtime),
# WebKitWebDriver, lsof and the application's gateway port 127.0.0.1:18789 free.
# With the default 200 replies it takes about half an hour on two cores.
#
# Usage: bench/footprint.sh [build dir] [--launches N] [--replies N] [--settle SECONDS]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build"
if [[ $# -gt 0 && "$1" != --* ]]; then
  build="$1"
  shift
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "no configured build in $build: run scripts/test (or scripts/run) first" >&2
  exit 1
fi
cmake --build "$build" --target footprint_bench quillfen dev-account-service >&2
exec "$build/footprint_bench" "$@"
