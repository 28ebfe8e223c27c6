#!/bin/sh
# The library the modules load exports the SDK's C API and the control interface's C
# functions, and nothing of the simulator's C++: an exported C++ symbol would let a module
# bind to the simulator's internals, or carry a second copy of a template's state.
# (readelf reads the target's files on a cross build too; this is nm -D --defined-only.)
# Usage: check-exports.sh libririv.so ririv_sim.so
lib=$1
mod=$2
# Section symbols (local, as the 32-bit ARM linker leaves .init and .data there) export nothing.
dyn() { readelf --dyn-syms -W "$1" | awk 'NF >= 8 && $1 ~ /^[0-9]+:$/ && $4 != "SECTION" && $5 != "LOCAL" {sub(/@.*/, "", $8); print $7, $8}'; }
syms=$(dyn "$lib" | awk '$1 != "UND" && $2 != "" {print $2}') || exit 1
[ -n "$syms" ] || { echo "FAIL $(basename "$lib") exports nothing"; exit 1; }
status=0
other=$(printf '%s\n' "$syms" | grep -vE '^(qm_|ririv_sim_)' || true)
if [ -n "$other" ]; then
  echo "FAIL $(basename "$lib") exports $(printf '%s\n' "$other" | wc -l) other symbols:"
  printf '%s\n' "$other" | head -20
  status=1
fi
# The control module takes nothing of the simulator by a C++ name either (namespace sim).
taken=$(dyn "$mod" | awk '$1 == "UND" {print $2}' | grep -E '^_ZN?K?3sim' || true)
if [ -n "$taken" ]; then
  echo "FAIL $(basename "$mod") takes the simulator's C++ symbols:"
  printf '%s\n' "$taken" | head -20
  status=1
fi
[ $status -eq 0 ] && echo "ok   $(basename "$lib"): $(printf '%s\n' "$syms" | wc -l) C functions"
exit $status
