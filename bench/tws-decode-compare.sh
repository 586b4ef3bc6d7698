#!/usr/bin/env bash
# Open-order decoding speed of our TWS client against @stoqey/ib, an
# independent TWS API client for Node.js, on the very byte stream that
# tws_decode_bench's BM_DecodeOpenOrders decodes (100 000 framed messages).
#
# usage: bench/tws-decode-compare.sh <build dir>
# prints: FIGURE tws_decode_ours_per_s, tws_decode_stoqey_per_s, tws_decode_ratio
# exit status: 0 measured, 1 failed, 77 skipped (npm missing)
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cache=$build/interop-npm
messages=100000

# shellcheck source=scripts/stoqey-ib.sh
. "$here/../scripts/stoqey-ib.sh"
stoqey_ib_install "$cache" tws-decode-compare || exit $?

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run both writes the stream and measures our decoder on it.
KESTREL_TWS_DECODE_STREAM=$work/stream "$build/bench/tws_decode_bench" \
  --benchmark_filter='^BM_DecodeOpenOrders$' --benchmark_repetitions=5 \
  --benchmark_format=json >"$work/ours.json"
ours=$(node -e '
  const runs = require(process.argv[1]).benchmarks;
  const median = runs.find((b) => b.name === "BM_DecodeOpenOrders_median");
  if (!median || runs.some((b) => b.error_occurred)) process.exit(1);
  console.log(median.items_per_second.toFixed(0));
' "$work/ours.json")

stoqey=$(node "$here/tws_decode_stoqey.js" "$cache/node_modules" "$work/stream" "$messages" |
  sed -n 's/^FIGURE tws_decode_stoqey_per_s \([0-9.]*\)$/\1/p')
[ -n "$stoqey" ] || { echo "tws-decode-compare: FAILED: no figure from tws_decode_stoqey.js" >&2; exit 1; }

echo "FIGURE tws_decode_ours_per_s $ours"
echo "FIGURE tws_decode_stoqey_per_s $stoqey"
echo "FIGURE tws_decode_ratio $(node -p "($ours / $stoqey).toFixed(2)")"
