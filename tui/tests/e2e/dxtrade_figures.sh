#!/usr/bin/env bash
# Figures that add up, on the DXtrade web platform in a real terminal: MSFT,
# flat at the start, is bought twice and sold whole; the orders table's
# realised P&L of the sale, the report's total for MSFT and the change in
# the platform's Day RPL agree within a cent.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_dx_sim "e2e-Pw-$$-figures" --tick-ms 400
start_dx_tui
wait_for "Positions"
aapl_active
wait_for_line "Day RPL -?[0-9]+\.[0-9]{2}" "no Day RPL"
day_rpl() { screen | sed -nE 's/.*Day RPL (-?[0-9]+\.[0-9]{2}).*/\1/p' | head -1; }
rpl_before=$(day_rpl)

# order SIDE_KEY QTY: MSFT at market, from the order entry.
order() {
  keys "$1"
  wait_for " Order Entry"
  keys BTab
  for _ in 1 2 3 4 5 6; do keys BSpace; done
  type_text "MSFT"
  keys Tab
  type_text "$2"
  wait_for_line "MSFT  Bid [0-9.]+  Ask [0-9.]+" "no MSFT quote"
  keys Tab Tab Tab  # Price, Side, Type
  keys Space        # Limit to Market
  wait_for_line " MARKET " "the order type did not change"
  keys Enter
  wait_for_line "Sent: " "the MSFT order did not go"
  escape
}
order b 2
wait_for_line '│MSFT +BUY +MARKET +2\.0 .*COMPLETED' "the first buy did not fill"
sleep 1
order b 3
wait_for_line '│MSFT +BUY +MARKET +3\.0 .*COMPLETED' "the second buy did not fill"
order s 5
sale='│MSFT +SELL +MARKET +5\.0 +-- +[0-9.]+ +([+-][0-9]+\.[0-9]{2}) +COMPLETED'
wait_for_line "$sale" "the sale shows no realised P&L"
table_pnl=$(screen | sed -nE "s/.*$sale.*/\1/p" | head -1)
for ((i = 0; i < 50; i++)); do
  [ "$(day_rpl)" != "$rpl_before" ] && break
  sleep 0.1
done
rpl_after=$(day_rpl)
awk -v t="$table_pnl" -v a="$rpl_after" -v b="$rpl_before" 'BEGIN {d = a - b - t; exit !(d < 0.011 && d > -0.011)}' ||
  fail "the table's $table_pnl is not the Day RPL's change from $rpl_before to $rpl_after"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status"

day=$(TZ=America/New_York date +%F)
"$BUILD/tui/kestrel-tui" report --journal "$HOME/.local/share/kestrel/orders.db" --from "$day" --to "$day" --csv \
  </dev/null | tr -d '\r' >"$WORK/report.csv"
report_pnl=$(awk -F, '$4 == "MSFT" && $8 != "" {s += $8} END {printf "%+.2f", s}' "$WORK/report.csv")
[ "$report_pnl" = "$table_pnl" ] || fail "the report's MSFT P&L $report_pnl is not the table's $table_pnl:
$(cat "$WORK/report.csv")"
echo "ok (realised $table_pnl, Day RPL $rpl_before → $rpl_after)"
