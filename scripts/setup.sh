#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and demo need.
# Idempotent: does nothing when all are present; refreshes the package lists only when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev
  libsodium-dev libb2-dev libxxhash-dev
  nlohmann-json3-dev libsimdjson-dev
  libhiredis-dev redis-server redis-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libconcurrentqueue-dev
  python3 python3-dev python3-pytest python3-cryptography
)
# scripts/fuzz.sh: libFuzzer's archive, and objcopy to adapt it to GCC's coverage callbacks.
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(libclang-rt-14-dev binutils)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
