#!/bin/sh
# The modules must take Lua, libuv and luv from the host process, as on the gateway: a
# NEEDED entry for any of them would load a second copy beside the host's.
status=0
for mod in "$@"; do
  dyn=$(readelf -d "$mod") || exit 1
  needed=$(printf "%s\n" "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  bad=$(printf '%s\n' "$needed" | grep -E '^lib(luajit|lua|uv)' || true)
  if [ -n "$bad" ]; then
    echo "FAIL $(basename "$mod") links $bad"
    status=1
  else
    echo "ok   $(basename "$mod"): $(printf '%s ' $needed)"
  fi
done
exit $status
