#!/usr/bin/env bash
# The market panel's candle chart against kestrel-sim's DXtrade platform in a
# real terminal: with the panel open, candles of the active symbol's prices
# fill in and move; [ and ] change the period. Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-c4rt"
start_dx_sim "$password" --tick-ms 250
start_dx_tui
wait_for "│AAPL"
aapl_active
keys m
wait_for "Chart 15s"
keys '['
wait_for "Chart 5s"

# The chart's rows: those between its title and the prints' header.
chart() { screen | awk '/Chart [0-9]+[sm]/{on=1; next} /Time ET +Price/{on=0} on' | cut -c73-; }
candles() { chart | grep -o '[║█]' | wc -l; }
for ((i = 0; i < 200; i++)); do
  [ "$(chart | grep -c '[║█]')" -ge 1 ] && [ "$(candles)" -ge 4 ] && break
  sleep 0.1
done
[ "$(candles)" -ge 4 ] || fail "no candles on the chart"
chart | grep -qE '◀[0-9]+\.[0-9]{2}' || fail "the last price is not marked"
first=$(chart)
sleep 6
[ "$(chart)" != "$first" ] || fail "the chart does not move"
keys ']'
keys ']'
wait_for "Chart 1m"
keys q
