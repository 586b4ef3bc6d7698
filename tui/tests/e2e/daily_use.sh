#!/usr/bin/env bash
# What a trader who lives in a terminal expects, at 80x24, 120x40 and 200x60
# against kestrel-sim's gateway: every figure whole (each orders cell as the
# journal holds it, each position as the simulator seeds it), the order entry
# whole, Ctrl+Z then fg redraws, Ctrl+C quits with status 0; the settings go
# to the -c file; a bad hotkey stops the start; NO_COLOR screens have no colour.
BUILD=$1
. "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8

start_ibkr_sim
cat >>"$WORK/config.toml" <<'TOML'

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0
price_offset = 0.25
TOML

# The program as the job of an interactive shell in a WxH terminal, so that
# Ctrl+Z stops it as job control does and fg brings it back; its exit
# status lands in $WORK/rc. Extra environment in ENV_EXTRA.
start_in_shell() {
  rm -f "$WORK/rc"
  cat >"$WORK/run.sh" <<SH
env HOME='$HOME' APPDATA='$APPDATA' LANG=C.UTF-8 ${ENV_EXTRA:-} '$BUILD/tui/kestrel-tui' -c '$WORK/config.toml' 2>'$WORK/diag.log'
echo \$? >'$WORK/rc'
SH
  # A fresh server each time: a new session on one still shutting down fails.
  tmux -L "$SOCK" kill-server 2>/dev/null || true
  RUNS=$((${RUNS:-0} + 1))
  SOCK="kestrel-e2e-$$-$RUNS"
  tmux -u -L "$SOCK" new-session -d -x "$1" -y "$2" "env PS1='sh\$ ' TERM=screen bash --norc --noprofile -i"
  sleep 0.3
  type_text "bash '$WORK/run.sh'"
  keys Enter
  wait_for " DISCONNECTED"
}

session_at() {
  local w=$1 h=$2
  start_in_shell "$w" "$h"
  keys c
  wait_for " CONNECTED" 15
  wait_for "│AAPL"
  aapl_active
  type_text "!"
  wait_for_line "Buy AAPL ×1 @ [0-9]+\.[0-9]{2} → Order [0-9]+" "$w x $h: the hotkey buy did not go"
  wait_for_line "│AAPL +BUY +(LMT|LIMIT) +1\.0 .*(Filled|FILLED)" "$w x $h: the buy did not fill" 15
  sleep 1  # the journal writes a moment after the screen
  figures_whole "${w}x$h"
  entry_whole "${w}x$h"
  keys m
  if [ "$w" -ge 100 ]; then
    wait_for " Market AAPL"
    figures_whole "${w}x$h, market panel open"
  else
    wait_for " Market AAPL"
    keys x
    wait_for "Close the market panel (m) to act on a row"
    keys e
    screen | grep -q " Modify Order" && fail "${w}x$h: e opened a row the panel hides"
  fi
  keys m
  if [ "$w" = 200 ]; then
    # "Switching to" gives way to the result once the gateway has switched.
    keys a
    wait_for " Switch Account "
    keys j Enter
    wait_for "Switched to DU222222"
    screen | head -1 | grep -q "DU222222  PAPER" || fail "the header does not show the new account"
  fi

  # Ctrl+Z gives the terminal back to the shell; fg redraws the screen whole.
  keys C-z
  wait_for "Stopped"
  screen | grep -q " CONNECTED" && fail "${w}x$h: the screen stayed after Ctrl+Z"
  type_text "fg"
  keys Enter
  wait_for " CONNECTED"
  wait_for "│AAPL"
  # Ctrl+C quits as q does; it is not c.
  keys C-c
  local rc
  rc=$(wait_exit)
  [ "$rc" = 0 ] || fail "${w}x$h: Ctrl+C ended with status $rc"
}

# The settings dialog saves to the -c file, never to $APPDATA.
start_in_shell 80 24
escape
wait_for " Configuration "
keys Tab        # Gateway
keys Tab        # Client ID
type_text "7"
keys Enter
wait_for "Config saved"
grep -qx "client_id = 7" "$WORK/config.toml" || fail "the -c file was not written: $(cat "$WORK/config.toml")"
[ -e "$APPDATA/kestrel/config.toml" ] && fail "the settings went to \$APPDATA"
grep -q 'key = "Shift+!"' "$WORK/config.toml" || fail "the saved file lost its hotkeys"
type_text "q"
[ "$(wait_exit)" = 0 ] || fail "q did not end with status 0"

for size in "80 24" "120 40" "200 60"; do
  # shellcheck disable=SC2086
  session_at $size
done

# A LIVE account is marked White on Red; with NO_COLOR the screen carries no
# colour at all, the marks by reverse video.
stop_sim
start_sim --tws-port 0 --live
sed -i "s/127\.0\.0\.1:[0-9]*\"/127.0.0.1:$SIM_PORT\"/" "$WORK/config.toml"
sed -i 's/^allow_live = false/allow_live = true/' "$WORK/config.toml"
grep -qx "allow_live = true" "$WORK/config.toml" || fail "no allow_live in the saved file"
start_in_shell 120 40
keys c
wait_for " CONNECTED" 15
wait_for "│AAPL"
tmux -L "$SOCK" capture-pane -e -p | head -1 | grep -qE $'\033\\[[0-9;]*(37;41|41;37)[0-9;]*mLIVE|\033\\[1m\033\\[37m\033\\[41mLIVE' ||
  tmux -L "$SOCK" capture-pane -e -p | head -1 | grep -qE $'41m[^\033]*LIVE' || fail "LIVE is not White on Red"
keys C-c
[ "$(wait_exit)" = 0 ] || fail "Ctrl+C did not end with status 0"

ENV_EXTRA="NO_COLOR=1" start_in_shell 120 40
keys c
wait_for " CONNECTED" 15
wait_for "│AAPL"
keys Tab
sleep 0.5
# tmux writes 39 and 49 (default colours) after each reset: those are no colour.
coloured=$(tmux -L "$SOCK" capture-pane -e -p | grep -cE $'\033\\[([0-9]+;)*(3[0-8]|4[0-8]|9[0-7]|10[0-7])(;[0-9]+)*m' || true)
[ "$coloured" = 0 ] || fail "NO_COLOR: $coloured lines carry colour codes"
tmux -L "$SOCK" capture-pane -e -p | head -1 | grep -qE $'\033\\[([0-9;]*;)?7(;[0-9;]*)?m[^\033]*LIVE' ||
  fail "NO_COLOR: LIVE is not in reverse video"
[ "$(tmux -L "$SOCK" capture-pane -e -p | grep -cE $'\033\\[([0-9;]*;)?7(;[0-9;]*)?m')" -ge 2 ] ||
  fail "NO_COLOR: the selection is not in reverse video"
keys C-c
[ "$(wait_exit)" = 0 ] || fail "Ctrl+C did not end with status 0"

# A binding the program cannot use stops the start and names its entry.
sed -i 's/action = "limit_buy"/action = "explode"/' "$WORK/config.toml"
set +e
"$BUILD/tui/kestrel-tui" -c "$WORK/config.toml" </dev/null >"$WORK/out" 2>"$WORK/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "a bad hotkey started with status $rc"
grep -qxF 'Config error: hotkey 1: unknown action "explode"' "$WORK/err" || fail "the error is: $(cat "$WORK/err")"
echo ok
