# Shared helpers for end-to-end checks of kestrel-tui in a real terminal (tmux).
# Each script sets BUILD (the build folder) and gets a scratch folder in $WORK.
set -euo pipefail

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-e2e.XXXXXX")
SOCK="kestrel-e2e-$$"
SIM_PID=
export HOME="$WORK/home"
export APPDATA="$WORK/appdata"
mkdir -p "$HOME" "$APPDATA"

e2e_cleanup() {
  tmux -L "$SOCK" kill-server 2>/dev/null || true
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null || true
  if [ "${E2E_KEEP:-}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "---- screen ----" >&2
  tmux -L "$SOCK" capture-pane -p >&2 2>/dev/null || true
  [ -f "$WORK/diag.log" ] && { echo "---- standard error ----" >&2; tail -20 "$WORK/diag.log" >&2; }
  exit 1
}

screen() { tmux -L "$SOCK" capture-pane -p; }

# screen_has GREP_MODE PATTERN SECONDS: polls the screen with grep -F or -E.
screen_has() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    screen | grep -q "$1" -- "$2" && return 0
    sleep 0.05
  done
  return 1
}

# wait_for TEXT [SECONDS]: until the screen shows TEXT.
wait_for() { screen_has -F "$1" "${2:-10}" || fail "screen never showed: $1"; }

# wait_for_line REGEX MESSAGE [SECONDS]: until a screen line matches the
# extended REGEX; fails with MESSAGE otherwise.
wait_for_line() { screen_has -E "$1" "${3:-10}" || fail "$2"; }

keys() { tmux -L "$SOCK" send-keys "$@"; }

# journal_count SQL MIN MESSAGE: waits up to 4 s until the journal's query SQL
# (a count) reaches MIN, as the journal thread writes a moment after the screen.
journal_count() {
  local db="$HOME/.local/share/kestrel/orders.db" n=0 i
  for ((i = 0; i < 40; i++)); do
    n=$(sqlite3 "$db" "$1" 2>/dev/null || echo 0)
    [ "$n" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "$3 ($n rows)"
}

# row_of TABLE AWK_TEST: the 1-based row of TABLE ("Orders" or "Positions")
# whose screen line passes AWK_TEST, where $0 is the line with its colours
# when COLOURS=1.
row_of() {
  local capture=(capture-pane -p)
  [ "${COLOURS:-}" = 1 ] && capture=(capture-pane -e -p)
  tmux -L "$SOCK" "${capture[@]}" | TABLE="┌ $1" RE="$2" awk 'index($0, ENVIRON["TABLE"]){on=1; next}
    on && /└─/{exit} on && $0 ~ ENVIRON["RE"] {print n; exit} on && /│/{n++}'
}

# select_row TABLE REGEX: with TABLE focused, moves its highlight (which
# stays on the order or position chosen, wherever its row went) to the row
# matching REGEX.
select_row() {
  local row current i
  row=$(row_of "$1" "$2")
  [ -n "$row" ] || fail "no row matching $2 in the $1 table"
  current=$(COLOURS=1 row_of "$1" $'\033\\[44m')
  if [ -z "$current" ]; then
    keys k
    sleep 0.1
    current=$(COLOURS=1 row_of "$1" $'\033\\[44m')
    [ -n "$current" ] || fail "nothing is highlighted in the $1 table"
  fi
  for ((i = current; i < row; i++)); do keys j; done
  for ((i = current; i > row; i--)); do keys k; done
}
# Esc followed by another key within a few milliseconds reads as Alt+key, as in
# any terminal program; a person never types that fast, so the checks pause too.
escape() { keys Escape; sleep 0.2; }
type_text() { tmux -L "$SOCK" send-keys -l -- "$1"; }

# start_sim [ARGS...]: kestrel-sim on a free port (or --tws-port N); sets SIM_PORT.
# With SIM_SIDE=dxtrade the port is the DXtrade web platform's.
start_sim() {
  : >"$WORK/sim.out"
  "$BUILD/sim/kestrel-sim" "$@" >"$WORK/sim.out" 2>>"$WORK/sim.log" &
  SIM_PID=$!
  local i line='tws listening on 127\.0\.0\.1:'
  [ "${SIM_SIDE:-tws}" = dxtrade ] && line='dxtrade listening on http:\/\/127\.0\.0\.1:'
  for ((i = 0; i < 200; i++)); do
    SIM_PORT=$(sed -n "s/^kestrel-sim: $line\([0-9]*\)\$/\1/p" "$WORK/sim.out")
    [ -n "$SIM_PORT" ] && return 0
    sleep 0.05
  done
  fail "kestrel-sim did not start"
}

# start_dx_sim PASSWORD [ARGS...]: the DXtrade web platform for the user
# "trader", that login in the keyring, and $WORK/config.toml for DU111111;
# sets base to the platform's URL.
start_dx_sim() {
  local password=$1
  shift
  SIM_SIDE=dxtrade start_sim --no-tws --dx-port 0 --dx-user trader --dx-password "$password" "$@"
  printf trader | secret-tool store --label="kestrel username" service kestrel account username
  printf '%s' "$password" | secret-tool store --label="kestrel password" service kestrel account password
  base="http://127.0.0.1:$SIM_PORT"
  cat >"$WORK/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "$base/"

[account]
id = "DU111111"
TOML
}

# start_ibkr_sim [ARGS...]: kestrel-sim's TWS gateway on a free port and
# $WORK/config.toml for it, with the debug log in $WORK/debug.log.
start_ibkr_sim() {
  start_sim --tws-port 0 "$@"
  cat >"$WORK/config.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "127.0.0.1:$SIM_PORT"

[tui]
debug_log = "$WORK/debug.log"
TOML
}

stop_sim() {
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=
}

# start_tui CONFIG [WIDTH HEIGHT]: the program in a 120x40 (or WIDTHxHEIGHT)
# terminal; its exit status lands in $WORK/rc.
start_tui() {
  tmux -u -L "$SOCK" new-session -d -x "${2:-120}" -y "${3:-40}" \
    "env HOME='$HOME' APPDATA='$APPDATA' LANG=C.UTF-8 '$BUILD/tui/kestrel-tui' -c '$1' 2>'$WORK/diag.log'; echo \$? >'$WORK/rc'; sleep 30"
}

# wait_exit: until the program has ended; prints its exit status.
wait_exit() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ -s "$WORK/rc" ] && { cat "$WORK/rc"; return 0; }
    sleep 0.05
  done
  fail "the program did not exit"
}

