#!/usr/bin/env bash
# The gateway's line lost in every way kestrel-sim knows, with the program
# left alone: dropped, cut short, unreadable frames, silent. Each time it
# shows RECONNECTING and comes back by itself, as the same client. A resting
# order the gateway fills while the program is away shows filled afterwards,
# each of its states journalled once; a cancel whose answer is lost with the
# line says its outcome is unknown and reaches the gateway once; d stops the
# tries. The simulator's web side serves only the controls here.
BUILD=$1
. "$(dirname "$0")/lib.sh"

# A simulator on the TWS port the program knows; sets ctl to its control URL.
sim_on_port() {
  start_sim --tws-port "$port" --dx-port 0 "$@"
  ctl=$(web_control)
}

start_ibkr_sim
port=$SIM_PORT
stop_sim
sim_on_port
start_ibkr_tui
aapl_active

for kind in drop truncate garbage silent; do
  # The next simulator hits its first session; the program's own reconnect
  # after the restart is that session, and the fault's is the next.
  before=$(reconnects)
  stop_sim
  wait_for " RECONNECTING" 10
  sim_on_port --fault "$kind" --fault-after 5 --fault-times 1
  for ((i = 0; i < 400; i++)); do
    grep -q "tws: client .*: $kind fault" "$WORK/sim.log" && break
    sleep 0.1
  done
  grep -q "tws: client .*: $kind fault" "$WORK/sim.log" || fail "$kind: the simulator never fired the fault"
  back_by_itself "$kind" $((before + 1)) 60
  grep -q "tws: client 2001 connected" "$WORK/sim.log" || fail "$kind: not back as the same client"
  wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' "$kind: the active symbol's quotes did not come back"
done

# A resting buy the gateway fills while the program cannot reach it.
fill_while_away "$ctl" tws '.*places order \([0-9]*\): BUY 7 AAPL LMT 1\.5 .*' FILLED

# A cancel whose answer is lost with the line: unknown, and sent once.
dx_enter_buy 4
wait_for "Sent: Order "
escape
keys Tab
wait_for_line '│([0-9]+ +)?AAPL +BUY +LIMIT +4\.0 +1\.50 .*WORKING' "the second resting order is not listed"
select_row Orders '│([0-9]+ +)?AAPL +BUY +LIMIT +4\.0 +1\.50 '
sim_post "$ctl" /_sim/fault '{"stall_orders_ms":3000}'
keys x
wait_for "Cancelling "
answer_lost_with_the_line "$ctl" tws
cancels=$(grep -c "before handling message 4 (fault)" "$WORK/sim.log" || true)
[ "$cancels" -le 1 ] || fail "the cancel whose answer was lost reached the gateway $cancels times"
keys Tab

# d while waiting stops the tries.
d_stops_the_tries "$ctl" tws
keys q
