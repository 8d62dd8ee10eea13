#!/usr/bin/env bash
# Builds the library, tests and examples into build/ (with --sanitize, an ASan+UBSan tree in
# build-asan/; with --tsan, a ThreadSanitizer tree in build-tsan/; with --demo, only what
# scripts/demo.sh runs, in build/, configured as for the full build so that neither rebuilds the other's work).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

JOBS=${KIV_JOBS:-$(nproc)}
sanitize=0
tsan=0
demo=0
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    --tsan) tsan=1 ;;
    --demo) demo=1 ;;
    *) echo "build.sh: unknown argument $a" >&2; exit 2 ;;
  esac
done

if [ "$tsan" = 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
    -DKIV_TSAN=ON -DKIV_WERROR=ON -DKIV_EXAMPLES=OFF >/dev/null
  cmake --build build-tsan -j "$JOBS"
elif [ "$sanitize" = 1 ]; then
  # No -g: debug information for the coroutine-heavy code costs several times the compile time;
  # sanitizer reports still name the functions.
  # The core and the test programs compile in batches here (KIV_UNITY), as in the plain tree.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
    -DKIV_SANITIZE=ON -DKIV_WERROR=ON -DKIV_EXAMPLES=OFF -DKIV_UNITY=ON >/dev/null
  cmake --build build-asan -j "$JOBS"
else
  # The library at -O2, the test programs' own code at -O1 (cheaper to build; what they exercise
  # is the library), both in batches (KIV_UNITY), which halves the build. The ThreadSanitizer,
  # fuzz and benchmark trees still compile every file alone.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DKIV_TESTS_OPT=-O1 -DKIV_UNITY=ON -DKIV_WERROR=ON >/dev/null
  if [ "$demo" = 1 ]; then
    cmake --build build -j "$JOBS" --target demo
  else
    cmake --build build -j "$JOBS"
  fi
fi
