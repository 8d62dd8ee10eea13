#!/usr/bin/env bash
# Checks that the repository needs nothing beside itself: copies the tracked files into a folder
# whose parent is otherwise empty, fails on paths that climb out of the tree, then configures there
# and builds and runs the tests that read data files from that copy alone.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

JOBS=${KIV_JOBS:-$(nproc)}
parent=$(mktemp -d)
trap 'rm -rf "$parent"' EXIT
copy="$parent/kiv"
mkdir "$copy"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$copy"
fi

# A relative path that climbs out of the tree in a build file or script (sources hold such
# strings as test input, e.g. path-traversal cases), or an absolute one into someone's home or
# work folder anywhere.
hits=$( { grep -rnE --include='CMakeLists.txt' --include='*.cmake' --include='*.sh' --include='*.py' \
            '(\.\./){1,}[A-Za-z_]' "$copy" || true
          grep -rnE --exclude='*.md' '(^|[^A-Za-z0-9_./-])/(home|work|root)/' "$copy" || true; } \
        | grep -v 'check_fresh_clone.sh' || true)
if [ -n "$hits" ]; then
  echo "$hits" >&2
  echo "check_fresh_clone: the lines above name paths outside the repository" >&2
  exit 1
fi

cmake -S "$copy" -B "$copy/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O0" \
  -DKIV_EXAMPLES=OFF >/dev/null
# The test programs that read files under tests/data.
data_tests=$(grep -rl 'KIV_TESTVECTORS_DIR' "$copy/tests" --include='*.cpp' | sed -E 's|.*/tests/([^/]+)/.*|test_\1|' | sort -u)
for t in $data_tests; do
  cmake --build "$copy/build" -j "$JOBS" --target "$t" >/dev/null
  "$copy/build/tests/$t" --gtest_brief=1 >/dev/null
done
echo "check_fresh_clone: a copy in an empty folder configures and its data tests pass ($data_tests)"
