#!/usr/bin/env bash
# The market panel against kestrel-sim's DXtrade platform in a real terminal:
# m shows the active symbol's ladder (with market makers) and prints that
# change, the subscriptions move with the active symbol, a narrow terminal
# gives the panel the tables' place, and m again closes it and unsubscribes.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-m4rk"
start_dx_sim "$password" --tick-ms 300
start_dx_tui
wait_for "│AAPL"
keys Tab
keys Tab
wait_for "  AAPL  Bid "

# Bodies of the platform's depth and prints requests, in order.
market_requests() {
  curl -sf "$base/_sim/requests" |
    python3 -c 'import json,sys
for r in json.load(sys.stdin):
    if r["target"] in ("/api/marketdepth", "/api/timeandsale"): print(r["target"], r["body"])'
}
expect_request() {
  local i
  for ((i = 0; i < 100; i++)); do
    market_requests | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  fail "the platform never received: $1"
}
ladder_rows() { screen | grep -cE '[0-9]+\.[0-9]{2} +[0-9]+ NSDQ[+0-9]* +[0-9]+\.[0-9]{2} +[0-9]+ NSDQ' || true; }
newest_print() { screen | grep -oE '[0-9]{2}:[0-9]{2}:[0-9]{2} +[0-9]+\.[0-9]{2} +[0-9]+ +NSDQ' | head -1 || true; }
print_count() { screen | grep -cE '[0-9]{2}:[0-9]{2}:[0-9]{2} +[0-9]+\.[0-9]{2} +[0-9]+ +NSDQ' || true; }

keys m
wait_for "Market AAPL — m:close"
wait_for "Positions ("  # beside the tables on 120 columns
expect_request '/api/marketdepth {"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]}'
expect_request '/api/timeandsale {"symbolsToAdd":["AAPL"],"symbolsToRemove":[]}'
for ((i = 0; i < 100; i++)); do [ "$(ladder_rows)" -ge 5 ] && break; sleep 0.1; done
[ "$(ladder_rows)" -ge 5 ] || fail "the ladder shows $(ladder_rows) levels with market makers, not 5"
screen | grep -qE 'NSDQ\+2' || fail "no level with three market makers"

# Prints arrive newest first and keep coming.
for ((i = 0; i < 100; i++)); do [ "$(print_count)" -ge 2 ] && break; sleep 0.1; done
first=$(newest_print)
[ -n "$first" ] || fail "no prints for AAPL"
for ((i = 0; i < 100; i++)); do
  now=$(newest_print)
  [ "$now" != "$first" ] && [ "$(print_count)" -ge 3 ] && break
  sleep 0.1
done
[ "$now" != "$first" ] || fail "the newest print does not change"

# Another position makes its symbol active: the subscriptions move to it.
keys j
other=$(screen | sed -n 's/^  \([A-Z.]*\)  Bid .*/\1/p' | head -1)
for ((i = 0; i < 100; i++)); do
  other=$(screen | sed -n 's/^  \([A-Z.]*\)  Bid .*/\1/p' | head -1)
  [ -n "$other" ] && [ "$other" != AAPL ] && break
  sleep 0.1
done
[ "$other" != AAPL ] || fail "j did not change the active symbol"
wait_for "Market $other — m:close"
expect_request "/api/timeandsale {\"symbolsToAdd\":[\"$other\"],\"symbolsToRemove\":[\"AAPL\"]}"
expect_request "{\"modelFilter\":\"COMPOSITE_REGIONAL\",\"symbol\":\"$other\"}],\"symbolsToRemove\":[{\"modelFilter\":\"ORDER\",\"symbol\":\"AAPL\"}"

# Narrow: the panel takes the tables' place.
tmux -L "$SOCK" resize-window -x 90 -y 40
for ((i = 0; i < 100; i++)); do screen | grep -q "Positions (" || break; sleep 0.05; done
screen | grep -q "Positions (" && fail "the tables still show beside the panel on 90 columns"
wait_for "Market $other — m:close"

# m closes it: the tables come back and both subscriptions are dropped.
keys m
wait_for "Positions ("
screen | grep -q "Market $other" && fail "the panel is still drawn after m"
expect_request "/api/timeandsale {\"symbolsToAdd\":[],\"symbolsToRemove\":[\"$other\"]}"
expect_request "/api/marketdepth {\"symbolsToAdd\":[],\"symbolsToRemove\":[{\"modelFilter\":\"ORDER\",\"symbol\":\"$other\"}"

keys q
[ "$(wait_exit)" = 0 ] || fail "q did not exit with status 0"
echo "market panel: ok"
