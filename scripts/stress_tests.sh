#!/usr/bin/env bash
# Runs the whole suite again and again on a machine kept busy as a real one is, to find tests that
# fail without a fault: a wait for the wrong thing, a time bound that holds only on an idle machine, a
# race in the test itself. A developer's tool; CI does not run it.
#
#   scripts/stress_tests.sh [repeats]        (default 3)
#
# The load, on every core this process may use (nproc, so taskset narrows it), beside the suite:
#   - a busy loop per core (a shell that never sleeps);
#   - a scratch copy of the project's tracked files, configured and rebuilt from nothing, over and
#     over, one compile per core (compilers page, read and write, and come and go);
#   - the other tree's suite: each repeat runs the C++ tests (ctest) of build/ and build-asan/ at
#     the same time, then the Python tests against the module of each tree at the same time, as
#     scripts/test.sh runs them one after another.
# Every few seconds it counts the threads that are runnable on those cores and reads the load
# average; the summary prints both.
#
#   --pin2, or KIV_STRESS_PIN2=1   the suite and the load share two of those cores instead, as on a
#                                  two-core machine (ctest then runs two at a time)
#   --trees build,build-asan       the trees to run (default both)
#   --no-python                    C++ tests only
#   --burners N                    busy loops (default: one per core; 0 for none)
#   --no-rebuild                   no scratch rebuild
#   --serial                       the trees' suites one after another, not side by side
#   --fresh-clone                  each repeat runs ./scripts/test.sh of a fresh clone of this
#                                  checkout's HEAD (set-up, both builds, every test), with the suites
#                                  of this checkout's trees running again and again beside it
#
# Each repeat prints one line per suite (with the tests a time budget cut short and those the load
# left nothing to judge), and the end a summary: runs, failed runs, cuts, unjudged tests and how
# often each test failed. Full logs stay in a directory named at the start. Exits 1 if any test
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."

repeats=3
pin2=${KIV_STRESS_PIN2:-0}
trees=build,build-asan
python=1
burners=
rebuild=1
serial=0
fresh=0
while [ $# -gt 0 ]; do
  case "$1" in
    --pin2) pin2=1 ;;
    --trees) trees=$2; shift ;;
    --no-python) python=0 ;;
    --burners) burners=$2; shift ;;
    --no-rebuild) rebuild=0 ;;
    --serial) serial=1 ;;
    --fresh-clone) fresh=1 ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# Built (or brought up to date) before the load starts, so the suite runs on today's code.
for t in ${trees//,/ }; do
  case "$t" in
    build) ./scripts/build.sh >/dev/null || exit 1 ;;
    build-asan) ./scripts/build.sh --sanitize >/dev/null || exit 1 ;;
    *) echo "stress_tests.sh: unknown tree $t" >&2; exit 2 ;;
  esac
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/kiv-stress.XXXXXX")
# Each part of the load runs in a process group of its own, which a watchdog in the same group ends
# once this script is gone, however it ended; on a normal end the groups are stopped here.
load_groups=()
start_load() {  # name, then the command
  local name=$1
  shift
  setsid bash -c '
    owner=$1; shift
    ( while kill -0 "$owner" 2>/dev/null; do sleep 1; done; kill -- -$$ ) &
    "$@"' load "$$" "$@" >"$logs/load-$name.log" 2>&1 &
  load_groups+=($!)
}
stop_group() { kill -- -"$1" 2>/dev/null; wait "$1" 2>/dev/null; }
stop_load() {
  for g in "${load_groups[@]}"; do kill -- -"$g" 2>/dev/null; done
  for g in "${load_groups[@]}"; do wait "$g" 2>/dev/null; done
  load_groups=()
}
trap 'stop_load' EXIT
trap 'stop_load; exit 130' INT TERM

for ((i = 0; i < burners; i++)); do
  start_load "burner$i" taskset -c "$cores" /bin/sh -c 'while :; do :; done'
done

if [ "$rebuild" = 1 ]; then
  # The tracked files as they are now, so that the tree under test is not touched.
  mkdir -p "$logs/scratch/src"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$logs/scratch/src"
  start_load rebuild taskset -c "$cores" bash -c '
    cd "$1"; n=0
    while :; do
      rm -rf build
      cmake -S src -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_EXAMPLES=OFF >/dev/null &&
        ninja -C build -j "$2" >/dev/null
      rc=$?; n=$((n + 1))
      echo "rebuild $n ended with $rc at $(date +%H:%M:%S) after $(grep -vc "^#" build/.ninja_log) compile(s)"
    done' rebuild "$logs/scratch" "$ncores"
fi

