#!/usr/bin/env bash
# Orders go where and as the trader meant, through the TWS API in a real
# terminal: among 20 working orders of the same (empty) time the highlight
# stays on the one chosen while new orders come in on top, so the hotkeys
# keep buying its symbol and x cancels it; refusals of the gateway (an
# unknown symbol, a price off its tick) show REJECTED with the reason and
# are journalled; a price typed off the tick is refused in the dialog; a
# second Enter sends nothing; a new symbol brings its own price; a close
# pressed right after an account switch is not sized from the other account.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim --extra-instruments 5 --book-orders 20
start_ibkr_tui

# The gateway's seed orders are 1001..1020 (X001..X005), newest first: the
# fourth row is 1017, a BUY 7 X002 at 6.00, as is 1007.
keys Tab
wait_for_line '│X00[0-9] +(BUY|SELL) +LIMIT' "the seed orders are not listed"
keys j j j
wait_for_line '^  X002  Bid [0-9.]+  Ask [0-9.]+' "the fourth order's symbol is not active"
for press in 1 2; do
  type_text '!'
  wait_for_line "Buy X002 ×1 @ [0-9]+\.[0-9]{2} → Order [0-9]+ (submitted|sent)" "hotkey buy $press was not sent"
  sleep 0.5
done
[ "$(grep -cE 'places order [0-9]+: BUY 1 X002 LMT' "$WORK/sim.log")" = 2 ] ||
  fail "the second hotkey press did not buy the symbol chosen: $(grep -E 'places order' "$WORK/sim.log")"
screen | grep -qE '^  X002  Bid ' || fail "the new orders moved the active symbol"
keys x
wait_for "Cancel"
sleep 0.5
grep -q "may not cancel order 1017 " "$WORK/sim.log" ||
  fail "x did not act on the order chosen: $(grep -E 'cancel' "$WORK/sim.log" | tail -3)"

# Refusals: an unknown symbol (200) and a cent price on a stock traded in
# nickels (110) come back REJECTED with the gateway's reason.
enter_order ZZZZ 1 10
wait_for_line "Order [0-9]+ refused: 200 No security definition" "the unknown symbol was not told refused"
escape
wait_for_line '│ZZZZ +BUY +LIMIT +1\.0 +10\.00 .*REJECTED' "the refused order has no REJECTED row"
enter_order NIKL 1 25.01
wait_for_line "Order [0-9]+ refused: 110 The price does not conform" "the off-tick price was not told refused"
escape
wait_for_line '│NIKL +BUY +LIMIT +1\.0 +25\.01 .*REJECTED' "the 110 refusal has no REJECTED row"
journal_count "SELECT COUNT(*) FROM orders WHERE status = 'REJECTED' AND reject_reason LIKE '200 %'" 1 \
  "the 200 refusal is not journalled with its reason"
journal_count "SELECT COUNT(*) FROM orders WHERE status = 'REJECTED' AND reject_reason LIKE '110 %'" 1 \
  "the 110 refusal is not journalled with its reason"

# Typed off the tick: refused in the dialog, nothing sent.
enter_order AAPL 1 140.005
wait_for "Price must be a multiple of 0.01"
grep -q " AAPL LMT 140.005" "$WORK/sim.log" && fail "the off-tick price went out"

# One Enter, one order.
for _ in 1 2 3 4 5 6 7 8; do keys BSpace; done
type_text "1.50"
keys Enter
wait_for_line "Sent: Order [0-9]+ submitted" "the order did not go"
keys Enter
wait_for "Already sent — change a field to send another"
sleep 0.5
[ "$(grep -cE 'places order [0-9]+: BUY 1 AAPL LMT 1.5 ' "$WORK/sim.log")" = 1 ] || fail "the second Enter sent again"
escape

# A new symbol brings its own price, not the last one's.
keys b
wait_for " Order Entry"
keys BTab
for _ in 1 2 3 4 5 6; do keys BSpace; done
type_text "SPY"
keys Tab
wait_for_line "Price 49[0-9]\.[0-9]{2}|Price 50[0-9]\.[0-9]{2}" "SPY's price was not filled in"
keys BTab
for _ in 1 2 3; do keys BSpace; done
type_text "AAPL"
wait_for_line "Symbol AAPL.*Price 1[0-9]{2}\.[0-9]{2}" "AAPL's price did not replace SPY's"
escape

# Right after a switch to DU222222 (20 AAPL), a close of half is sized from
# the account it goes to, or not sent; never 50 of DU111111's 100 there.
keys Tab
wait_for_line '│AAPL +100' "the AAPL position is not listed"
select_row Positions '│AAPL +100'
wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' "AAPL is not active"
close_half_after_switch
grep -qE "SELL 50 AAPL .* on DU222222" "$WORK/sim.log" && fail "DU111111's half went to DU222222"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
echo "ok"
