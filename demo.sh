#!/bin/sh
# Installs what is missing, builds, and runs the demo application on the simulated gateway.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
exec build/default/bin/gwhost examples/demo.lua "$@"
