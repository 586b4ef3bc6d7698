#!/usr/bin/env bash
# Brackets and trailing stops through the TWS API in a real terminal: a buy
# bracket of 100 AAPL (entry at 150.00, target +0.50, stop loss -0.30) whose
# entry fills, then the walk reaches the target (the stop loss ends
# cancelled) or the stop loss (the target ends cancelled); a cancelled entry
# takes its exits along; a part fill of the entry lets the exits work for
# that part; a trailing stop of 0.50 follows a walk up and fills on the way
# down; trail_position trails what no stop protects. kestrel-sim's web side
# moves the price. A modified exit stays in its group.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim --dx-port 0
ctl=$(web_control)
cat >>"$WORK/config.toml" <<'TOML'

[[hotkeys]]
key = "Shift+T"
action = "trail_position"
price_offset = 0.5

[[hotkeys]]
key = "Shift+S"
action = "stop_position"
price_offset = 1
TOML
sim_price "$ctl" 150.60
start_ibkr_tui

# symbol_field: the order entry's focus on an emptied Symbol field (it opens
# there with no active symbol, on Qty with one).
symbol_field() {
  screen | grep -q "Symbol ▌" && return 0
  keys BTab
  for _ in 1 2 3 4 5 6; do keys BSpace; done
}

# bracket_buy: the order entry's bracket, sent; sets ENTRY, TARGET and STOP
# to the order ids the status names.
bracket_buy() {
  keys b
  wait_for " Order Entry"
  symbol_field
  type_text "aapl"
  keys Tab
  type_text "100"
  keys Tab
  for _ in 1 2 3 4 5 6 7 8; do keys BSpace; done
  type_text "150.00"
  keys Tab Tab Tab Tab  # Side, Type, Tif, Target
  wait_for "Target ▌"
  type_text "+0.50"
  wait_for "= 150.50"
  keys Tab
  type_text "-0.30"
  wait_for "= 149.70"
  local before=${ENTRY:-} i
  keys Enter
  # The status may still name the bracket before this one for a moment.
  for ((i = 0; i < 100; i++)); do
    read -r ENTRY TARGET STOP < <(screen | sed -nE 's/.*Bracket ([0-9]+) submitted \(target ([0-9]+), stop ([0-9]+)\).*/\1 \2 \3/p' | head -1) || true
    [ -n "${ENTRY:-}" ] && [ "$ENTRY" != "$before" ] && break
    sleep 0.1
  done
  [ -n "${ENTRY:-}" ] && [ "$ENTRY" != "$before" ] || fail "the bracket did not go"

  escape
  # The exits wait under their entry until it fills.
  wait_for_line "│AAPL +BUY +LIMIT +100\.0 +150\.00 .*WORKING.* $ENTRY " "the entry does not rest"
  local entry_row target_row stop_row
  entry_row=$(row_of Orders "│AAPL +BUY +LIMIT +100\\.0 +150\\.00 .* $ENTRY ")
  target_row=$(row_of Orders "│└ target +SELL +LIMIT +100\\.0 +150\\.50 .*PENDING.* $TARGET ")
  stop_row=$(row_of Orders "│└ stop +SELL +STOP +100\\.0 +-- +149\\.70 .*PENDING.* $STOP ")
  [ -n "$target_row" ] && [ -n "$stop_row" ] || fail "the exits are not listed as pending: $(screen)"
  [ "$target_row" = $((entry_row + 1)) ] && [ "$stop_row" = $((entry_row + 2)) ] ||
    fail "the exits are not under their entry ($entry_row, $target_row, $stop_row)"
  grep -q "order $ENTRY: parent 0 transmit 0" "$WORK/sim.log" || fail "the entry went transmitted"
  grep -q "order $TARGET: parent $ENTRY transmit 0 OCA kestrel-$ENTRY type 1" "$WORK/sim.log" ||
    fail "the target is not an untransmitted child in the OCA group"
  grep -q "order $STOP: parent $ENTRY transmit 1 OCA kestrel-$ENTRY type 1" "$WORK/sim.log" ||
    fail "the stop loss does not transmit the group"
}

leg_ends() {  # ID STATUS
  wait_for_line "│.* $2 .* $1 " "order $1 did not end $2"
}

# The target fills: the stop loss ends cancelled.
bracket_buy
sim_price "$ctl" 149.90
leg_ends "$ENTRY" FILLED
wait_for_line "│└ target +SELL +LIMIT .*WORKING.* $TARGET " "the target does not work once the entry filled"
sim_price "$ctl" 150.60
leg_ends "$TARGET" FILLED
leg_ends "$STOP" CANCELLED

# The stop loss fills: the target ends cancelled.
bracket_buy
sim_price "$ctl" 149.90
leg_ends "$ENTRY" FILLED
sim_price "$ctl" 149.60
leg_ends "$STOP" FILLED
leg_ends "$TARGET" CANCELLED
sim_price "$ctl" 150.60

