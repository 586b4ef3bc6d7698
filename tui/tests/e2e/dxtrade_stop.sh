#!/usr/bin/env bash
# A protective sell stop on the DXtrade web platform in a real terminal: it
# rests, then triggers and fills when kestrel-sim walks the price through it;
# an order above max_order_quantity never reaches the platform.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-5b2e"
start_dx_sim "$password"
printf '\n[precautions]\nmax_order_quantity = 1000\n' >>"$WORK/config.toml"
start_dx_tui
wait_for "Positions"
sell_stop_walk "$base" COMPLETED
refused_above_max
keys q
