#!/bin/sh
# Installs what building and running need (no test tools), builds, and runs the demo
# application on the simulated gateway.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps build
echo "demo: building (build/default)" >&2
# Tests stay out of this build: their tools are not installed yet. ./test.sh turns them on.
cmake --preset default -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
build/default/bin/gwhost examples/demo.lua "$@"
cat <<'NEXT'

Next: README.md "A first application" walks through writing one (ten minutes);
./test.sh builds and runs every test (it installs the test tools first).
NEXT
