#!/usr/bin/env bash
# Figures that add up, on the DXtrade web platform in a real terminal: MSFT,
# flat at the start, is bought at two prices, partly sold, and the rest closed
# by a protective stop that fires; the orders table's realised P&L, the
# report's total for MSFT and the change in the platform's Day RPL agree
# within a cent (flat to flat, first in first out and the platform's average
# cost come to the same total).
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_dx_sim "e2e-Pw-$$-figures" --tick-ms 400
toolkit_hotkeys
start_dx_tui
wait_for "Positions"
aapl_active
sim_price "$base" 410 MSFT
wait_for_line "Day RPL -?[0-9]+\.[0-9]{2}" "no Day RPL"
rpl_before=$(day_rpl)

market_order b MSFT 2
wait_for_line '│MSFT +BUY +MARKET +2\.0 .*COMPLETED' "the first buy did not fill"
sim_price "$base" 411 MSFT
market_order b MSFT 3
wait_for_line '│MSFT +BUY +MARKET +3\.0 .*COMPLETED' "the second buy did not fill"
market_order s MSFT 2
wait_for_line '│MSFT +SELL +MARKET +2\.0 .* [+-][0-9]+\.[0-9]{2} +COMPLETED' "the partial sale shows no realised P&L"
select_row Positions '│MSFT '
wait_for_line '^  MSFT  Bid [0-9.]+  Ask [0-9.]+' "MSFT is not active"
type_text "S"
wait_for_line "Stop MSFT ×3 @ 391\.00 →" "the protective stop was not sent"
wait_for_line '│MSFT +SELL +STOP +3\.0 .*(WORKING|PENDING)' "the protective stop is not resting"
sim_price "$base" 390 MSFT
wait_for_line '│MSFT +SELL +STOP +3\.0 .* [+-][0-9]+\.[0-9]{2} +COMPLETED' "the stop that fired shows no realised P&L" 15
table_pnl=$(table_matches_day_rpl "$rpl_before" MSFT)
figures_agree "$rpl_before" "$table_pnl" MSFT
echo "ok (realised $table_pnl, Day RPL from $rpl_before)"
