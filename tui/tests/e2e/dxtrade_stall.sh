#!/usr/bin/env bash
# A DXtrade platform that answers orders late: while an order waits for its
# answer the screen stays live (quotes move, keys act), a second Enter sends
# nothing, a hotkey pressed again meanwhile sends nothing, and q leaves at
# once with status 0. Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-st4ll"
# Late from the start, by the command-line flag; /_sim/fault changes it below.
start_dx_sim "$password" --tick-ms 300 --fault-stall-orders-ms 10000

fault() { curl -sf -X POST -d "$1" "$base/_sim/fault" >/dev/null || fail "the simulator refused the fault $1"; }
# How many orders of $1 AAPL the platform has placed.
orders_of() { grep -cE "dx: order [^ ]+: BUY $1(\\.0+)? AAPL" "$WORK/sim.log" || true; }

cat >>"$WORK/config.toml" <<TOML

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 3.0
TOML
start_dx_tui
wait_for "│AAPL"
keys Tab
keys Tab
wait_for "  AAPL  Bid "

dx_enter_buy 5
wait_for "Sending BUY 5 AAPL…"
quotes_move stalled "Sending BUY 5 AAPL…"
keys Enter  # a second Enter while the first waits sends nothing
quotes_move stalled "Sending BUY 5 AAPL…"
escape
quotes_move stalled "Sending BUY 5 AAPL…"
# Keys still act at once.
keys c
wait_for "Already connected — press d to disconnect"

# The platform answers on time again: the late answer arrives and is shown.
fault '{"stall_orders_ms":0}'
wait_for "Sent: " 30
[ "$(orders_of 5)" = 1 ] || fail "the order of 5 was placed $(orders_of 5) times"

# Three presses of a hotkey while its order waits: one order. Once its answer
# is in, the key works again.
fault '{"stall_orders_ms":4000}'
type_text "!"
wait_for "Sending BUY 3 AAPL…"
type_text "!"
type_text "!"
wait_for "Previous order of Shift+! still sending — key ignored"
wait_for "Buy AAPL ×3 @ " 30
sleep 0.5
[ "$(orders_of 3)" = 1 ] || fail "three presses of a hotkey placed $(orders_of 3) orders"
fault '{"stall_orders_ms":0}'
type_text "!"
for ((i = 0; i < 100; i++)); do [ "$(orders_of 3)" = 2 ] && break; sleep 0.1; done
[ "$(orders_of 3)" = 2 ] || fail "the hotkey did not work again after its answer"

# Late again: q with an order in flight leaves within 3 s.
fault '{"stall_orders_ms":20000}'
dx_enter_buy 6
wait_for "Sending BUY 6 AAPL…"
quotes_move stalled "Sending BUY 6 AAPL…"
escape
ms=$(quit_in_flight)
echo "dxtrade stall: ok (q took $ms ms)"
