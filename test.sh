#!/bin/sh
# Installs what is missing, builds and runs every test.
# Usage: ./test.sh [preset]   (default, asan, tsan, gcstress or valgrind; default: default)
# gcstress is the asan build with a full collection at every call and return in the Lua
# specs, valgrind runs every test program under memcheck; both take longer than the others.
set -eu
cd "$(dirname "$0")"
preset=${1:-default}
./scripts/install-deps
# Every Lua file of the project: examples, specs, editor types, benchmarks.
luacheck -q .
jobs=$(nproc)
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