# start_ibkr_tui: the program on $WORK/config.toml (from start_ibkr_sim),
# connected, with the first account's positions listed.
start_ibkr_tui() {
  start_tui "$WORK/config.toml"
  wait_for " DISCONNECTED"
  keys c
  wait_for " CONNECTED" 15
  wait_for "│AAPL"
}

# start_dx_tui: the program on $WORK/config.toml (from start_dx_sim) with its
# debug log in $WORK/debug.log, connected.
start_dx_tui() {
  cat >>"$WORK/config.toml" <<TOML

[tui]
debug_log = "$WORK/debug.log"
TOML
  start_tui "$WORK/config.toml"
  wait_for " DISCONNECTED"
  keys c
  wait_for " CONNECTED" 40
}

# dx_rest_and_cancel: with AAPL active, a resting order from the order entry
# (BUY 7 at 1.50), then x in the orders table cancels it. The dialog opens on
# the quantity, with the active symbol and its ask filled in.
dx_rest_and_cancel() {
  keys b
  wait_for " Order Entry"
  type_text "7"
  keys Tab
  # An emptied price is filled from the quote again, so keep its first digit
  # (AAPL trades at 1xx.xx) and type the rest: 1.50.
  for _ in $(seq 1 5); do keys BSpace; done
  type_text ".50"
  keys Enter
  wait_for "Sent: "
  escape
  keys Tab
  wait_for_line '│AAPL +BUY +LIMIT +7\.0 +1\.50 ' "the resting order is not listed"
  select_row Orders '│AAPL +BUY +LIMIT +7\.0 +1\.50 '
  keys x
  wait_for "Cancelling "
  # One spelling on screen; the journal keeps the platform's CANCELED.
  wait_for "CANCELLED"
}

# dx_enter_buy QUANTITY: with AAPL active, fills the order entry with a buy of
# QUANTITY at 1.50 (keeping the prefilled price's first digit: AAPL trades at
# 1xx.xx) and presses Enter; the dialog stays open.
dx_enter_buy() {
  keys b
  wait_for " Order Entry"
  type_text "$1"
  keys Tab
  for _ in $(seq 1 5); do keys BSpace; done
  type_text ".50"
  keys Enter
}

# ibkr_msft_rest_price QUANTITY: on the order entry's price field for MSFT,
# once the gateway's quote is in, a resting price of 4.50: an empty price takes
# the quote (4xx.xx) again at the next key, so its first digit is kept and
# ".50" typed after it (a Backspace on a still empty price deletes nothing, so the
# quote fills it). The gateway ticks bid and ask one at a time, and a buy
# takes the ask, so the ask must be on screen before the key.
ibkr_msft_rest_price() {
  wait_for_line "MSFT  Bid [0-9.]+  Ask [0-9]" "no ask for MSFT"
  keys BSpace
  wait_for_line "Qty $1 +Price 4[0-9]*\.[0-9]*" "the order entry price does not start at the quote"
  for _ in $(seq 1 8); do
    screen | grep -q 'Price 4▌' && break
    keys BSpace
    sleep 0.2
  done
  type_text ".50"
}

