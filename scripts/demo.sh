#!/usr/bin/env bash
# Sets everything up, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
if [ -x build/examples/bus_demo ]; then
  ./build/examples/bus_demo
else
  echo "kiv: the library builds; the event-bus demo arrives with the event bus."
fi
