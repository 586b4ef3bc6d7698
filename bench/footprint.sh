#!/usr/bin/env bash
# Memory and idle CPU of kestrel-tui connected to kestrel-sim with a large
# book (500 orders, 200 positions), in a real 200x60 terminal (tmux), on the
# TWS side and on the DXtrade side (in a private keyring).
#
#   bench/footprint.sh BUILD            both sides
#   bench/footprint.sh BUILD tws|dxtrade
#
# Prints FIGURE memory_<side>_mb (VmRSS, MiB), memory_<side>_pss_mb,
# memory_<side>_anon_mb and idle_cpu_<side>_percent (processor time over
# IDLE_SECONDS, % of one core, as the scheduler counts it).
# The sides run one after the other: two programs at once would share pages
# and halve each one's Pss.
# Idle: no key after connecting; the simulator at its default tick and P&L
# periods, as a gateway keeps sending.
set -euo pipefail
BUILD=$(cd "${1:?usage: footprint.sh BUILD [tws|dxtrade]}" && pwd)
SIDE=${2:-}
ORDERS=${FOOTPRINT_ORDERS:-500}
POSITIONS=${FOOTPRINT_POSITIONS:-200}
IDLE_SECONDS=${IDLE_SECONDS:-30}

if [ -z "$SIDE" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  rc=0
  bash "$here/footprint.sh" "$BUILD" tws || rc=1
  "$here/../scripts/with-keyring" bash "$here/footprint.sh" "$BUILD" dxtrade || rc=1
  exit $rc
fi

. "$(dirname "$0")/../tui/tests/e2e/lib.sh"

# The first account's own seed orders (2) and positions (4, one of them flat,
# which the TWS side does not list) count towards the totals on screen; one
# account keeps the others' away.
seed_positions=4
[ "$SIDE" = tws ] && seed_positions=3
book=(--accounts DU111111 --book-orders $((ORDERS - 2)) --book-positions $((POSITIONS - seed_positions)))
case $SIDE in
  tws)
    start_sim --tws-port 0 "${book[@]}"
    cat >"$WORK/config.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "127.0.0.1:$SIM_PORT"
TOML
    start_tui "$WORK/config.toml"
    tmux -L "$SOCK" resize-window -x 200 -y 60
    wait_for " DISCONNECTED"
    keys c
    wait_for " CONNECTED" 40
    ;;
  dxtrade)
    # A live platform keeps an idle stream alive; without a word for 30 s the
    # program takes the line for lost and reconnects.
    start_dx_sim "fp-Pw-$$" "${book[@]}" --dx-ping-ms 10000
    start_dx_tui
    tmux -L "$SOCK" resize-window -x 200 -y 60
    ;;
  *) fail "unknown side $SIDE" ;;
esac
wait_for "Orders ($ORDERS)" 40
wait_for "Positions ($POSITIONS)" 40
[ "$(tmux -L "$SOCK" display -p '#{window_width}x#{window_height}')" = 200x60 ] || fail "the terminal is not 200x60"

pane=$(tmux -L "$SOCK" list-panes -F '#{pane_pid}')
pid=$(ps -o pid= --ppid "$pane" | head -1 | tr -d ' ')
[ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kestrel-tui ] || fail "no kestrel-tui under the terminal's shell"

# The snapshot's work and the first frames settle before anything is read.
sleep 3
# Nanoseconds on a processor, every thread, from the scheduler's own count:
# the clock-tick figures of /proc/PID/stat charge a whole tick to whoever runs
# when it strikes, and a loop woken by timers runs just then.
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{s += $1} END {printf "%d\n", s}'; }
t0=$(date +%s%N)
c0=$(cpu_ns)
sleep "$IDLE_SECONDS"
c1=$(cpu_ns)
t1=$(date +%s%N)
# Still connected and untouched: a dropped feed would make the figure look good.
screen | grep -q " CONNECTED" || fail "no longer connected after the idle period"

rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
pss_kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
# The program's own memory (heap, arenas, stacks), apart from the file pages of
# the binary and its libraries.
anon_kb=$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup")
awk -v s="$SIDE" -v rss="$rss_kb" -v pss="$pss_kb" -v anon="$anon_kb" -v dc=$((c1 - c0)) -v ns=$((t1 - t0)) 'BEGIN {
  printf "FIGURE memory_%s_mb %.2f\n", s, rss / 1024
  printf "FIGURE memory_%s_pss_mb %.2f\n", s, pss / 1024
  printf "FIGURE memory_%s_anon_mb %.2f\n", s, anon / 1024
  printf "FIGURE idle_cpu_%s_percent %.3f\n", s, 100 * dc / ns
}'
if [ -n "${FOOTPRINT_SMAPS:-}" ]; then cp "/proc/$pid/smaps" "$FOOTPRINT_SMAPS.$SIDE"; fi
