#!/usr/bin/env bash
# Orders go where the trader meant on the DXtrade web platform, in a real
# terminal: a close of half pressed right after Enter in the account switcher
# is sized from the account it goes to or not sent (never DU111111's half of
# 100 on DU222222, which holds 20), and once the switch is confirmed the
# next order carries DU222222's stock route (ARCA), not the one of the
# account the program connected on; close-half and the protective stop go
# as CLOSING orders naming the position, and a buy as OPENING.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-5c02"
start_dx_sim "$password"
cat >>"$WORK/config.toml" <<'TOML'

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Shift+S"
action = "stop_position"
price_offset = 20
TOML
start_dx_tui
wait_for "Positions"
aapl_active

# The orders the platform was sent: "account quantity route effect code" a line.
orders_sent() {
  curl -sf "$base/_sim/requests" | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if r["method"] == "POST" and r["target"].startswith("/api/orders/single"):
        b = json.loads(r["body"])
        leg = b["legs"][0]
        print(b["accountId"], b["quantity"], b.get("additionalParameters", {}).get("DXBRO_ROUTING", "-"),
              leg["positionEffect"], leg.get("positionCode", "-"))'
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
orders_sent | tail -1 | grep -qE '^DU222222 1(\.0)? ARCA OPENING -$' ||
  fail "the buy on DU222222 does not carry its route, as an opening order: $(orders_sent | tail -1)"

type_text "C"
wait_for_line "Close ½ AAPL ×[0-9]+ @ [0-9]+\.[0-9]{2} →" "close-half on DU222222 was not sent"
sleep 0.5
orders_sent | tail -1 | grep -qE '^DU222222 -[0-9]+(\.0)? ARCA CLOSING [^-]' ||
  fail "close-half is not a CLOSING order naming the position: $(orders_sent | tail -1)"
type_text "S"
wait_for_line "Stop AAPL ×[0-9]+ @ [0-9]+\.[0-9]{2} →" "the protective stop on DU222222 was not sent"
sleep 0.5
orders_sent | tail -1 | grep -qE '^DU222222 -[0-9]+(\.0)? ARCA CLOSING [^-]' ||
  fail "the protective stop is not a CLOSING order naming the position: $(orders_sent | tail -1)"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"
echo "ok"
