#!/usr/bin/env bash
# Runs the stream-credit simulation over a range of seeds, spread over the machine's cores, and
# prints each failing seed (with the command that replays it) and a summary.
#   ./scripts/credit_sim.sh [FROM] [COUNT]     (defaults: 0 and 100000)
# Needs a built tree (./scripts/build.sh); KIV_BUILD_DIR picks another one.
set -euo pipefail
cd "$(dirname "$0")/.."
from=${1:-0}
count=${2:-100000}
build=${KIV_BUILD_DIR:-build}
jobs=${KIV_JOBS:-$(nproc)}
bin="$build/tests/test_mesh"
[ -x "$bin" ] || { echo "credit_sim.sh: $bin not built (./scripts/build.sh)" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
chunk=$(( (count + jobs * 8 - 1) / (jobs * 8) ))
[ "$chunk" -ge 1 ] || chunk=1
start=$(date +%s)
seq "$from" "$chunk" $(( from + count - 1 )) | xargs -P "$jobs" -I{} sh -c '
  a={}; b=$(( a + '"$chunk"' )); end='"$(( from + count ))"'; [ "$b" -le "$end" ] || b=$end
  KIV_CREDIT_SIM_SEEDS=$a:$b "'"$bin"'" --gtest_filter=CreditSim.Seeds >"'"$out"'/$a.log" 2>&1 || true'
cat "$out"/*.log >"$out/all"
failed=$(grep -c '^FAIL seed' "$out/all" || true)
{ grep '^FAIL seed' "$out/all" || true; } | sort -t' ' -k3 -n | while read -r _ _ seed rest; do
  seed=${seed%:}
  echo "seed $seed:$rest    replay: KIV_CREDIT_SIM_SEEDS=$seed KIV_CREDIT_SIM_TRACE=1 $bin --gtest_filter=CreditSim.Seeds"
done
searched=$({ grep -o '^searched seeds [0-9]*\.\.[0-9]*' "$out/all" || true; } | awk -F'[ .]+' '{n += $4 - $3 + 1} END {print n+0}')
echo "credit simulation: $searched seeds from $from searched in $(( $(date +%s) - start )) s, $failed failed"
[ "$failed" -eq 0 ] && [ "$searched" -eq "$count" ]
