#!/usr/bin/env bash
# Everything held or watched is quoted, on the DXtrade web platform in a real
# terminal: the positions' Last, Value and Unrl P&L follow the platform's
# prices, and a watchlist of five from the configuration ticks; w, Delete
# and Enter work on it and on the file, and a hotkey buys the symbol Enter
# made active. Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_dx_sim "e2e-Pw-$$-watch" --extra-instruments 5 --tick-ms 200
watch_config MSFT X001 X002 X003 X004
start_dx_tui
wait_for "│AAPL" 20
keys Tab Tab Tab  # past the orders and the watchlist: AAPL, the first position
wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' "AAPL is not active" 15
for last in 150 152.5; do
  sim_price "$base" "$last"
  position_valued AAPL "$last"
done
watchlist_round
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
echo "ok"