# quit_in_flight [KEY]: q (or KEY: C-c quits the same way) while a command
# waits for a broker that does not answer leaves within 3 s with status 0,
# and the debug log ($WORK/debug.log) says what was left unanswered. Prints
# the milliseconds it took.
quit_in_flight() {
  local started rc elapsed_ms
  started=$(date +%s%N)
  keys "${1:-q}"
  rc=$(wait_exit)
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  [ "$rc" = 0 ] || fail "exit status $rc"
  [ "$elapsed_ms" -lt 3000 ] || fail "${1:-q} took $elapsed_ms ms with a command in flight"
  grep -qE "quitting with [1-9][0-9]* command\(s\) unanswered" "$WORK/debug.log" ||
    fail "the debug log does not say what was left unanswered"
  echo "$elapsed_ms"
}

quote_line() { screen | grep -E '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' | head -1 || true; }

# quotes_move LABEL [TEXT]: the AAPL quote line changes within a few ticks
# (the stream is alive), with TEXT still on the screen when given.
quotes_move() {
  local first now i
  first=$(quote_line)
  for ((i = 0; i < 60; i++)); do
    sleep 0.1
    now=$(quote_line)
    if [ -n "$now" ] && [ "$now" != "$first" ]; then
      [ -z "${2:-}" ] || screen | grep -qF -- "$2" || fail "$1: the screen no longer shows: $2"
      return 0
    fi
  done
  fail "$1: the AAPL quote stopped moving"
}

# sim_price CONTROL_URL LAST [SYMBOL]: kestrel-sim holds the last price of
# SYMBOL (AAPL) at LAST (its bid and ask around it) until the next call.
sim_price() {
  curl -sf -X POST "$1/_sim/price" -H 'Content-Type: application/json' \
    -d "{\"symbol\":\"${3:-AAPL}\",\"last\":$2}" >/dev/null || fail "kestrel-sim refused the price $2"
}

# table_pnl SYMBOL: the orders table's realised P&L of SYMBOL, summed, as "+1.23".
table_pnl() {
  screen | S="│$1 " awk '/┌ Orders/{on=1} on && index($0, ENVIRON["S"]) == 1 {
    for (i = 1; i <= NF; i++) if ($i ~ /^[+-][0-9]+\.[0-9][0-9]$/) t += $i} END {printf "%+.2f", t}'
}

# table_matches_day_rpl BEFORE SYMBOL: waits until the table's P&L of SYMBOL
# is the Day RPL's change from BEFORE (a figure may follow its fill by a
# moment); prints the table's figure.
table_matches_day_rpl() {
  local i pnl
  for ((i = 0; i < 50; i++)); do
    pnl=$(table_pnl "$2")
    awk -v t="$pnl" -v a="$(day_rpl)" -v b="$1" 'BEGIN {d = a - b - t; exit !(d < 0.011 && d > -0.011)}' && break
    sleep 0.1
  done
  echo "$pnl"
}

# sell_stop_walk CONTROL_URL FILLED: with AAPL held at 150, a sell stop of 5
# at 148 from the order entry rests while the price stays above it, then
# triggers and fills (status FILLED) when the price walks through it; the
# journal keeps its stop price.
sell_stop_walk() {
  local ctl=$1 filled=$2
  sim_price "$ctl" 150
  keys s
  wait_for " Order Entry"
  type_text "aapl"
  keys Tab
  type_text "5"
  keys Tab Tab Tab      # Price, Side, Type
  keys Space Space      # Limit, Market, Stop
  keys BTab BTab        # Side, Stop: a stop has no limit price
  wait_for "Stop ▌"
  type_text "148"
  keys Enter
  wait_for "Sent: "
  escape
  local row="│AAPL +SELL +STOP +5\.0 +-- +148\.00 "
  wait_for_line "$row.*(PENDING|WORKING)" "the sell stop is not resting in the orders table"
  sim_price "$ctl" 149
  sleep 1
  screen | grep -qE "$row.*$filled" && fail "the stop filled above its trigger"
  sim_price "$ctl" 147.5
  wait_for_line "$row+14[78]\.[0-9]{2} .*$filled" "the stop did not fill once the price walked through it"
  journal_count "SELECT count(*) FROM orders WHERE order_type = 'STOP' AND stop_price = 148" 1 \
    "the journal lacks the stop price"
}

