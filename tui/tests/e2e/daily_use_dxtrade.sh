#!/usr/bin/env bash
# The DXtrade side at 80x24 and 120x40 against kestrel-sim's web platform:
# a hotkey's answer reads as the order it made (the platform's JSON only in
# the debug log), every figure is whole with the market panel open or not,
# and a cancel shows CANCELLED while the journal keeps the platform's
# CANCELED. Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8

start_dx_sim demo
cat >>"$WORK/config.toml" <<TOML

[tui]
debug_log = "$WORK/debug.log"

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0
TOML

at_size() {
  local w=$1 h=$2
  tmux -L "$SOCK" kill-server 2>/dev/null || true
  SOCK="kestrel-e2e-$$-$w"
  rm -f "$WORK/rc"
  start_tui "$WORK/config.toml" "$w" "$h"
  wait_for " DISCONNECTED"
  keys c
  wait_for " CONNECTED" 40
  wait_for "│AAPL"
  aapl_active
  type_text "!"
  wait_for_line "Buy AAPL ×1 @ [0-9]+\.[0-9]{2} → order [0-9]+ accepted" "${w}x$h: the answer does not name the order"
  screen | grep -q '→ {' && fail "${w}x$h: the platform's JSON is on the status line"
  wait_for_line "│AAPL +BUY +LIMIT +1\.0 .*COMPLETED" "${w}x$h: the buy did not fill" 15
  sleep 1
  figures_whole "${w}x$h"
  entry_whole "${w}x$h"
  if [ "$w" -ge 100 ]; then
    keys m
    wait_for " Market AAPL"
    figures_whole "${w}x$h, market panel open"
    keys m
  fi
}

at_size 80 24
grep -q 'order answer: {' "$WORK/debug.log" || fail "the debug log lacks the platform's answer"
keys q
[ "$(wait_exit)" = 0 ] || fail "q did not end with status 0"

at_size 120 40
# The seed order 11 (BUY 10 AAPL at 120) cancelled: one spelling on screen.
keys Tab
select_row Orders '│AAPL +BUY +LIMIT +10\.0 +120\.00 '
keys x
wait_for_line '│AAPL +BUY +LIMIT +10\.0 +120\.00 .*CANCELLED' "the cancel does not show as CANCELLED"
journal_count "SELECT count(*) FROM orders WHERE status = 'CANCELED'" 1 "the journal does not keep CANCELED"
keys C-c
[ "$(wait_exit)" = 0 ] || fail "Ctrl+C did not end with status 0"
echo ok
