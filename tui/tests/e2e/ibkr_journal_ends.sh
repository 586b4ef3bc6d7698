#!/usr/bin/env bash
# Every order ends in the journal as it really ended, whatever happened to
# the line: a cancel whose answer went with the line ends CANCELLED once the
# gateway no longer lists the order after the reconnect, and a resting order
# of DU111111 filled while the line was down with DU222222 on screen ends
# FILLED, while the screen lists DU222222's orders only. The simulator's web
# side serves only the controls here.
BUILD=$1
. "$(dirname "$0")/lib.sh"

# last_journalled ID STATUS MESSAGE: waits up to 4 s until the journal's last
# row for order ID has STATUS.
last_journalled() {
  local db="$HOME/.local/share/kestrel/orders.db" last= i
  for ((i = 0; i < 40; i++)); do
    last=$(sqlite3 "$db" "SELECT status FROM orders WHERE order_id = '$1' ORDER BY id DESC LIMIT 1" 2>/dev/null || true)
    [ "$last" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$3 (last journalled: ${last:-none}; all: $(journal_states "$1" | tr '\n' ' '))"
}

# order_id QUANTITY: the id of the last buy of QUANTITY AAPL at 1.50 the simulator took.
order_id() {
  local id
  id=$(sed -n "s/.*places order \([0-9]*\): BUY $1 AAPL LMT 1\.5 .*/\1/p" "$WORK/sim.log" | tail -1)
  [ -n "$id" ] || fail "the simulator logged no order of $1 AAPL"
  echo "$id"
}

start_ibkr_sim
port=$SIM_PORT
stop_sim
start_sim --tws-port "$port" --dx-port 0
ctl=$(web_control)
start_ibkr_tui
aapl_active

# A cancel whose answer goes with the line.
dx_enter_buy 4
wait_for "Sent: Order "
escape
keys Tab
wait_for_line '│([0-9]+ +)?AAPL +BUY +LIMIT +4\.0 +1\.50 .*WORKING' "the resting order is not listed"
cancelled=$(order_id 4)
select_row Orders '│([0-9]+ +)?AAPL +BUY +LIMIT +4\.0 +1\.50 '
sim_post "$ctl" /_sim/fault '{"stall_orders_ms":3000}'
keys x
wait_for "Cancelling "
# The gateway takes the cancel while the program is away: the line comes
# back only once the held answer's wait is over.
sim_post "$ctl" /_sim/outage '{"tws":true}'
wait_for "Outcome unknown — connection lost; check the orders table" 20
sleep 4
sim_post "$ctl" /_sim/fault '{"stall_orders_ms":0}'
sim_post "$ctl" /_sim/outage '{"tws":false}'
wait_for "Reconnected after " 60
last_journalled "$cancelled" CANCELLED "the cancel answered while the line was down is not journalled"
grep -q "Reconnected after [0-9]* s — Order $cancelled cancelled" "$WORK/debug.log" ||
  fail "the reconnect does not say the cancel's outcome"
wait_for_line '│([0-9]+ +)?AAPL +BUY +LIMIT +4\.0 +1\.50 .*CANCEL' "the cancelled order does not show its end"
once_per_state "$cancelled"
keys Tab

# A resting order of DU111111 fills while the line is down and DU222222 is on screen.
dx_enter_buy 7
wait_for "Sent: Order "
escape
wait_for_line '│([0-9]+ +)?AAPL +BUY +LIMIT +7\.0 +1\.50 .*WORKING' "the resting order is not listed"
filled=$(order_id 7)
keys a
wait_for " Switch Account "
keys j Enter
for ((i = 0; i < 100; i++)); do
  grep -q "switched to account DU222222" "$WORK/diag.log" && break
  sleep 0.1
done
grep -q "switched to account DU222222" "$WORK/diag.log" || fail "the switch to DU222222 did not happen"
wait_for_line '│([0-9]+ +)?SPY +BUY ' "DU222222's order is not listed"
sim_post "$ctl" /_sim/outage '{"tws":true}'
wait_for " RECONNECTING" 10
sleep 2
sim_post "$ctl" /_sim/fill "{\"order_id\":$filled}"
sim_post "$ctl" /_sim/outage '{"tws":false}'
wait_for "Reconnected after " 60
last_journalled "$filled" FILLED "the fill of DU111111's order while away is not journalled"
once_per_state "$filled"
sleep 1
screen | grep -qE '│([0-9]+ +)?AAPL +BUY .*7\.0 ' && fail "DU111111's order shows while DU222222 is on screen"
wait_for_line '│([0-9]+ +)?SPY +BUY ' "DU222222's order is not listed after the reconnect"
keys q
