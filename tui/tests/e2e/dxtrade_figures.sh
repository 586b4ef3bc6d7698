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
rpl_before=$(day_rpl)

market_order b MSFT 2
wait_for_line '│MSFT +BUY +MARKET +2\.0 .*COMPLETED' "the first buy did not fill"
sleep 1
market_order b MSFT 3
wait_for_line '│MSFT +BUY +MARKET +3\.0 .*COMPLETED' "the second buy did not fill"
market_order s MSFT 5
sale='│MSFT +SELL +MARKET +5\.0 +-- +[0-9.]+ +([+-][0-9]+\.[0-9]{2}) +COMPLETED'
wait_for_line "$sale" "the sale shows no realised P&L"
table_pnl=$(screen | sed -nE "s/.*$sale.*/\1/p" | head -1)
figures_agree "$rpl_before" "$table_pnl" MSFT
echo "ok (realised $table_pnl, Day RPL from $rpl_before)"
