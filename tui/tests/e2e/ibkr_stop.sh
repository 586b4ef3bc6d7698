#!/usr/bin/env bash
# A protective sell stop through the TWS API in a real terminal: it rests at
# the gateway, then triggers and fills when kestrel-sim walks the price
# through it; an order above max_order_quantity never reaches the gateway.
# The simulator's web side serves only the price control here.
BUILD=$1
. "$(dirname "$0")/lib.sh"

start_ibkr_sim --dx-port 0
ctl=$(web_control)
printf '\n[precautions]\nmax_order_quantity = 1000\n' >>"$WORK/config.toml"
start_ibkr_tui
sell_stop_walk "$ctl" FILLED
refused_above_max
keys q
