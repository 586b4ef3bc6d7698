#!/usr/bin/env bash
# The order toolkit through the TWS API in a real terminal: e changes a
# resting order in place (same order id, new price), a protective stop for
# the position, cancel-all of three working orders (the gateway's own seed
# orders refuse, and are told), and flatten answered n, then y: the
# positions close with market orders, all but what a seed order still sells.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim
toolkit_hotkeys
start_ibkr_tui
aapl_active

modify_resting "Modified [0-9]+"
grep -qE "tws: client [0-9]+ modifies order [0-9]+" "$WORK/sim.log" || fail "the gateway heard no modification"
[ "$(screen | grep -cE '│AAPL +BUY +LIMIT +7\.0 ')" = 1 ] || fail "the modification left a second order"
type_text "S"
wait_for_line "Stop AAPL ×[0-9]+ @ 1[0-9]{2}\.[0-9]{2} →" "the protective stop was not sent"
wait_for_line '│AAPL +SELL +STOP .*(WORKING|PENDING)' "the protective stop is not resting"
cancel_all_three "[0-9]+ of [0-9]+ cancelled: .*10147"
# The gateway's own SELL 25 NVDA cannot be cancelled from here: the market
# order closes the rest, so the two never sell more than is held.
flatten_no_then_yes '^│NVDA +25\.0 '
keys q
