#!/usr/bin/env bash
# A gateway that answers cancels late: while the cancel waits the screen stays
# live (status texts change, keys act), and q leaves at once with status 0.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim --fault-stall-orders-ms 20000
# gone TEXT: until the screen no longer shows TEXT.
gone() {
  local i
  for ((i = 0; i < 100; i++)); do
    screen | grep -qF -- "$1" || return 0
    sleep 0.05
  done
  fail "the screen still shows: $1"
}

start_tui "$WORK/config.toml"
wait_for " DISCONNECTED"
keys c
wait_for " CONNECTED" 15
wait_for "Orders (2)"

# The simulator's seed order 11 (BUY 10 AAPL at 120), cancelled late.
keys Tab
select_row Orders '│AAPL +BUY +LIMIT +10\.0 +120\.00 '
keys x
wait_for "Cancelling 11…"
# Keys act at once while the cancel waits: the status line and the dialogs answer.
keys c
wait_for "Already connected — press d to disconnect"
keys a
wait_for " Switch Account "
screen | grep -q "Cancelling 11 " && fail "the cancel was answered before the stall ended"
keys q  # closes the account switcher, not the program
gone " Switch Account "
keys b
wait_for " Order Entry"
escape

# Ctrl+C quits as q does, with the same bounded wait (dxtrade_stall.sh presses q).
ms=$(quit_in_flight C-c)
echo "ibkr stall: ok (Ctrl+C took $ms ms)"
