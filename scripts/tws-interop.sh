#!/usr/bin/env bash
# Interoperability check of kestrel-sim with @stoqey/ib, an independent TWS
# API client for Node.js, installed into a cache folder by stoqey-ib.sh.
#
# usage: scripts/tws-interop.sh <kestrel-sim binary> <cache dir>
# exit status: 0 passed, 1 failed, 77 skipped (npm missing)
set -euo pipefail

sim=$1
cache=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=scripts/stoqey-ib.sh
. "$here/stoqey-ib.sh"
stoqey_ib_install "$cache" tws-interop || exit $?

work=$(mktemp -d)
"$sim" --tws-port 0 >"$work/out" 2>"$work/err" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=
for _ in $(seq 100); do
  port=$(sed -n 's/^kestrel-sim: tws listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "tws-interop: FAILED: kestrel-sim did not report its port"
  cat "$work/err"
  exit 1
fi

if ! timeout 90 node "$here/tws-interop.js" "$cache/node_modules" "$port"; then
  echo "tws-interop: kestrel-sim log:"
  tail -n 40 "$work/err"
  exit 1
fi
