#!/usr/bin/env bash
# Measures drive-emulator's peak memory while it moves a 1 GiB file (direct upload, download,
# multipart upload, ranged download). Needs about 4 GiB free in the folder given (default /tmp).
# Usage: bench/emulator/memory.sh [build-dir] [bytes] [tmp-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
ninja -C "$build" emulator_memory_bench >/dev/null
"$build/bench/emulator/emulator_memory_bench" "${2:-1073741824}" "${3:-/tmp}"
