#!/usr/bin/env bash
# A DXtrade trading session against kestrel-sim's web platform in a real
# terminal, with the login in a real keyring: connect, moving quotes, a hotkey
# buy at the ask, a cancel, a close with its realised P&L, the journal, quit.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-7c1d"
start_dx_sim "$password" --tick-ms 1500
start_dx_tui
screen | head -1 | grep -q "DU111111  PAPER" || fail "header without the paper account"
wait_for "Positions"
screen | grep -q "Equity [0-9]" || fail "metrics show no figures"

# Tab to the orders and back selects the first position: its symbol becomes
# active and quoted.
keys Tab
keys Tab
quote_line() { screen | grep -E '^  AAPL  Bid [0-9.]+  Ask [0-9.]+  Last [0-9.]+' | head -1 || true; }
for ((i = 0; i < 100; i++)); do [ -n "$(quote_line)" ] && break; sleep 0.1; done
first=$(quote_line)
[ -n "$first" ] || fail "no bid, ask and last for AAPL"
for ((i = 0; i < 100; i++)); do
  now=$(quote_line)
  [ -n "$now" ] && [ "$now" != "$first" ] && break
  sleep 0.1
done
[ "$now" != "$first" ] || fail "the AAPL quote does not move"

# Shift+! buys one share at the ask (no offset in the default binding).
orders_before=$(screen | sed -n 's/.*Orders (\([0-9]*\)).*/\1/p' | head -1)
ask_before=$(quote_line | sed -n 's/.*Ask \([0-9.]*\).*/\1/p')
type_text "!"
wait_for "Buy AAPL ×1 @ "
ask_after=$(quote_line | sed -n 's/.*Ask \([0-9.]*\).*/\1/p')
price=$(screen | sed -n 's/.*Buy AAPL ×1 @ \([0-9.]*\) →.*/\1/p' | head -1)
[ "$price" = "$ask_before" ] || [ "$price" = "$ask_after" ] || fail "hotkey price $price is not the ask ($ask_before / $ask_after)"
wait_for "Orders ($((orders_before + 1)))"
wait_for_line "│AAPL +BUY +LIMIT +1\.0 +$price .* COMPLETED" "the hotkey order is not shown filled"

dx_rest_and_cancel

# r keeps the positions and orders the stream gave: the platform serves them
# only over the stream, and the tables must not blank.
positions_before=$(screen | grep -c "^│[A-Z]" || true)
keys r
wait_for "Refreshed"
sleep 0.5
screen | grep -q "│AAPL " || fail "r emptied the positions"
screen | grep -q "Orders (0)" && fail "r emptied the orders"
[ "$(screen | grep -c "^│[A-Z]" || true)" -ge "$positions_before" ] || fail "r lost rows"

# x on the AAPL position closes it; the closing fill shows its realised P&L.
keys Tab
select_row Positions '│AAPL '
keys x
wait_for "Closing AAPL"
for ((i = 0; i < 100; i++)); do
  closing=$(screen | awk '/┌ Orders/{on=1} on' | grep -E "│AAPL +SELL +MARKET .* COMPLETED" | head -1 || true)
  [ -n "$closing" ] && break
  sleep 0.1
done
[ -n "$closing" ] || fail "no completed closing sale of AAPL"
# Columns: Symbol Side Type Qty Limit Fill P&L Status.
echo "$closing" | grep -qE 'MARKET +[0-9.]+ +-- +[0-9.]+ +[+-]?[0-9]+\.[0-9]{2} +COMPLETED' ||
  fail "the closing fill shows no realised P&L: $closing"

journal_count "select count(distinct status) from orders where status in ('COMPLETED','CANCELED')" 2 \
  "the journal does not hold the COMPLETED and CANCELED states"
journal_count "select count(*) from orders where instrument='AAPL' and limit_price=1.5 and account_id='DU111111'" 2 \
  "the journal does not hold the resting order's states"

keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"

# Secrets never reach the diagnostics: not the password, not a session cookie.
cookies=$(curl -s "$base/_sim/requests" | grep -oE '(JSESSIONID|DXT_SESSION)=[0-9A-Fa-f]+' | cut -d= -f2 | sort -u || true)
[ "$(echo "$cookies" | wc -w)" -ge 3 ] || fail "the simulator's record holds too few session cookies: $cookies"
grep -q "\[wire/http-tx\]" "$WORK/diag.log" || fail "no wire trace on standard error"
for f in "$WORK/diag.log" "$WORK/debug.log"; do
  [ -f "$f" ] || continue
  grep -qF -- "$password" "$f" && fail "the password is in $f"
  for cookie in $cookies; do
    grep -qF -- "$cookie" "$f" && fail "a session cookie is in $f"
  done
done
echo "dxtrade session: ok"
