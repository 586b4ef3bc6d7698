#!/usr/bin/env bash
# Positions are live through the TWS API, in a real terminal: three
# close-half presses 1.2 s apart on the long of 100 AAPL, each filling at
# once, leave 50, 25, then 13 or 12, and never a short: each is sized from
# the position as the gateway's fills left it, not from a poll.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim
start_ibkr_tui
aapl_active
for press in 1 2 3; do
  type_text "C"
  wait_for_line "Close ½ AAPL ×[0-9]+ @ [0-9.]+ → Order [0-9]+" "close-half $press was not sent"
  sleep 1.2
done
grep -oE "SELL [0-9]+ AAPL LMT" "$WORK/sim.log" | awk '{print $2}' | tr '\n' ' ' >"$WORK/sold"
grep -qE '^50 25 1[23] $' "$WORK/sold" || fail "the three presses sold $(cat "$WORK/sold")instead of 50, 25, 13 or 12"
wait_for_line '^│AAPL +1[23]\.0 ' "the position does not show what is left" 5
screen | grep -qE '^│AAPL +-' && fail "the closes turned the position short"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
echo "ok"
