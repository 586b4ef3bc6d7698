#!/usr/bin/env bash
# The gateway misbehaving under a connected session, one fault per simulator
# run on one port: the connection dropped, a truncated frame, frames of
# nonsense fields, a gateway gone silent. Each time the program keeps
# running, the screen says what happened, the order placed before the fault
# stays in the table and the journal, and d then c connects again.
BUILD=$1
. "$(dirname "$0")/lib.sh"

db="$HOME/.local/share/kestrel/orders.db"
# No P&L ticks: the messages after the snapshot are only what the keys cause.
sim_args=(--pnl-interval-ms 60000)
start_sim --tws-port 0 "${sim_args[@]}"
port=$SIM_PORT
stop_sim
cat >"$WORK/config.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "127.0.0.1:$port"

[tui]
# What the trader sees without reconnecting; ibkr_reconnect.sh covers that.
auto_reconnect = false
TOML
start_tui "$WORK/config.toml"
wait_for " DISCONNECTED"

connect() {
  keys c
  wait_for " CONNECTED" 15
  wait_for "Connected to ibkr"
  wait_for "│AAPL"
  wait_for "Orders ($1)"
}

# A resting order placed by this session: two messages (open order, status).
buy_msft() {
  keys b
  wait_for " Order Entry"
  type_text "msft"
  keys Tab
  type_text "$1"
  keys Tab
  ibkr_msft_rest_price "$1"
  keys Enter
  wait_for "Sent: Order "
  escape
  wait_for "Orders ($2)"
  journal_count "select count(*) from orders where instrument='MSFT' and quantity=$1" 1 \
    "the journal holds no row for the order of $1 MSFT"
}

# The order stays listed with the status it had.
order_kept() {
  screen | grep -E "│MSFT +BUY +LIMIT +$1\.0 " | grep -q "WORKING" ||
    fail "the order of $1 MSFT is gone from the table or lost its status"
}

reconnect() {
  keys d
  wait_for "Disconnected"
  connect "$1"
}

# The simulator behaves again: the next session is whole, with $1 orders.
end_fault() {
  reconnect "$1"
  keys d
  wait_for "Disconnected"
  stop_sim
}

# Every fault fires at the third message after the snapshot: the buy of $2
# MSFT takes two, so r's positions answer meets it. Waits for the text $3;
# the order placed stays listed, and the journal keeps its rows.
meet_fault() {
  start_sim --tws-port "$port" "${sim_args[@]}" --fault "$1" --fault-after 2
  connect 2
  buy_msft "$2" 3
  local rows
  rows=$(sqlite3 "$db" "select count(*) from orders")
  keys r
  wait_for "$3" 30
  grep -q "tws: client .*: $1 fault" "$WORK/sim.log" || fail "$1: the simulator never fired the fault"
  screen | grep -q "Orders (3)" || fail "$1: orders lost from the table"
  order_kept "$2"
  [ "$(sqlite3 "$db" "select count(*) from orders")" -ge "$rows" ] || fail "$1: journal rows lost"
}

# drop and truncate: the session ends; the dead feed is said on screen.
meet_fault drop 1 "Event stream ended — press d, then c to reconnect"
end_fault 3
meet_fault truncate 2 "Event stream ended — press d, then c to reconnect"
end_fault 3

# garbage: frames the client cannot read are skipped; the session goes on.
meet_fault garbage 5 "Refreshed"
screen | grep -q " CONNECTED" || fail "garbage: not connected"
screen | grep -q "Event stream ended" && fail "garbage: the feed died over skippable frames"
keys Tab
select_row Orders '│MSFT +BUY +LIMIT +5\.0 '
keys x
# The gateway's confirmation is the status ("Cancelling N…" shows only until it comes).
wait_for_line "Order [0-9]+ cancelled" "the cancel was not confirmed"
wait_for "CANCELLED"
end_fault 2

# silent: the gateway keeps the socket and answers nothing; a refresh says
# so instead of blanking the tables.
meet_fault silent 6 "Refresh error: "
screen | grep -q "│AAPL" || fail "silent: positions blanked"
reconnect 3

journal_count "select count(distinct quantity) from orders where instrument='MSFT'" 4 \
  "the journal lost the orders of earlier sessions"
keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"
echo "ibkr faults: ok"
