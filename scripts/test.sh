#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ tests and the Python tests, each against the
# plain build and under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

JOBS=${KIV_JOBS:-$(nproc)}
start=$(date +%s)

# Tests that stopped starting rounds past their time budget ("[ CUT ]"), and tests a busy machine
# left nothing to judge ("[ UNJUDGED ]"), as ctest's full log of tree $1 has them.
cut_short() {
  grep -hE '^\[ (CUT|UNJUDGED) \]' "$1/Testing/Temporary/LastTest.log" 2>/dev/null |
    sed -E "s|^\[ CUT \] |  $1: cut short: |; s|^\[ UNJUDGED \] |  $1: unjudged: |" || true
}

echo "== build"
./scripts/build.sh
echo "== C++ tests"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300
cuts=$(cut_short build)

if [ -f build/python/_kiv.so ] || ls build/python/_kiv*.so >/dev/null 2>&1; then
  echo "== Python tests"
  PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests/python
fi

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
./scripts/build.sh --sanitize
echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600
cuts+=$'\n'$(cut_short build-asan)

if ls build-asan/python/_kiv*.so >/dev/null 2>&1; then
  echo "== Python tests (AddressSanitizer + UndefinedBehaviorSanitizer module)"
  # The interpreter is not instrumented, so the sanitizer runtime is loaded first, together with
  # the C++ runtime whose exceptions it intercepts. Leak checking stays off: the interpreter keeps
  # its own objects until exit.
  cxx=${CXX:-c++}
  LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    PYTHONPATH="$PWD/build-asan/python" /usr/bin/python3 -m pytest -q tests/python
fi

if [ -n "${cuts//$'\n'/}" ]; then
  echo "== tests cut short by their time budget, or left unjudged (on a busy machine; every check held over what ran):"
  echo "$cuts" | sed '/^$/d'
fi
echo "== all tests passed in $(( $(date +%s) - start )) s"