# refused_above_max: with max_order_quantity = 1000 configured, a buy of 5000
# AAPL from the order entry is refused in the program: kestrel-sim hears of
# no such order.
refused_above_max() {
  keys b
  wait_for " Order Entry"
  for _ in $(seq 1 12); do keys BSpace; done
  type_text "aapl"
  keys Tab
  type_text "5000"
  keys Enter
  wait_for "Order refused: 5000 shares is above max_order_quantity 1000"
  escape
  sleep 0.5
  grep -q "SELL 5 AAPL" "$WORK/sim.log" || fail "the simulator's log does not list the orders it receives"
  grep -q " 5000 AAPL" "$WORK/sim.log" && fail "the simulator received the refused order"
  return 0
}

# toolkit_hotkeys: binds the protective stop (Shift+S, 20 below the last
# price), cancel-all (Shift+K) and flatten (Shift+F) in $WORK/config.toml.
toolkit_hotkeys() {
  cat >>"$WORK/config.toml" <<'TOML'

[[hotkeys]]
key = "Shift+S"
action = "stop_position"
price_offset = 20

[[hotkeys]]
key = "Shift+K"
action = "cancel_all"

[[hotkeys]]
key = "Shift+F"
action = "flatten_all"
TOML
}

# modify_resting DONE_REGEX: with AAPL active and the positions focused, a
# resting buy of 7 at 1.50; e on it in the orders table moves its price to
# 1.25, the status matches DONE_REGEX and the table lists it at 1.25.
modify_resting() {
  dx_enter_buy 7
  wait_for "Sent: "
  escape
  keys Tab
  wait_for_line '│AAPL +BUY +LIMIT +7\.0 +1\.50 ' "the resting order is not listed"
  select_row Orders '│AAPL +BUY +LIMIT +7\.0 +1\.50 '
  keys e
  wait_for " Modify Order "
  wait_for "Price 1.5▌"
  keys BSpace
  type_text "25"
  keys Enter
  wait_for_line "$1" "the modification did not go through"
  escape
  wait_for_line '│AAPL +BUY +LIMIT +7\.0 +1\.25 .*(WORKING|PENDING)' "the table does not show the new price"
  keys Tab
}

# working_rows: the orders table's rows that still work.
working_rows() { screen | awk '/┌ Orders/{on=1} on' | grep -cE '│.*(WORKING|PENDING)' || true; }

# cancel_all_three SAID_REGEX: three resting AAPL buys, then Shift+K; the
# status matches SAID_REGEX and none of the three works any longer.
cancel_all_three() {
  local qty
  for qty in 3 4 6; do
    dx_enter_buy $qty
    wait_for "Sent: "
    escape
    wait_for_line "│AAPL +BUY +LIMIT +$qty\.0 +1\.50 .*(WORKING|PENDING)" "order $qty is not resting"
  done
  type_text "K"
  wait_for_line "$1" "cancel_all did not report its count"
  for qty in 3 4 6; do
    wait_for_line "│AAPL +BUY +LIMIT +$qty\.0 +1\.50 .*CANCEL+ED" "order $qty was not cancelled"
  done
}

# open_positions: rows of the positions table with a quantity other than 0.
open_positions() {
  screen | awk '/┌ Positions/{on=1} /┌ Orders/{on=0} on' | grep -E '^│[A-Z]' | grep -v '^│Symbol ' |
    grep -cvE '^│[A-Z0-9.]+ +0(\.0+)? ' || true
}

# flatten_no_then_yes [LEFT]: Shift+F answered n changes nothing; answered y
# it leaves no open position but, when given, the one row matching LEFT: what
# a working order that could not be cancelled will still close.
flatten_no_then_yes() {
  local before
  before=$(open_positions)
  [ "$before" -gt 0 ] || fail "no open position to flatten"
  type_text "F"
  wait_for_line "Flatten $before positions? and cancel [0-9]+ orders?\? y/n" "flatten did not ask"
  type_text "n"
  wait_for "Nothing flattened"
  sleep 1
  [ "$(open_positions)" = "$before" ] || fail "flatten answered n changed the positions"
  type_text "F"
  wait_for "? y/n"
  type_text "y"
  wait_for "Flatten"
  local left=0
  [ -n "${1:-}" ] && left=1
  for ((i = 0; i < 100; i++)); do
    [ "$(open_positions)" = "$left" ] && break
    sleep 0.1
  done
  [ "$(open_positions)" = "$left" ] || fail "positions are still open after the flatten"
  [ -z "${1:-}" ] || screen | grep -qE "$1" || fail "the position left to its working order is not: $1"
}

# sim_post CONTROL_URL PATH JSON: a control request to kestrel-sim's web side.
sim_post() {
  curl -sf -X POST "$1$2" -H 'Content-Type: application/json' -d "$3" >/dev/null ||
    fail "kestrel-sim refused $2 $3"
}