# Every 3 s: the threads runnable on the cores of the run (state R, last on one of them) and the
# 1-minute load average of the machine.
start_load sampler /usr/bin/python3 -c '
import glob, sys, time
cores = {int(c) for c in sys.argv[1].split(",")}
while True:
    runnable = 0
    for path in glob.glob("/proc/[0-9]*/task/[0-9]*/stat"):
        try:
            with open(path) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] == "R" and int(fields[36]) in cores:
            runnable += 1
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(runnable, load, flush=True)
    time.sleep(3)' "$cores"

what="trees $trees"
[ "$python" = 1 ] && what+=" + Python"
[ "$fresh" = 1 ] && what="a fresh clone's scripts/test.sh, beside the suites of $trees"
echo "stress: $repeats repeat(s) of $what on cores $cores ($ncores); load: $burners busy loop(s)$(
  [ "$rebuild" = 1 ] && echo ", a scratch rebuild"); logs in $logs"

cxx=${CXX:-c++}
asan_preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
declare -A fail_count=()
runs=0
failed_runs=0
cuts=0
unjudged=0
start=$(date +%s)

# Each suite run leaves in $logs/<id>.result one line "label<TAB>exit code<TAB>seconds<TAB>detail"
# and in $logs/<id>.failed the names of the tests that failed, one a line; report() reads both.
finish() {  # id, label, exit code, start time, detail
  printf '%s\t%s\t%s\t%s\n' "$2" "$3" $(($(date +%s) - $4)) "$5" >"$logs/$1.result"
}

