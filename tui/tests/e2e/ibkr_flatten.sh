#!/usr/bin/env bash
# Flatten counts what really ended, through the TWS API in a real terminal:
# a closing SELL 60 of the long 100 fills just before its cancel reaches the
# gateway (kestrel-sim --fault-fill-before-cancel), so the market close is
# for the 40 then held and no AAPL position is left.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim --fault-fill-before-cancel 1
toolkit_hotkeys
start_ibkr_tui
aapl_active

keys s
wait_for " Order Entry"
type_text "60"
keys Tab
for _ in 1 2 3 4 5 6 7 8; do keys BSpace; done
type_text "200"
keys Enter
wait_for_line "Sent: Order [0-9]+ submitted" "the closing sell did not go"
escape
wait_for_line '│AAPL +SELL +LIMIT +60\.0 +200\.00 .*(WORKING|PENDING)' "the closing sell is not resting"

type_text "F"
wait_for "? y/n"
type_text "y"
wait_for_line "Flatten: " "flatten did not report"
screen | grep -qE "filled before it could be cancelled" || fail "the outcome does not say the cancel met a fill"
for ((i = 0; i < 150; i++)); do
  screen | grep -qE '^│AAPL +[1-9-]' || break
  sleep 0.1
done
screen | grep -qE '^│AAPL +[1-9-]' && fail "an AAPL position is left after the flatten"
grep -qE "places order [0-9]+: SELL 40 AAPL MKT" "$WORK/sim.log" || fail "the close was not for the 40 held"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
echo "ok"
