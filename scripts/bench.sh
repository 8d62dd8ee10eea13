#!/usr/bin/env bash
# Builds in Release and runs every benchmark under bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_BENCH=ON >/dev/null
cmake --build build-bench -j "${KIV_JOBS:-$(nproc)}"
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
if ls build-bench/python/_kiv*.so >/dev/null 2>&1; then
  echo "== python_ingest"
  PYTHONPATH="$PWD/build-bench/python" /usr/bin/python3 bench/python_ingest.py
  echo "== python_identity"
  PYTHONPATH="$PWD/build-bench/python" /usr/bin/python3 bench/python_identity.py
  echo "== python_mesh"
  PYTHONPATH="$PWD/build-bench/python" /usr/bin/python3 bench/python_mesh.py
fi
