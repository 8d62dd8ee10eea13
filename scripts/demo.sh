#!/usr/bin/env bash
# Sets everything up, builds, and runs the demos: the event bus with the no-op adapter, then the
# bus over Redis Streams (a throwaway redis-server on a free loopback port, or KIV_REDIS_URL if set),
# then the mesh on loopback, in C++ and then through the Python module.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh --demo

./build/examples/bus_demo

url=${KIV_REDIS_URL:-}
if [ -z "$url" ]; then
  dir=$(mktemp -d)
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
    --logfile "$dir/redis.log" --daemonize no &
  pid=$!
  trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
  for _ in $(seq 100); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  url="redis://127.0.0.1:$port"
fi
./build/examples/redis_demo "$url"

echo
./build/examples/mesh_demo
echo
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/mesh_demo.py
