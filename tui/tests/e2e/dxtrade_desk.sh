#!/usr/bin/env bash
# Orders go where the trader meant on the DXtrade web platform, in a real
# terminal: a close of half pressed right after Enter in the account switcher
# is sized from the account it goes to or not sent (never DU111111's half of
# 100 on DU222222, which holds 20), and once the switch is confirmed the
# next order carries DU222222's stock route (ARCA), not the one of the
# account the program connected on.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-5c02"
start_dx_sim "$password"
start_dx_tui
wait_for "Positions"
aapl_active

# The orders the platform was sent: "account quantity route" a line.
orders_sent() {
  curl -sf "$base/_sim/requests" | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if r["method"] == "POST" and r["target"].startswith("/api/orders/single"):
        b = json.loads(r["body"])
        print(b["accountId"], b["quantity"], b.get("additionalParameters", {}).get("DXBRO_ROUTING", "-"))'
}

close_half_after_switch
orders_sent | grep -qE '^DU222222 -50(\.0)? ' && fail "DU111111's half went to DU222222: $(orders_sent)"
orders_sent | grep -qE '^DU111111 ' && fail "an order went to DU111111 after the switch: $(orders_sent)"

wait_for_line '^ dxtrade +DU222222' "the switch to DU222222 was not confirmed"
wait_for_line '│AAPL +[0-9]' "DU222222's AAPL is not listed"
select_row Positions '│AAPL +[0-9]'
wait_for_line '^  AAPL  Bid [0-9.]+  Ask [0-9.]+' "AAPL is not active"
type_text '!'
wait_for_line "Buy AAPL ×1 @ [0-9]+\.[0-9]{2} →" "the buy on DU222222 was not sent"
sleep 0.5
orders_sent | tail -1 | grep -qE '^DU222222 1(\.0)? ARCA$' ||
  fail "the order on DU222222 does not carry its route: $(orders_sent | tail -1)"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
echo "ok"
