#!/usr/bin/env bash
# Builds the ThreadSanitizer tree (build-tsan/) and runs every C++ and C test in it. Kept out of
# test.sh: on two cores it would take CI past half an hour. Known false positives of third-party code
# are suppressed in scripts/tsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

JOBS=${KIV_JOBS:-$(nproc)}
start=$(date +%s)
echo "== build (ThreadSanitizer)"
./scripts/build.sh --tsan
echo "== C++ tests (ThreadSanitizer)"
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 600
echo "== all tests passed under ThreadSanitizer in $(( $(date +%s) - start )) s"
