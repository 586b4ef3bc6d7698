#!/usr/bin/env bash
# The order toolkit on the DXtrade web platform in a real terminal: e moves a
# resting order's price (a cancel, then the replacement once the stream shows
# the cancel), a protective stop for the position, cancel-all of three
# working orders, and flatten answered n, then y.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-9d41"
start_dx_sim "$password"
toolkit_hotkeys
start_dx_tui
wait_for "Positions"
aapl_active

modify_resting "Replaced [0-9]+ → [0-9]+"
type_text "S"
wait_for_line "Stop AAPL ×[0-9]+ @ 1[0-9]{2}\.[0-9]{2} →" "the protective stop was not sent"
wait_for_line '│AAPL +SELL +STOP .*(WORKING|PENDING)' "the protective stop is not resting"
cancel_all_three "^ *[0-9]+ cancelled"
[ "$(working_rows)" = 0 ] || fail "working orders are left after cancel_all"
flatten_no_then_yes
keys q
