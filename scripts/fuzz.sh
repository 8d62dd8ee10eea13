#!/usr/bin/env bash
# Builds the fuzz harnesses against libFuzzer (tree build-fuzz/: ASan+UBSan, the core instrumented
# for coverage) and runs them.
#   scripts/fuzz.sh                  every harness, 60 s each, one after another
#   scripts/fuzz.sh filter 1800      one harness for 30 minutes
#   scripts/fuzz.sh filter 60 -jobs=2 -runs=1000000   anything after the seconds goes to libFuzzer
# New inputs that add coverage go to build-fuzz/corpus/<name>/ (seeds stay untouched in
# fuzz/corpus/<name>/); crashes go to build-fuzz/crashes/<name>/. Keep a crash that was fixed as a
# regression input by copying it into fuzz/corpus/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --fuzz

JOBS=${KIV_JOBS:-$(nproc)}
target=${1:-all}
seconds=${2:-60}
shift $(( $# > 2 ? 2 : $# ))

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
  -DCMAKE_C_FLAGS_DEBUG="-O1" -DKIV_SANITIZE=ON -DKIV_FUZZ=ON -DKIV_TESTS=OFF -DKIV_EXAMPLES=OFF >/dev/null

if [ "$target" = all ]; then
  targets=()
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
  cmake --build build-fuzz -j "$JOBS" --target fuzz_all
else
  if [ ! -f "fuzz/$target.cpp" ]; then
    echo "fuzz.sh: no harness fuzz/$target.cpp" >&2
    exit 2
  fi
  targets=("$target")
  cmake --build build-fuzz -j "$JOBS" --target "fuzz_$target"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t" "fuzz/corpus/$t"
  # A harness may name libFuzzer options of its own in a "// fuzz-options:" line.
  read -r -a own <<<"$(sed -n 's|^// fuzz-options:||p' "fuzz/$t.cpp" | head -1)"
  echo "== fuzz $t for $seconds s ${own[*]}"
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$t/" "${own[@]}" "$@" "build-fuzz/corpus/$t" "fuzz/corpus/$t"
done
