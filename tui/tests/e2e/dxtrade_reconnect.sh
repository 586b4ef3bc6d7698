#!/usr/bin/env bash
# The DXtrade stream lost in every way kestrel-sim knows, with the program left
# alone: dropped, cut short, unreadable, silent. Each time it shows
# RECONNECTING and comes back by itself. An order the platform fills during
# an outage shows filled afterwards, each of its states journalled once; an
# order whose answer is lost with the line says its outcome is unknown and
# reaches the platform once; a wrong password stops the tries; d stops them.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-r3c0"
start_dx_sim "$password" --dx-ping-ms 0
start_dx_tui
wait_for "│AAPL"
aapl_active

for kind in drop truncate garbage silent; do
  # The open stream meets it at its next text (quotes tick every 250 ms).
  before=$(reconnects)
  sim_post "$base" /_sim/fault "{\"kind\":\"$kind\",\"after\":0,\"times\":1}"
  back_by_itself "$kind" "$before" 60
  grep -q "dx: .*$kind" "$WORK/sim.log" || fail "$kind: the simulator never fired the fault"
  wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' "$kind: the active symbol's quotes did not come back"
done

# A resting buy the platform fills while the program cannot reach it.
fill_while_away "$base" dxtrade '.*dx: order \([0-9]*\): BUY 7 AAPL LMT 1\.5 .*' COMPLETED

# An order whose answer is lost with the line: its outcome is unknown, and
# it reaches the platform at most once.
sim_post "$base" /_sim/fault '{"stall_orders_ms":3000}'
dx_enter_buy 3
wait_for "Sending BUY 3 AAPL"
answer_lost_with_the_line "$base" dxtrade Escape
placed=$(grep -cE "dx: order [0-9]+: BUY 3 AAPL" "$WORK/sim.log" || true)
[ "$placed" -le 1 ] || fail "the order whose answer was lost reached the platform $placed times"

# A wrong password at the reconnect stops the tries with the login error.
sim_post "$base" /_sim/outage '{"dxtrade":true}'
wait_for " RECONNECTING" 10
printf 'wrong-%s' "$password" | secret-tool store --label="kestrel password" service kestrel account password
sim_post "$base" /_sim/outage '{"dxtrade":false}'
wait_for_line "Reconnect stopped: (Login failed|Failed to parse login)" "the refused login did not stop the tries" 60
wait_for " DISCONNECTED"

# d while waiting stops the tries.
printf '%s' "$password" | secret-tool store --label="kestrel password" service kestrel account password
keys c
wait_for " CONNECTED" 40
d_stops_the_tries "$base" dxtrade
keys q
