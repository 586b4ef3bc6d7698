#!/usr/bin/env bash
# A trading session against kestrel-sim in a real terminal: connect, buy,
# reconnect and cancel, the journal on disk, the simulator dying and coming
# back, quit.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_sim --tws-port 0
cat >"$WORK/config.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "127.0.0.1:$SIM_PORT"

[tui]
# The gateway's death is left to the trader here; ibkr_reconnect.sh reconnects.
auto_reconnect = false

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0
price_offset = 0.25

[[hotkeys]]
key = "Shift+X"
action = "close_position"
TOML
start_tui "$WORK/config.toml"
wait_for " DISCONNECTED"
keys c
wait_for " CONNECTED"
screen | head -1 | grep -q "DU111111  PAPER" || fail "header without the paper account"
wait_for "AAPL"
screen | grep -q "Equity [0-9]" || fail "metrics show no figures"
# The open orders of the account on screen only: the seed order on DU222222 is not listed.
screen | grep -q "Orders (2)" || fail "open orders not listed"
screen | grep -q "│SPY " && fail "another account's order is listed"

# Buy 7 MSFT at a price far below the market so it keeps working.
keys b
wait_for " Order Entry"
type_text "msft"
keys Tab
type_text "7"
keys Tab
ibkr_msft_rest_price 7
keys Enter
wait_for "Sent: Order "
escape
wait_for "Orders (3)"

# A reconnect comes back as the same client: the order placed before it is
# still this program's to cancel.
keys d
wait_for "Disconnected"
keys c
wait_for " CONNECTED"
wait_for "Connected to ibkr"
wait_for "Orders (3)"

# Select the new order in the orders table and cancel it.
keys Tab
select_row Orders '│MSFT'
keys x
# The gateway's confirmation is the status ("Cancelling N…" shows only until it comes).
wait_for_line "Order [0-9]+ cancelled" "the cancel was not confirmed"
wait_for "CANCELLED"
screen | grep "│MSFT" | grep -q CANCELLED || fail "the cancelled order is not shown as CANCELLED"

journal_count "select count(*) from orders where instrument='MSFT' and status='CANCELLED'" 1 \
  "the journal holds no CANCELLED row for MSFT"
journal_count "select count(*) from orders where instrument='MSFT' and account_id='DU111111'" 2 \
  "the journal does not hold the order's states"

# x on a working order this program did not place: the simulator's seed order
# 11 (BUY 10 AAPL at 120), entered in the gateway's own window. The gateway
# refuses it, and the screen says so. Tab away and back selects the first
# order again.
keys Tab
keys Tab
select_row Orders '│AAPL +BUY +LIMIT +10\.0 +120\.00 '
keys x
wait_for "Cancel refused: 10147 OrderId 11 that needs to be cancelled is not found."
screen | grep -E '│AAPL +BUY +LIMIT +10\.0 +120\.00 ' | grep -q WORKING || fail "the refused cancel changed the seed order"

# Hotkeys act on the selected position's symbol, whose quote line fills from
# the gateway's market data; Shift+! buys one at the ask plus 0.25. Closing a
# whole position is refused by this broker.
keys Tab
select_row Positions '│AAPL'
wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+  Last [0-9.]+' "the IBKR quote line shows no bid, ask and last"
quotes_move "IBKR quotes"
ask_before=$(quote_line | sed -n 's/.*Ask \([0-9.]*\).*/\1/p')
type_text "!"
wait_for "Buy AAPL ×1 @ "
ask_after=$(quote_line | sed -n 's/.*Ask \([0-9.]*\).*/\1/p')
price=$(screen | sed -n 's/.*Buy AAPL ×1 @ \([0-9.]*\) →.*/\1/p' | head -1)
near() { awk -v p="$1" -v a="$2" 'BEGIN { d = p - (a + 0.25); exit !(d < 0.011 && d > -0.011) }'; }
near "$price" "$ask_before" || near "$price" "$ask_after" ||
  fail "hotkey price $price is not the ask plus 0.25 ($ask_before / $ask_after)"
sent=""
for ((i = 0; i < 50; i++)); do
  sent=$(sed -n 's/.*places order [0-9]*: BUY 1 AAPL LMT \([0-9.]*\) .*/\1/p' "$WORK/sim.log" | tail -1)
  [ -n "$sent" ] && break
  sleep 0.1
done
[ -n "$sent" ] && near "$sent" "$(awk -v p="$price" 'BEGIN { print p - 0.25 }')" ||
  fail "the simulator received no BUY 1 AAPL at $price (got '$sent')"
# The gateway has no one-request close: the close hotkey sells what is held at market.
type_text "X"
wait_for "Closing AAPL"
sleep 0.5
grep -qE "places order [0-9]+: SELL [0-9]+ AAPL MKT" "$WORK/sim.log" || fail "the close hotkey did not close AAPL at market"

# The gateway goes away: the screen must say the feed is dead.
port=$SIM_PORT
stop_sim
wait_for "Event stream ended — press d, then c to reconnect" 20
grep -q "\[ibkr\]" "$WORK/diag.log" || fail "no connector exit lines on standard error"
keys d
wait_for "Disconnected"
start_sim --tws-port "$port"
keys c
wait_for " CONNECTED"
wait_for "Connected to ibkr"

keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"
echo "ibkr session: ok"