# reconnects: how many times the program has come back by itself (its debug
# log, $WORK/debug.log, says each).
reconnects() { grep -c "Reconnected after " "$WORK/debug.log" 2>/dev/null || true; }

# back_by_itself WHAT BEFORE [SECONDS]: the line was lost and the program came
# back by itself, with no key pressed, within SECONDS (default 40): RECONNECTING
# then CONNECTED, more reconnects than BEFORE. A quick return can pass
# between two looks at the screen, so the debug log tells the loss.
back_by_itself() {
  local i
  for ((i = 0; i < ${3:-40} * 10; i++)); do
    [ "$(reconnects)" -gt "$2" ] && break
    sleep 0.1
  done
  [ "$(reconnects)" -gt "$2" ] || fail "$1: the program did not come back by itself"
  grep -q "connection lost: .*; reconnecting" "$WORK/debug.log" || fail "$1: no loss in the debug log"
  wait_for " CONNECTED" 5
  screen | head -1 | grep -q " RECONNECTING" && fail "$1: still reconnecting"
  return 0
}

# journal_states ORDER_ID: the order's journalled statuses, one a line, oldest first.
journal_states() {
  sqlite3 "$HOME/.local/share/kestrel/orders.db" \
    "SELECT status FROM orders WHERE order_id = '$1' ORDER BY id" 2>/dev/null || true
}

# once_per_state ORDER_ID: no status of the order is journalled twice.
once_per_state() {
  local repeats
  repeats=$(journal_states "$1" | sort | uniq -d)
  [ -z "$repeats" ] || fail "order $1: a state journalled twice: $repeats"
}

