#!/usr/bin/env bash
# The DXtrade platform misbehaving under a connected session, one simulator
# switching faults on at /_sim/fault: orders answered with HTTP 500 or late,
# stream texts that are not JSON or cut short, the stream dropped without a
# Close frame, the stream gone silent. Each time the program keeps running,
# the screen says what happened, the orders seen stay listed and journalled,
# and d then c connects again. Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-f4u1"
start_dx_sim "$password" --tick-ms 300
db="$HOME/.local/share/kestrel/orders.db"

fault() { curl -sf -X POST -d "$1" "$base/_sim/fault" >/dev/null || fail "the simulator refused the fault $1"; }
orders_shown() { screen | sed -n 's/.*Orders (\([0-9]*\)).*/\1/p' | head -1; }

# Connected with both tables filled, and AAPL selected so its quotes stream.
connect() {
  keys c
  wait_for " CONNECTED" 40
  wait_for "│AAPL"
  [ "$(orders_shown)" -ge 1 ] || wait_for "Orders (1"
  keys Tab
  keys Tab
  wait_for "  AAPL  Bid "
}

# A resting buy of $1 AAPL at 1.xx from the order entry; waits for TEXT $2.
buy() {
  dx_enter_buy "$1"
  wait_for "$2" 15
  escape
}

# What the trader sees without reconnecting; dxtrade_reconnect.sh covers that.
printf '\n[tui]\nauto_reconnect = false\n' >>"$WORK/config.toml"
start_tui "$WORK/config.toml"
wait_for " DISCONNECTED"
connect
before=$(orders_shown)
buy 7 "Sent: "
wait_for "Orders ($((before + 1)))"
journal_count "select count(*) from orders where quantity=7" 1 "the journal holds no row for the resting order"
kept_order() {
  screen | grep -qE "│AAPL +BUY +LIMIT +7\.0 +1\.50 " || fail "$1: the resting order is gone from the table"
}
rows=$(sqlite3 "$db" "select count(*) from orders")

# An order answered with HTTP 500: the dialog gives the whole reason, wrapped
# inside it, and nothing is placed.
fault '{"fail_orders":1}'
dx_enter_buy 3
wait_for "Error: Order rejected: HTTP 500" 15
wait_for_line '│  Error: Order rejected: HTTP 500 \{"error":"INTERNAL_ERROR","message":"Internal +│' \
  "the reason does not start on the dialog's message row"
wait_for_line '│  server error"\} +│' "the dialog cut the reason short"
escape
[ "$(orders_shown)" = "$((before + 1))" ] || fail "a failed order was listed"
# A late answer arrives and is shown.
fault '{"stall_orders_ms":1500}'
buy 4 "Sent: "
fault '{"stall_orders_ms":0}'
wait_for "Orders ($((before + 2)))"

# Texts the decoder cannot read are skipped; the stream goes on.
for kind in garbage truncate; do
  fault "{\"kind\":\"$kind\"}"
  quotes_move "$kind"
  screen | grep -q "Event stream ended" && fail "$kind: the feed died over a text it could skip"
done
grep -q "dx: stream .*: garbage fault" "$WORK/sim.log" || fail "the garbage fault never fired"
grep -q "dx: stream .*: truncate fault" "$WORK/sim.log" || fail "the truncate fault never fired"

# The connection dropped without a Close frame: the dead feed is said on screen.
fault '{"kind":"drop"}'
wait_for "Event stream ended — press d, then c to reconnect" 15
kept_order drop
[ "$(orders_shown)" = "$((before + 2))" ] || fail "drop: orders lost from the table"
[ "$(sqlite3 "$db" "select count(*) from orders")" -ge "$rows" ] || fail "drop: journal rows lost"
keys d
wait_for "Disconnected"
connect
kept_order "after the drop"

# A silent stream: the program stays responsive and connects again.
fault '{"kind":"silent"}'
sleep 1
quote=$(quote_line)
sleep 1
[ "$(quote_line)" = "$quote" ] || fail "silent: quotes still arrive"
kept_order silent
# The socket stays open, so only the header can tell: after 30 s of nothing.
wait_for "CONNECTED   no data for 3" 40
keys d
wait_for "Disconnected"
connect
quotes_move "after the silent stream"
kept_order "after the silent stream"

[ "$(sqlite3 "$db" "select count(*) from orders")" -ge "$rows" ] || fail "journal rows lost"
keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"
echo "dxtrade faults: ok"
