#!/bin/sh
# Installs what is missing, builds and runs every test.
# Usage: ./test.sh [preset]   (default, asan, tsan, armhf, gcstress or valgrind; default: default)
# armhf cross-builds for the 32-bit ARM target and runs the suite under qemu-user; gcstress
# is the asan build with a full collection at every call and return in the Lua specs;
# valgrind runs every test program under memcheck. These take longer than the others.
set -eu
cd "$(dirname "$0")"
preset=${1:-default}
./scripts/install-deps test
# Every Lua file of the project: examples, specs, editor types, benchmarks.
# Colour codes only for a terminal, not into a log.
if [ -t 1 ]; then luacheck -q .; else luacheck -q --no-color .; fi
# Every C and C++ source in the house style (.clang-format; scripts/format fixes it).
./scripts/format --check
if [ "$preset" = armhf ]; then
  ./scripts/install-deps-armhf "$PWD/build/armhf-root"
fi
jobs=${JOBS:-$(nproc)}
# ./demo.sh leaves the tests out of build/default: turn them back on.
cmake --preset "$preset" -DGW_BUILD_TESTS=ON
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