# Runs ctest of tree $1 once, under the id $2.
run_ctest() {
  local tree=$1 id=$2 dir=${3:-$1} timeout=300 env=()
  local log=$logs/$id.log failed=$logs/$id.failed
  if [[ "$tree" == *asan ]]; then
    timeout=600
    env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  fi
  local t0=$(date +%s)
  env "${env[@]}" taskset -c "$cores" ctest --test-dir "$dir" --output-on-failure -j "$ncores" \
    --timeout "$timeout" >"$log" 2>&1
  local rc=$?
  # ctest's own list of the tests that failed in its last run ("index:name" lines).
  if [ $rc -ne 0 ] && [ -f "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" >"$failed"
  else
    : >"$failed"
  fi
  [ $rc -ne 0 ] && [ ! -s "$failed" ] && echo "(ctest exited $rc, see $log)" >"$failed"
  grep -hE '^\[ (CUT|UNJUDGED) \]' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null |
    sed -E 's/^\[ CUT \] /cut short: /; s/^\[ UNJUDGED \] /unjudged: /' >"$logs/$id.cuts"
  finish "$id" "$tree ctest" "$rc" "$t0" "$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)"
}

# Runs the Python tests against the module of tree $1 once, under the id $2.
run_pytest() {
  local tree=$1 id=$2 env=(PYTHONPATH="$PWD/$1/python")
  local log=$logs/$id.log failed=$logs/$id.failed
  if [ "$tree" = build-asan ]; then
    env+=(LD_PRELOAD="$asan_preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  fi
  local t0=$(date +%s)
  env "${env[@]}" taskset -c "$cores" /usr/bin/python3 -m pytest -q -rfE -p no:cacheprovider tests/python \
    >"$log" 2>&1
  local rc=$?
  grep -E '^(FAILED|ERROR) ' "$log" | sed -E 's/^(FAILED|ERROR) //; s/ - .*//' >"$failed"
  [ $rc -ne 0 ] && [ ! -s "$failed" ] && echo "(pytest exited $rc, see $log)" >"$failed"
  finish "$id" "$tree pytest" "$rc" "$t0" "$(tail -1 "$log" | tr -d '=' | sed 's/^ *//; s/ *$//')"
}

# Runs ./scripts/test.sh of a fresh clone of HEAD once, under the id $1.
run_fresh_clone() {
  local id=$1 clone=$logs/$1-clone log=$logs/$1.log failed=$logs/$1.failed
  local t0=$(date +%s)
  git clone -q --no-local "$PWD" "$clone" && git -C "$clone" checkout -q "$(git rev-parse HEAD)" &&
    (cd "$clone" && KIV_JOBS=$ncores taskset -c "$cores" ./scripts/test.sh) >"$log" 2>&1
  local rc=$?
  # The failing C++ tests as ctest lists them, and the Python ones as pytest does.
  { grep -E '^[[:space:]]+[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Child aborted)\)' "$log" |
      sed -E 's/^[[:space:]]+[0-9]+ - //; s/ \([A-Za-z ]+\)$//'
    grep -E '^(FAILED|ERROR) ' "$log" | sed -E 's/^(FAILED|ERROR) //; s/ - .*//'; } >"$failed"
  [ $rc -ne 0 ] && [ ! -s "$failed" ] && echo "(test.sh exited $rc, see $log)" >"$failed"
  sed -n '/^== tests cut short/,/^== all/{/^  /s/^  //p}' "$log" >"$logs/$id.cuts"
  finish "$id" "fresh clone test.sh" "$rc" "$t0" "$(grep -E '^== all tests passed' "$log" | sed 's/^== //')"
  rm -rf "$clone"
}

# Prints the result line of run $1 and counts it, with the tests its time budgets cut short and those
# left unjudged.
report() {
  local id=$1 label rc secs detail
  IFS=$'\t' read -r label rc secs detail <"$logs/$id.result"
  runs=$((runs + 1))
  if [ "$rc" -eq 0 ]; then
    printf '  %-22s ok     %4ds  %s\n' "$label" "$secs" "$detail"
  else
    failed_runs=$((failed_runs + 1))
    printf '  %-22s FAILED %4ds  %s\n' "$label" "$secs" "$detail"
    sed 's/^/      /' "$logs/$id.failed"
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      fail_count["$label: $name"]=$((${fail_count["$label: $name"]:-0} + 1))
    done <"$logs/$id.failed"
  fi
  if [ -s "$logs/$id.cuts" ]; then
    cuts=$((cuts + $(grep -cE '(^|: )cut short: ' "$logs/$id.cuts")))
    unjudged=$((unjudged + $(grep -cE '(^|: )unjudged: ' "$logs/$id.cuts")))
    sed 's/^/      /' "$logs/$id.cuts"
  fi
}

# Runs the suite kind $1 (ctest or pytest) of every tree in repeat $2: side by side, or one after
# another with --serial; then reports them in the trees' order.
run_trees() {
  local kind=$1 r=$2 ids=() pids=() t
  for t in ${trees//,/ }; do
    [ "$kind" = pytest ] && ! ls "$t"/python/_kiv*.so >/dev/null 2>&1 && continue
    ids+=("run$r-$t-$kind")
    if [ "$serial" = 1 ]; then
      "run_$kind" "$t" "run$r-$t-$kind"
    else
      "run_$kind" "$t" "run$r-$t-$kind" &
      pids+=($!)
    fi
  done
  # Only these: a plain wait would wait for the load too.
  for t in "${pids[@]}"; do wait "$t"; done
  for t in "${ids[@]}"; do report "$t"; done
}

if [ "$fresh" = 1 ]; then
  # The trees' suites beside the clone's run, one after another, in a process group of their own;
  # the one still running when the clone's run ends is stopped and not counted.
  export -f run_ctest finish
  export logs cores ncores
  for ((r = 1; r <= repeats; r++)); do
    echo "repeat $r/$repeats ($(date +%H:%M:%S))"
    start_load "beside$r" bash -c '
      k=0
      while :; do
        for t in ${1//,/ }; do k=$((k + 1)); run_ctest "$t" "run$2-beside$(printf %03d $k)-$t"; done
      done' beside "$trees" "$r"
    run_fresh_clone "run$r-fresh"
    stop_group "${load_groups[-1]}"
    for f in "$logs/run$r-beside"*.result; do
      [ -e "$f" ] && report "$(basename "$f" .result)"
    done
    report "run$r-fresh"
  done
else
  for ((r = 1; r <= repeats; r++)); do
    echo "repeat $r/$repeats ($(date +%H:%M:%S))"
    run_trees ctest "$r"
    [ "$python" = 1 ] && run_trees pytest "$r"
  done
fi

stop_load
# The samples: threads runnable on the run's cores, per core, and the machine's load average.
load_summary=$(awk -v n="$ncores" '{ r += $1; if ($1 > rmax) rmax = $1; l += $2; if ($2 > lmax) lmax = $2; k++ }
  END { if (k) printf "runnable threads per core: mean %.1f, max %.1f; load average: mean %.1f, max %.1f (%d samples)",
        r / k / n, rmax / n, l / k, lmax, k }' "$logs/load-sampler.log")
# A whole rebuild can outlast a short run on a loaded machine: the compiles count too, those of the
# finished rebuilds and of the one stopped.
rebuilds=$(grep -c "^rebuild" "$logs/load-rebuild.log" 2>/dev/null || true)
compiles=$({ sed -n 's/.* after \([0-9]*\) compile.*/\1/p' "$logs/load-rebuild.log" 2>/dev/null
             grep -vc "^#" "$logs/scratch/build/.ninja_log" 2>/dev/null; } | awk '{ n += $1 } END { print n + 0 }')
echo "stress: $runs suite runs in $(($(date +%s) - start)) s, $failed_runs failed, $cuts test run(s) cut short by a time budget, $unjudged left unjudged; logs in $logs"
echo "stress: $load_summary; scratch: $compiles compile(s), $rebuilds whole rebuild(s) finished"
if [ ${#fail_count[@]} -gt 0 ]; then
  echo "failing tests (times failed):"
  for k in "${!fail_count[@]}"; do printf '  %3d  %s\n' "${fail_count[$k]}" "$k"; done | sort -k2
  exit 1
fi
