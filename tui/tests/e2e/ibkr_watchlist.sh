#!/usr/bin/env bash
# Everything held or watched is quoted, through the TWS API in a real
# terminal: the positions' Last, Value and Unrl P&L follow the gateway's
# prices; a watchlist of five from the configuration ticks and w, Delete
# and Enter work on it and on the file; an unknown symbol is refused and
# never written; 110 quoted symbols with 100 market data lines mark ten
# "no data: line limit" and nothing fails.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim --dx-port 0 --extra-instruments 5
ctl=$(web_control)
watch_config MSFT X001 X002 X003 X004
start_ibkr_tui
keys Tab Tab Tab  # past the orders and the watchlist: AAPL, the first position
wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' "AAPL is not active"
for last in 150 152.5; do
  sim_price "$ctl" "$last"
  position_valued AAPL "$last"
done
watchlist_round

# ZZZZ becomes active by its refused order's row; w asks the gateway's search.
enter_order ZZZZ 1 10
wait_for_line "Order [0-9]+ refused: 200 " "the ZZZZ order was not refused"
escape
keys Tab Tab
wait_for_line '│ZZZZ +BUY +LIMIT .*REJECTED' "the refused order has no row"
select_row Orders '│ZZZZ +BUY +LIMIT'
wait_for_line '^  ZZZZ  ' "ZZZZ is not active"
keys w
wait_for "Unknown symbol ZZZZ"
watched_in_file | grep -q ZZZZ && fail "the unknown symbol was written to the file"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
stop_sim
tmux -L "$SOCK" kill-server

# 10 positions (AAPL, TSLA, NVDA, X001..X007) and 100 watched (X008..X107).
rm -f "$WORK/rc"
: >"$WORK/sim.log"
start_ibkr_sim --extra-instruments 110 --book-positions 7 --market-data-lines 100
watch_config $(for i in $(seq 8 107); do printf 'X%03d ' "$i"; done)
start_ibkr_tui
keys Tab Tab
wait_for "┌ Watchlist (100) — Tab:switch"
watch_row_ticks X008
keys k  # up from the first row: the last ones
wait_for_line '│X107 .*no data: line limit' "the last symbol is not marked" 15
marked=$(screen | grep -c 'no data: line limit' || true)
[ "$marked" = 10 ] || fail "$marked symbols marked, not 10"
for _ in $(seq 10); do keys k; done  # up to X097, the last within the lines
wait_for_line '│X097 +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2}' "X097, within the lines, is not quoted"
requests=$(grep -c "requests market data" "$WORK/sim.log" || true)
[ "$requests" -le 100 ] || fail "the program asked for $requests lines"
grep -q "no line left" "$WORK/sim.log" && fail "the program asked the gateway beyond its lines"
screen | head -1 | grep -q " CONNECTED" || fail "the line limit cost the connection"
keys Tab
wait_for "┌ Positions"
position_valued AAPL "$(screen | awk '/┌ Positions/{on=1} on && $1 == "│AAPL" {print $5; exit}')"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
echo "ok"
