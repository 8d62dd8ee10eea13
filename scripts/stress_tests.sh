#!/usr/bin/env bash
# Runs the whole suite again and again on a machine kept busy, to find tests that fail without a
# fault: a wait for the wrong thing, a time bound that holds only on an idle machine, a race in
# the test itself. A developer's tool; CI does not run it.
#
#   scripts/stress_tests.sh [repeats]        (default 3)
#
# Every core this process may use (nproc, so taskset narrows it) gets one busy loop besides the
# suite, and each repeat runs the C++ tests (ctest) of build/ and build-asan/ (built or brought up
# to date first) and the Python tests against the module of each tree, as scripts/test.sh runs them.
#
#   --pin2, or KIV_STRESS_PIN2=1   the suite and the busy loops share two of those cores instead,
#                                  as on a two-core machine (ctest then runs two at a time)
#   --trees build,build-asan       the trees to run (default both)
#   --no-python                    C++ tests only
#   --burners N                    busy loops (default: one per core the suite runs on; 0 for none)
#
# Each repeat prints one line per suite, and the end a summary: runs, failed runs and how often
# each test failed. Full logs stay in a directory named at the start. Exits 1 if any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."

repeats=3
pin2=${KIV_STRESS_PIN2:-0}
trees=build,build-asan
python=1
burners=
while [ $# -gt 0 ]; do
  case "$1" in
    --pin2) pin2=1 ;;
    --trees) trees=$2; shift ;;
    --no-python) python=0 ;;
    --burners) burners=$2; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    ''|*[!0-9]*) echo "stress_tests.sh: unknown argument $1" >&2; exit 2 ;;
    *) repeats=$1 ;;
  esac
  shift
done

# The cores to run on: all this process may use, or the first two of them.
cores=$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ "$pin2" = 1 ]; then
  cores=$(echo "$cores" | cut -d, -f1-2)
  if [ "$(echo "$cores" | tr ',' '\n' | wc -l)" -lt 2 ]; then
    echo "stress_tests.sh: --pin2 needs two cores, this process may use only $cores" >&2
    exit 2
  fi
fi
ncores=$(echo "$cores" | tr ',' '\n' | wc -l)
burners=${burners:-$ncores}

# Built (or brought up to date) before the busy loops start, so the suite runs on today's code.
for t in ${trees//,/ }; do
  case "$t" in
    build) ./scripts/build.sh >/dev/null || exit 1 ;;
    build-asan) ./scripts/build.sh --sanitize >/dev/null || exit 1 ;;
    *) echo "stress_tests.sh: unknown tree $t" >&2; exit 2 ;;
  esac
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/kiv-stress.XXXXXX")
burner_pids=()
stop_burners() {
  for p in "${burner_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${burner_pids[@]}"; do wait "$p" 2>/dev/null; done
  burner_pids=()
}
trap 'stop_burners' EXIT
trap 'stop_burners; exit 130' INT TERM

# A busy loop per core, each a plain shell that never sleeps; they share the suite's cores. Each
# looks up now and then whether this script still runs, so none outlives it, however it ends.
busy='while kill -0 "$1" 2>/dev/null; do i=0; while [ $i -lt 100000 ]; do i=$((i + 1)); done; done'
for ((i = 0; i < burners; i++)); do
  taskset -c "$cores" /bin/sh -c "$busy" burner $$ &
  burner_pids+=($!)
done

suites="trees $trees"
[ "$python" = 1 ] && suites+=" + Python"
echo "stress: $repeats repeat(s) on cores $cores ($ncores), $burners busy loop(s), $suites; logs in $logs"

cxx=${CXX:-c++}
asan_preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
declare -A fail_count=()
runs=0
failed_runs=0
start=$(date +%s)

# Records the failing names in the file $1 (one a line) under the suite label $2.
note_failures() {
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    key="$2: $name"
    fail_count[$key]=$((${fail_count[$key]:-0} + 1))
  done <"$1"
}

# Runs ctest of tree $1 once; prints one line.
run_ctest() {
  local tree=$1 r=$2 log=$logs/run$2-$1-ctest.log timeout=300 env=()
  if [ "$tree" = build-asan ]; then
    timeout=600
    env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  fi
  local t0=$(date +%s)
  env "${env[@]}" taskset -c "$cores" ctest --test-dir "$tree" --output-on-failure -j "$ncores" \
    --timeout "$timeout" >"$log" 2>&1
  local rc=$? failed=$logs/run$r-$tree-ctest.failed
  # ctest's own list of the tests that failed in its last run ("index:name" lines).
  if [ $rc -ne 0 ] && [ -f "$tree/Testing/Temporary/LastTestsFailed.log" ]; then
    cut -d: -f2- "$tree/Testing/Temporary/LastTestsFailed.log" >"$failed"
  else
    : >"$failed"
  fi
  [ $rc -ne 0 ] && [ ! -s "$failed" ] && echo "(ctest exited $rc, see log)" >"$failed"
  report "$tree ctest" "$rc" "$failed" "$t0" "$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)"
}

# Runs the Python tests against the module of tree $1 once; prints one line.
run_pytest() {
  local tree=$1 r=$2 log=$logs/run$2-$1-pytest.log env=(PYTHONPATH="$PWD/$1/python")
  if [ "$tree" = build-asan ]; then
    env+=(LD_PRELOAD="$asan_preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  fi
  local t0=$(date +%s)
  env "${env[@]}" taskset -c "$cores" /usr/bin/python3 -m pytest -q -rfE -p no:cacheprovider tests/python \
    >"$log" 2>&1
  local rc=$? failed=$logs/run$r-$tree-pytest.failed
  grep -E '^(FAILED|ERROR) ' "$log" | sed -E 's/^(FAILED|ERROR) //; s/ - .*//' >"$failed"
  [ $rc -ne 0 ] && [ ! -s "$failed" ] && echo "(pytest exited $rc, see log)" >"$failed"
  report "$tree pytest" "$rc" "$failed" "$t0" "$(tail -1 "$log" | tr -d '=' | sed 's/^ *//; s/ *$//')"
}

# Prints one result line and counts it: label, exit code, file of failing names, start time, detail.
report() {
  local label=$1 rc=$2 failed=$3 t0=$4 detail=$5
  runs=$((runs + 1))
  if [ "$rc" -eq 0 ]; then
    printf '  %-20s ok     %4ds  %s\n' "$label" $(($(date +%s) - t0)) "$detail"
  else
    failed_runs=$((failed_runs + 1))
    printf '  %-20s FAILED %4ds  %s\n' "$label" $(($(date +%s) - t0)) "$detail"
    sed 's/^/      /' "$failed"
    note_failures "$failed" "$label"
  fi
}

for ((r = 1; r <= repeats; r++)); do
  echo "repeat $r/$repeats ($(date +%H:%M:%S))"
  for t in ${trees//,/ }; do
    run_ctest "$t" "$r"
    if [ "$python" = 1 ] && ls "$t"/python/_kiv*.so >/dev/null 2>&1; then run_pytest "$t" "$r"; fi
  done
done

stop_burners
echo "stress: $runs suite runs in $(($(date +%s) - start)) s, $failed_runs failed; logs in $logs"
if [ ${#fail_count[@]} -gt 0 ]; then
  echo "failing tests (times failed):"
  for k in "${!fail_count[@]}"; do printf '  %3d  %s\n' "${fail_count[$k]}" "$k"; done | sort -k2
  exit 1
fi
