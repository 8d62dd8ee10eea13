#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ tests (plain and under ASan+UBSan) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

JOBS=${KIV_JOBS:-$(nproc)}
start=$(date +%s)

echo "== build"
./scripts/build.sh
echo "== C++ tests"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300

if [ -f build/python/_kiv.so ] || ls build/python/_kiv*.so >/dev/null 2>&1; then
  echo "== Python tests"
  PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests/python
fi

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
./scripts/build.sh --sanitize
echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600

echo "== all tests passed in $(( $(date +%s) - start )) s"
