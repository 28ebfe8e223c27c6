#!/bin/sh
# examples/supervisor.sh APP.lua [ARGS...]: runs a gateway application under gwhost and
# starts it again whenever it ends with the simulated gateway's reset code (75: resetSystem
# with sim.configure{ reset = "exit" }), as the gateway's own supervisor does after a
# reboot. Any other exit code ends the supervisor with it. The application keeps its state
# across runs in RIRIV_SIM_STATE (default: gateway.db in the current folder).
#   GWHOST=command   runs the host (default: gwhost beside this tree's default build, or on
#                    PATH); split into words, so that an emulator may come first
#   MAX_RESTARTS=n   gives up after n restarts (default 10), exit 1
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${GWHOST:-}" ]; then
  gwhost=$GWHOST
else
  gwhost=$here/../build/default/bin/gwhost
  [ -x "$gwhost" ] || gwhost=gwhost
fi
export RIRIV_SIM_STATE="${RIRIV_SIM_STATE:-$PWD/gateway.db}"
reset_code=75
restarts=0
while :; do
  # shellcheck disable=SC2086
  $gwhost "$@"
  code=$?
  [ "$code" -eq "$reset_code" ] || exit "$code"
  restarts=$((restarts + 1))
  if [ "$restarts" -gt "${MAX_RESTARTS:-10}" ]; then
    echo "supervisor: $restarts restarts, giving up" >&2
    exit 1
  fi
  echo "supervisor: the gateway reset, starting $1 again (restart $restarts)"
done