# web_control: the control URL of the simulator started last: its web side,
# started with --dx-port 0.
web_control() {
  local i port=
  for ((i = 0; i < 100; i++)); do
    port=$(sed -n 's/^kestrel-sim: dxtrade listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/sim.out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || fail "kestrel-sim serves no controls"
  echo "http://127.0.0.1:$port"
}

# fill_while_away CONTROL SIDE ORDER_LINE FILLED: with AAPL active, a resting
# buy of 7 at 1.50, then SIDE ("tws" or "dxtrade") goes off the line, the
# simulator fills the order while the program tries to come back, and the
# line returns: the order shows FILLED (the broker's word for it), each of
# its states journalled once. ORDER_LINE is the sed pattern of the
# simulator's log line that holds the order id as \1.
fill_while_away() {
  local ctl=$1 side=$2 id
  dx_enter_buy 7
  wait_for "Sent: "
  escape
  wait_for_line '│([0-9]+ +)?AAPL +BUY +LIMIT +7\.0 +1\.50 .*WORKING' "the resting order is not listed"
  id=$(sed -n "s/$3/\\1/p" "$WORK/sim.log" | tail -1)
  [ -n "$id" ] || fail "the simulator logged no order of 7 AAPL"
  sim_post "$ctl" /_sim/outage "{\"$side\":true}"
  wait_for " RECONNECTING" 10
  sleep 2
  sim_post "$ctl" /_sim/fill "{\"order_id\":$id}"
  sim_post "$ctl" /_sim/outage "{\"$side\":false}"
  wait_for "Reconnected after " 60
  wait_for_line "│([0-9]+ +)?AAPL +BUY .*7\.0 .*$4" "the fill during the outage does not show"
  journal_count "SELECT count(*) FROM orders WHERE order_id = '$id' AND status = '$4'" 1 \
    "the fill during the outage is not journalled"
  once_per_state "$id"
}

# d_stops_the_tries CONTROL SIDE: d while the program waits to try again
# leaves it DISCONNECTED, and no try follows once the line is back.
d_stops_the_tries() {
  sim_post "$1" /_sim/outage "{\"$2\":true}"
  wait_for " RECONNECTING" 10
  keys d
  wait_for " DISCONNECTED"
  sim_post "$1" /_sim/outage "{\"$2\":false}"
  sleep 4
  screen | head -1 | grep -qE " (RECONNECTING|CONNECTED)" && fail "d did not stop the tries"
  return 0
}

# answer_lost_with_the_line CTL SIDE [KEY]: an order, cancel or close has just
# gone out with the simulator holding its answer back (stall_orders_ms); SIDE
# goes off the line, the program says the outcome is unknown (KEY, when
# given, is pressed then: Escape leaves the order entry), the answers come
# back unstalled with the line and the program reconnects by itself.
answer_lost_with_the_line() {
  sim_post "$1" /_sim/outage "{\"$2\":true}"
  wait_for "Outcome unknown — connection lost; check the orders table" 20
  if [ -n "${3:-}" ]; then keys "$3"; sleep 0.2; fi
  sim_post "$1" /_sim/fault '{"stall_orders_ms":0}'
  sim_post "$1" /_sim/outage "{\"$2\":false}"
  wait_for "Reconnected after " 60
  sleep 2
}

# close_half_after_switch: with AAPL active on DU111111 (100 shares), Enter in
# the account switcher on DU222222 (20 shares) and at once close-half: it is
# sized from the account it goes to (10), or not sent.
close_half_after_switch() {
  keys a
  wait_for " Switch Account "
  keys j Enter
  type_text "C"
  wait_for_line "Not sent: the account changed to DU222222 since the key was pressed|Close ½ AAPL ×10 " \
    "the close after the switch was neither refused nor sized from DU222222"
  sleep 1
}

# aapl_active: Tab to the orders and back selects the first position, AAPL,
# which becomes the active symbol once its quote is in.
aapl_active() {
  keys Tab
  keys Tab
  wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' "AAPL is not active"
}

# market_order SIDE_KEY SYMBOL QTY: a market order from the order entry
# (b or s), sent, the dialog closed.
market_order() {
  keys "$1"
  wait_for " Order Entry"
  keys BTab
  for _ in 1 2 3 4 5 6; do keys BSpace; done
  type_text "$2"
  keys Tab
  type_text "$3"
  wait_for_line "$2  Bid [0-9.]+  Ask [0-9.]+" "no $2 quote"
  keys Tab Tab Tab  # Price, Side, Type
  keys Space        # Limit to Market
  wait_for_line " MARKET " "the order type did not change"
  keys Enter
  wait_for_line "Sent: " "the $2 order did not go"
  escape
}

# day_rpl: the Day RPL figure of the metrics box.
day_rpl() { screen | sed -nE 's/.*Day RPL (-?[0-9]+\.[0-9]{2}).*/\1/p' | head -1; }

# day_rpl_moved_by BEFORE PNL: the Day RPL moves from BEFORE by PNL within a cent.
day_rpl_moved_by() {
  local i after
  for ((i = 0; i < 50; i++)); do
    after=$(day_rpl)
    awk -v t="$2" -v a="$after" -v b="$1" 'BEGIN {d = a - b - t; exit !(d < 0.011 && d > -0.011)}' && return 0
    sleep 0.1
  done
  fail "the table's $2 is not the Day RPL's change from $1 to $after"
}

# figures_agree BEFORE PNL SYMBOL: the Day RPL moved from BEFORE by PNL, the
# program quits, and the report's total for SYMBOL is PNL.
figures_agree() {
  day_rpl_moved_by "$1" "$2"
  keys q
  [ "$(wait_exit)" = 0 ] || fail "exit status"
  local report
  report=$(report_pnl "$3")
  [ "$report" = "$2" ] || fail "the report's $3 P&L $report is not the table's $2:
$(cat "$WORK/report.csv")"
}

# report_pnl SYMBOL: today's realised P&L of SYMBOL in `kestrel-tui report`
# of the journal in $HOME, summed, as "+1.23".
report_pnl() {
  local day
  day=$(TZ=America/New_York date +%F)
  "$BUILD/tui/kestrel-tui" report --journal "$HOME/.local/share/kestrel/orders.db" --from "$day" --to "$day" --csv \
    </dev/null | tr -d '\r' >"$WORK/report.csv"
  awk -F, -v s="$1" '$4 == s && $8 != "" {t += $8} END {printf "%+.2f", t}' "$WORK/report.csv"
}

# table_rows TABLE: the lines of TABLE inside its frame, the header first,
# each without the frame (and without a panel beside it).
table_rows() {
  local line on=0
  while IFS= read -r line; do
    if [[ $line == *"┌ $1"* ]]; then on=1; continue; fi
    [ $on = 1 ] || continue
    [[ $line == └* ]] && break
    line=${line#│}
    echo "${line%%│*}"
  done < <(screen)
}

# cells TABLE NAME...: each row of TABLE as NAME=VALUE lines (a blank line
# after each row), cut where each header starts; a column the width left out
# has no NAME. Cells are left-aligned under their headers.
cells() {
  local table=$1 header row i from=0 name pre rest
  shift
  mapfile -t rows < <(table_rows "$table")
  header=${rows[0]}
  local names=() starts=()
  for name in "$@"; do
    rest=${header:from}
    pre=${rest%%"$name"*}
    [ "$pre" = "$rest" ] && continue
    # "Cost" is not the start of "Cost Basis".
    [ "$name" = Cost ] && [[ ${rest:${#pre}} == "Cost Basis"* ]] && continue
    names+=("$name")
    starts+=($((from + ${#pre})))
    from=$((from + ${#pre} + ${#name}))
  done
  for row in "${rows[@]:1}"; do
    [[ $row =~ [^\ ] ]] || continue
    # The hint column has no header: it goes before the cutting.
    row=${row%%x:close*}
    row=${row%%x:cancel*}
    for ((i = 0; i < ${#names[@]}; i++)); do
      local end=${#row}
      ((i + 1 < ${#names[@]})) && end=${starts[i + 1]}
      local cell=${row:${starts[i]}:$((end - starts[i]))}
      cell=${cell#"${cell%%[! ]*}"}
      cell=${cell%"${cell##*[! ]}"}
      echo "${names[i]}=$cell"
    done
    echo
  done
}

# whole VALUE REGEX WHAT: VALUE is a whole figure of the form REGEX.
whole() { [[ $1 =~ $2 ]] || fail "$3: \"$1\" is cut or malformed"; }

# journal_text ID COLUMN FORMAT: the order's latest journalled COLUMN as the
# table writes it, "--" when absent.
journal_text() {
  local v
  v=$(sqlite3 "$HOME/.local/share/kestrel/orders.db" "SELECT $2 FROM orders WHERE order_id = '$1' ORDER BY id DESC LIMIT 1")
  if [ -z "$v" ]; then echo "--"; else awk -v v="$v" -v f="$3" 'BEGIN { x = v + 0; if (x < 0) x = -x; printf f, x }'; fi
}

# figures_whole WHERE: every number on the two tables is whole and is what
# the simulator holds: the seeded positions, and each order as journalled.
figures_whole() {
  local where=$1 name value id qty limit fill seen=0 positions=0
  declare -A row=()
  while IFS= read -r line; do
    if [ -n "$line" ]; then row[${line%%=*}]=${line#*=}; continue; fi
    local symbol=${row[Symbol]:-}
    whole "${row[Qty]:-}" '^-?[0-9]+\.[0-9]$' "$where: $symbol Qty"
    for name in Cost "Cost Basis" Last Value; do
      [ -n "${row[$name]+set}" ] && whole "${row[$name]}" '^(-?[0-9]+\.[0-9]{2}|--)$' "$where: $symbol $name"
    done
    [ -n "${row[Unrl P&L]+set}" ] && whole "${row[Unrl P&L]}" '^([+-][0-9]+\.[0-9]{2}|--)$' "$where: $symbol Unrl P&L"
    [ -n "${row[Realised]+set}" ] && whole "${row[Realised]}" '^([+-][0-9]+\.[0-9]{2}|\?|)$' "$where: $symbol Realised"
    case $symbol in
      AAPL) [[ ${row[Qty]} =~ ^10[0-9]\.0$ ]] || fail "$where: AAPL held ${row[Qty]}" ;;  # 100 and the buys
      TSLA) [ "${row[Qty]}" = -50.0 ] || fail "$where: TSLA held ${row[Qty]}" ;;
      NVDA) [ "${row[Qty]}" = 200.0 ] || fail "$where: NVDA held ${row[Qty]}" ;;
    esac
    positions=$((positions + 1))
    row=()
  done < <(cells Positions Symbol Qty Cost "Cost Basis" Last Value "Unrl P&L" Realised)
  [ "$positions" -ge 3 ] || fail "$where: $positions positions on screen"
  while IFS= read -r line; do
    if [ -n "$line" ]; then row[${line%%=*}]=${line#*=}; continue; fi
    id=${row[Id]:-}
    whole "$id" '^[0-9]+$' "$where: order Id"
    qty=$(journal_text "$id" quantity "%.1f")
    limit=$(journal_text "$id" limit_price "%.2f")
    [ "${row[Qty]}" = "$qty" ] || fail "$where: order $id Qty ${row[Qty]}, journalled $qty"
    [ "${row[Limit]}" = "$limit" ] || fail "$where: order $id Limit ${row[Limit]}, journalled $limit"
    if [ -n "${row[Fill]+set}" ]; then
      fill=$(journal_text "$id" average_price "%.2f")
      # The gateway's 0 for an order without fills shows as "--".
      [ "$fill" = 0.00 ] && fill=--
      [ "${row[Fill]}" = "$fill" ] || fail "$where: order $id Fill ${row[Fill]}, journalled $fill"
    fi
    [ -n "${row[Stop]+set}" ] && whole "${row[Stop]}" '^([0-9]+\.[0-9]{2}|)$' "$where: order $id Stop"
    [ -n "${row["Time ET"]+set}" ] && whole "${row["Time ET"]}" '^[0-9]{2}:[0-9]{2}:[0-9]{2}$' "$where: order $id Time"
    seen=$((seen + 1))
    row=()
  done < <(cells Orders Symbol Side Type Qty Limit Stop Fill "P&L" Status "Time ET" Id)
  [ "$seen" -ge 3 ] || fail "$where: $seen orders on screen"
}

# entry_whole: the order entry shows every field and SEND.
entry_whole() {
  keys b
  wait_for " Order Entry"
  local text
  text=$(screen)
  for part in "Symbol AAPL" "Qty" "Price" "Stop" "Side" " BUY " " SELL " "Type" " LIMIT " " MARKET " " STOP " \
    " STP LMT " "TIF" " DAY " " GTC " " SEND "; do
    grep -qF -- "$part" <<<"$text" || fail "$1: the order entry lacks \"$part\""
  done
  escape
}

# enter_order SYMBOL QTY PRICE: a limit buy typed into the order entry and
# sent with Enter; the dialog stays open.
enter_order() {
  keys b
  wait_for " Order Entry"
  keys BTab
  for _ in 1 2 3 4 5 6; do keys BSpace; done
  type_text "$1"
  keys Tab
  type_text "$2"
  keys Tab
  for _ in 1 2 3 4 5 6 7 8; do keys BSpace; done
  type_text "$3"
  keys Enter
}

# watch_config SYMBOLS...: a [watchlist] of SYMBOLS in $WORK/config.toml.
watch_config() {
  local list="" s
  for s in "$@"; do list+="\"$s\", "; done
  printf '\n[watchlist]\nsymbols = [%s]\n' "${list%, }" >>"$WORK/config.toml"
}

# watched_in_file: the watchlist of $WORK/config.toml, one symbol a line.
watched_in_file() {
  awk '/^\[watchlist\]/{on=1; next} /^\[/{on=0} on && /^symbols/' "$WORK/config.toml" | grep -oE '"[^"]+"' | tr -d '"'
}

# position_valued SYMBOL LAST: the positions table values SYMBOL at LAST:
# Value is quantity × LAST and Unrl P&L is Value − quantity × cost basis.
position_valued() {
  local i
  for ((i = 0; i < 100; i++)); do
    screen | awk -v s="│$1" -v last="$2" '/┌ Positions/{on=1} /┌ Orders/{on=0}
      on && $1 == s {v = $2 * last; u = v - $2 * $4
        ok = ($5 == sprintf("%.2f", last)) && ($6 - v < 0.006 && v - $6 < 0.006) && ($7 - u < 0.006 && u - $7 < 0.006)}
      END {exit !ok}' && return 0
    sleep 0.1
  done
  fail "$1 is not valued at $2"
}

# watch_row SYMBOL: the watchlist's line of SYMBOL.
watch_row() { screen | awk -v s="│$1" '/┌ Watchlist/{on=1} on && /└/{exit} on && $1 == s {print; exit}'; }

# watch_row_ticks SYMBOL: the watchlist's row of SYMBOL shows a quote that changes.
watch_row_ticks() {
  local first now i
  wait_for_line "│$1 +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2} +[0-9]+\.[0-9]{2}" "the watchlist does not quote $1" 15
  first=$(watch_row "$1")
  for ((i = 0; i < 100; i++)); do
    sleep 0.1
    now=$(watch_row "$1")
    [ -n "$now" ] && [ "$now" != "$first" ] && return 0
  done
  fail "the watchlist's $1 does not tick"
}

# watchlist_round: with the watchlist of the configuration MSFT X001 X002
# X003 X004 and the positions focused, the watchlist ticks; w adds the
# active symbol and Delete removes MSFT, in the file too; Enter on X001
# makes it active and the hotkey ! buys it.
watchlist_round() {
  local active
  keys Tab Tab
  wait_for "┌ Watchlist (5) — Tab:switch"
  watch_row_ticks MSFT
  watch_row_ticks X003
  # Passing the orders made their first row's symbol active.
  active=$(screen | sed -n 6p | awk '{print $1}')
  [ -n "$active" ] || fail "no active symbol"
  keys w
  wait_for "$active added to the watchlist"
  wait_for "┌ Watchlist (6)"
  [ "$(watched_in_file | tr '\n' ' ')" = "MSFT X001 X002 X003 X004 $active " ] ||
    fail "the file's watchlist after w: $(watched_in_file | tr '\n' ' ')"
  keys DC
  wait_for "MSFT removed from the watchlist"
  [ "$(watched_in_file | tr '\n' ' ')" = "X001 X002 X003 X004 $active " ] ||
    fail "the file's watchlist after Delete: $(watched_in_file | tr '\n' ' ')"
  keys Enter
  wait_for "X001 is active"
  wait_for_line '^  X001  Bid [0-9.]+  Ask [0-9.]+' "X001 is not the active symbol"
  type_text '!'
  wait_for_line "Buy X001 ×1 @ [0-9]+\.[0-9]{2} →" "the hotkey did not buy X001"
}
