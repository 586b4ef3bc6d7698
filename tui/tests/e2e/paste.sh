#!/usr/bin/env bash
# Pasted text against kestrel-sim in a real terminal: "!!" pasted on the main
# screen sends no order although "!" is a buy hotkey; pasted into the order
# entry's quantity it types the digits, and its line break does not send.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim
cat >>"$WORK/config.toml" <<TOML

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0
TOML
start_tui "$WORK/config.toml"
wait_for " DISCONNECTED"
keys c
wait_for " CONNECTED"
# Tab to the orders and back selects the first position, AAPL: the hotkey's symbol.
keys Tab
keys Tab
wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' "no quote for AAPL"

# paste TEXT: as tmux pastes, with the markers only if the program asked for them.
paste_text() {
  tmux -L "$SOCK" set-buffer -b kestrel "$1"
  tmux -L "$SOCK" paste-buffer -p -d -b kestrel
}
buys() { grep -c "places order [0-9]*: BUY $1 AAPL" "$WORK/sim.log" || true; }

paste_text '!!'
type_text $'\e[200~!!\r\e[201~'
# Keys and pastes are handled in order and the hotkey's order goes out after
# anything the pastes sent: once it is in, the simulator must hold just that one.
type_text "!"
wait_for "Buy AAPL ×1 @ "
for ((i = 0; i < 50; i++)); do [ "$(buys 1)" -ge 1 ] && break; sleep 0.1; done
[ "$(buys 1)" = 1 ] || fail "the simulator received $(buys 1) buys of 1 AAPL, not only the typed hotkey's"
grep -q "^paste of 2 characters ignored: no text field has the focus$" "$WORK/debug.log" ||
  fail "the debug log does not say the paste was ignored"
grep -q "^paste of 3 characters ignored: no text field has the focus$" "$WORK/debug.log" ||
  fail "the debug log does not say the typed-in paste was ignored"

# The order entry opens on the quantity with the price from the quote: a
# line break taken for Enter would send the order, in the same frame.
keys b
wait_for " Order Entry"
paste_text $'1x2\n'
wait_for "Qty 12▌"
screen | grep -q "Tab:next field   ←→ Space:toggle   Enter:send   Esc:back" ||
  fail "the pasted line break did something in the order entry"
escape
keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"
[ "$(buys 12)" = 0 ] || fail "the pasted quantity was sent"
echo "paste: ok"
