#!/usr/bin/env bash
# Closing closes, through the TWS API in a real terminal: a protective stop
# for the long of 100, close-half leaves it protecting the 50 that remain,
# x closes the rest with a market order after cancelling the stop, and the
# price walking through the old stop then opens nothing; an order that would
# turn a short into a long is refused.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim --dx-port 0
ctl=$(web_control)
toolkit_hotkeys
cat >>"$WORK/config.toml" <<'TOML'

[[hotkeys]]
key = "Shift+C"
action = "close_half"
TOML
start_ibkr_tui
aapl_active
sim_price "$ctl" 150

type_text "S"
wait_for_line "Stop AAPL ×100 @ 1[0-9]{2}\.[0-9]{2} → Order [0-9]+" "the protective stop was not sent"
wait_for_line '│AAPL +SELL +STOP +100\.0 .*(WORKING|PENDING)' "the protective stop is not resting"
stop_id=$(sed -n 's/.*places order \([0-9]*\): SELL 100 AAPL STP .*/\1/p' "$WORK/sim.log" | tail -1)
[ -n "$stop_id" ] || fail "the gateway heard no stop"

type_text "C"
wait_for_line "Close ½ AAPL ×50 @ [0-9.]+ → Order [0-9]+ submitted; stop $stop_id now ×50" \
  "close-half did not leave the stop protecting what remains"
wait_for_line '│AAPL +SELL +STOP +50\.0 .*(WORKING|PENDING)' "the stop does not show 50"
wait_for_line '^│AAPL +50\.0 ' "the half close did not fill" 15

keys x
wait_for "Closing AAPL"
wait_for_line '│AAPL +SELL +STOP +50\.0 .*CANCEL+ED' "the stop was not cancelled before the close"
sleep 0.5
grep -qE "places order [0-9]+: SELL 50 AAPL MKT" "$WORK/sim.log" || fail "x did not close the 50 held at market"
for ((i = 0; i < 100; i++)); do
  screen | grep -qE '^│AAPL +(100|50)\.0 ' || break
  sleep 0.1
done
sim_price "$ctl" 100
sleep 2
screen | grep -qE '^│AAPL +-' && fail "the old stop fired and opened a short"

# TSLA is short 50: buying 60 would make it long 10.
enter_order TSLA 60 250
wait_for "Buy 60 TSLA would turn a short of 50 into a long of 10 — not sent"
grep -q "BUY 60 TSLA" "$WORK/sim.log" && fail "the reversing order went out"
escape
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
echo "ok"