# Cancelling the entry before it fills cancels everything. Before that, the
# target is modified: it stays in its group.
bracket_buy
keys Tab
select_row Orders "│└ target +SELL +LIMIT .* $TARGET "
keys e
wait_for " Modify Order $TARGET "
wait_for "Price 150.5▌"
keys BSpace
type_text "6"
keys Enter
wait_for "Modified $TARGET"
escape
wait_for_line "│└ target +SELL +LIMIT +100\.0 +150\.60 .* $TARGET " "the target does not show its new price"
grep -q "order $TARGET: parent 0 transmit 1 OCA kestrel-$ENTRY type 1" "$WORK/sim.log" ||
  fail "the modified target left its OCA group"
select_row Orders "│AAPL +BUY +LIMIT +100\\.0 +150\\.00 .* $ENTRY "
keys x
wait_for "Order $ENTRY cancelled"
leg_ends "$ENTRY" CANCELLED
leg_ends "$TARGET" CANCELLED
leg_ends "$STOP" CANCELLED
keys Tab

# A part fill of 40: the exits work for those 40, as the gateway does.
bracket_buy
sim_post "$ctl" /_sim/fill "{\"order_id\":$ENTRY,\"quantity\":40}"
wait_for_line "│└ target +SELL +LIMIT .*WORKING.* $TARGET " "the target does not work after the part fill"
sim_price "$ctl" 150.70
leg_ends "$STOP" CANCELLED
journal_count "SELECT count(*) FROM orders WHERE order_id = '$TARGET' AND filled_quantity = 40" 1 \
  "the target did not fill the 40 the entry gave it"
[ "$(sqlite3 "$HOME/.local/share/kestrel/orders.db" "SELECT count(*) FROM orders WHERE order_id = '$TARGET' AND filled_quantity > 40")" = 0 ] ||
  fail "the target filled more than the entry gave it"
keys Tab
select_row Orders "│AAPL +BUY +LIMIT +100\\.0 +150\\.00 .* $ENTRY "
keys x
wait_for "Order $ENTRY cancelled"
keys Tab

# A trailing sell stop of 0.50 follows the walk up and fills on the way down.
sim_price "$ctl" 150.00
keys s
wait_for " Order Entry"
symbol_field
type_text "aapl"
keys Tab
type_text "10"
keys Tab Tab Tab          # Price, Side, Type
keys Space Space Space Space  # Market, Stop, STP LMT, TRAIL
keys BTab BTab            # Side, Trail
wait_for "Trail ▌"
type_text "0.50"
wait_for "stop 149.50"
keys Enter
wait_for_line "Sent: Order [0-9]+ submitted" "the trailing stop did not go"
TRAIL=$(screen | sed -nE 's/.*Sent: Order ([0-9]+) submitted.*/\1/p' | head -1)
escape
wait_for_line "│AAPL +SELL +TRAIL 0\.50 +10\.0 +-- +149\.50 .* $TRAIL " "the trailing stop is not listed with its trail"
grep -q "order $TRAIL: parent 0 transmit 1 OCA  type 0 trail 0.5" "$WORK/sim.log" || fail "the trail did not go as the aux price"
sim_price "$ctl" 151.00
wait_for_line "│AAPL +SELL +TRAIL 0\.50 +10\.0 +-- +150\.50 .* $TRAIL " "the stop did not follow the price up"
sim_price "$ctl" 151.50
wait_for_line "│AAPL +SELL +TRAIL 0\.50 +10\.0 +-- +151\.00 .* $TRAIL " "the stop did not follow the price up"
sim_price "$ctl" 151.20
sleep 1
screen | grep -qE "│AAPL +SELL +TRAIL 0\.50 +10\.0 +-- +151\.00 .*PENDING.* $TRAIL " || fail "the stop moved against the trader"
sim_price "$ctl" 151.00
wait_for_line "│AAPL +SELL +TRAIL 0\.50 +10\.0 +-- +151\.00 +15[01]\.[0-9]{2} .*FILLED.* $TRAIL " "the trailing stop did not fill"
fill=$(screen | sed -nE "s/.*│AAPL +SELL +TRAIL 0\.50 +10\.0 +-- +151\.00 +(15[01]\.[0-9]{2}) .* $TRAIL .*/\1/p" | head -1)
awk -v f="$fill" 'BEGIN { exit !(f >= 150.97 && f <= 151.00) }' || fail "filled at $fill, not 0.50 below the high of 151.50"

# trail_position trails the whole unprotected position; a stop then finds it protected.
keys T
wait_for_line "Trail AAPL ×90 @ 15[01]\.[0-9]{2} → Order [0-9]+ submitted" "trail_position did not place a trailing stop"
wait_for_line "│AAPL +SELL +TRAIL 0\.50 +90\.0 +-- +15[01]\.[0-9]{2} .*PENDING" "the hotkey's trailing stop is not listed"
keys S
wait_for "AAPL is already protected by stop "
keys q
