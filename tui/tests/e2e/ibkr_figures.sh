#!/usr/bin/env bash
# Figures that add up, through the TWS API in a real terminal: with 100 AAPL
# held, two buys at two prices, a partial close at market and a protective
# stop that fires; the sum of the orders table's realised P&L, the report's
# total for AAPL and the change in the gateway's Day RPL agree within a cent
# (the gateway's own figures, from its commission reports), also after a
# restart of the program.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim --dx-port 0
ctl=$(web_control)
toolkit_hotkeys
start_ibkr_tui
aapl_active
sim_price "$ctl" 150
wait_for_line "Day RPL -?[0-9]+\.[0-9]{2}" "no Day RPL"
rpl_before=$(day_rpl)

market_order b AAPL 2
wait_for_line '│AAPL +BUY +MARKET +2\.0 .*FILLED' "the first buy did not fill"
sim_price "$ctl" 151
market_order b AAPL 3
wait_for_line '│AAPL +BUY +MARKET +3\.0 .*FILLED' "the second buy did not fill"
market_order s AAPL 50
wait_for_line '│AAPL +SELL +MARKET +50\.0 .* [+-][0-9]+\.[0-9]{2} +FILLED' "the partial close shows no realised P&L"
type_text "S"
wait_for_line "Stop AAPL ×55 @ 131\.[0-9]{2} → Order [0-9]+" "the protective stop was not sent"
wait_for_line '│AAPL +SELL +STOP +55\.0 .*(WORKING|PENDING)' "the protective stop is not resting"
sim_price "$ctl" 130
wait_for_line '│AAPL +SELL +STOP +55\.0 .* [+-][0-9]+\.[0-9]{2} +FILLED' "the stop that fired shows no realised P&L" 15

pnl=$(table_matches_day_rpl "$rpl_before" AAPL)
figures_agree "$rpl_before" "$pnl" AAPL
for id in 1003 1004; do once_per_state "$id"; done

# Started again, the program hears of these orders from their executions
# alone: they keep their type and prices from the journal, show the same
# figures, and nothing of them is journalled twice.
tmux -L "$SOCK" kill-server 2>/dev/null || true
rm -f "$WORK/rc"
start_tui "$WORK/config.toml"
wait_for " DISCONNECTED"
keys c
wait_for " CONNECTED" 15
wait_for_line '│AAPL +SELL +STOP +55\.0 +-- +131\.00 .*FILLED' "after a restart the stop lost its terms"
wait_for_line '│AAPL +BUY +MARKET +2\.0 .*FILLED' "after a restart the first buy lost its type"
for ((i = 0; i < 50; i++)); do
  [ "$(table_pnl AAPL)" = "$pnl" ] && break
  sleep 0.1
done
[ "$(table_pnl AAPL)" = "$pnl" ] || fail "after a restart the table's P&L is $(table_pnl AAPL), not $pnl"
keys q
[ "$(wait_exit)" = 0 ] || fail "exit status after the restart"
for id in 1001 1002 1003 1004; do once_per_state "$id"; done
echo "ok (realised $pnl, Day RPL from $rpl_before)"
