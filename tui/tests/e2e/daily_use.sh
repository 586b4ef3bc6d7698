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
DB="$HOME/.local/share/kestrel/orders.db"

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

# table_rows TABLE: the lines of TABLE inside its frame, the header first,
# each without the frame (and without a panel beside it).
table_rows() {
  local line on=0
  while IFS= read -r line; do
    if [[ $line == *"┌ $1"* ]]; then on=1; continue; fi
    [ $on = 1 ] || continue
    [[ $line == └* ]] && break
    line=${line#│}
    echo "${line%%│*}"
  done < <(screen)
}

# cells TABLE NAME...: each row of TABLE as NAME=VALUE lines (a blank line
# after each row), cut where each header starts; a column the width left out
# has no NAME. Cells are left-aligned under their headers.
cells() {
  local table=$1 header row i from=0 name pre rest
  shift
  mapfile -t rows < <(table_rows "$table")
  header=${rows[0]}
  local names=() starts=()
  for name in "$@"; do
    rest=${header:from}
    pre=${rest%%"$name"*}
    [ "$pre" = "$rest" ] && continue
    # "Cost" is not the start of "Cost Basis".
    [ "$name" = Cost ] && [[ ${rest:${#pre}} == "Cost Basis"* ]] && continue
    names+=("$name")
    starts+=($((from + ${#pre})))
    from=$((from + ${#pre} + ${#name}))
  done
  for row in "${rows[@]:1}"; do
    [[ $row =~ [^\ ] ]] || continue
    # The hint column has no header: it goes before the cutting.
    row=${row%%x:close*}
    row=${row%%x:cancel*}
    for ((i = 0; i < ${#names[@]}; i++)); do
      local end=${#row}
      ((i + 1 < ${#names[@]})) && end=${starts[i + 1]}
      local cell=${row:${starts[i]}:$((end - starts[i]))}
      cell=${cell#"${cell%%[! ]*}"}
      cell=${cell%"${cell##*[! ]}"}
      echo "${names[i]}=$cell"
    done
    echo
  done
}

# whole VALUE REGEX WHAT: VALUE is a whole figure of the form REGEX.
whole() { [[ $1 =~ $2 ]] || fail "$3: \"$1\" is cut or malformed"; }

# journal_text ID COLUMN FORMAT: the order's latest journalled COLUMN as the
# table writes it, "--" when absent.
journal_text() {
  local v
  v=$(sqlite3 "$DB" "SELECT $2 FROM orders WHERE order_id = '$1' ORDER BY id DESC LIMIT 1")
  if [ -z "$v" ]; then echo "--"; else awk -v v="$v" -v f="$3" 'BEGIN { x = v + 0; if (x < 0) x = -x; printf f, x }'; fi
}

# figures_whole WHERE: every number on the two tables is whole and is what
# the simulator holds: the seeded positions, and each order as journalled.
figures_whole() {
  local where=$1 name value id qty limit fill seen=0 positions=0
  declare -A row=()
  while IFS= read -r line; do
    if [ -n "$line" ]; then row[${line%%=*}]=${line#*=}; continue; fi
    local symbol=${row[Symbol]:-}
    whole "${row[Qty]:-}" '^-?[0-9]+\.[0-9]$' "$where: $symbol Qty"
    for name in Cost "Cost Basis"; do
      [ -n "${row[$name]+set}" ] && whole "${row[$name]}" '^(-?[0-9]+\.[0-9]{2}|--)$' "$where: $symbol $name"
    done
    [ -n "${row[Realised]+set}" ] && whole "${row[Realised]}" '^([+-][0-9]+\.[0-9]{2}|\?|)$' "$where: $symbol Realised"
    case $symbol in
      AAPL) [[ ${row[Qty]} =~ ^10[0-9]\.0$ ]] || fail "$where: AAPL held ${row[Qty]}" ;;  # 100 and the buys
      TSLA) [ "${row[Qty]}" = -50.0 ] || fail "$where: TSLA held ${row[Qty]}" ;;
      NVDA) [ "${row[Qty]}" = 200.0 ] || fail "$where: NVDA held ${row[Qty]}" ;;
    esac
    positions=$((positions + 1))
    row=()
  done < <(cells Positions Symbol Qty Cost "Cost Basis" Realised)
  [ "$positions" -ge 3 ] || fail "$where: $positions positions on screen"
  while IFS= read -r line; do
    if [ -n "$line" ]; then row[${line%%=*}]=${line#*=}; continue; fi
    id=${row[Id]:-}
    whole "$id" '^[0-9]+$' "$where: order Id"
    qty=$(journal_text "$id" quantity "%.1f")
    limit=$(journal_text "$id" limit_price "%.2f")
    [ "${row[Qty]}" = "$qty" ] || fail "$where: order $id Qty ${row[Qty]}, journalled $qty"
    [ "${row[Limit]}" = "$limit" ] || fail "$where: order $id Limit ${row[Limit]}, journalled $limit"
    if [ -n "${row[Fill]+set}" ]; then
      fill=$(journal_text "$id" average_price "%.2f")
      # The gateway's 0 for an order without fills shows as "--".
      [ "$fill" = 0.00 ] && fill=--
      [ "${row[Fill]}" = "$fill" ] || fail "$where: order $id Fill ${row[Fill]}, journalled $fill"
    fi
    [ -n "${row[Stop]+set}" ] && whole "${row[Stop]}" '^([0-9]+\.[0-9]{2}|)$' "$where: order $id Stop"
    [ -n "${row["Time ET"]+set}" ] && whole "${row["Time ET"]}" '^[0-9]{2}:[0-9]{2}:[0-9]{2}$' "$where: order $id Time"
    seen=$((seen + 1))
    row=()
  done < <(cells Orders Symbol Side Type Qty Limit Stop Fill "P&L" Status "Time ET" Id)
  [ "$seen" -ge 3 ] || fail "$where: $seen orders on screen"
}

# entry_whole: the order entry shows every field and SEND.
entry_whole() {
  keys b
  wait_for " Order Entry"
  local text
  text=$(screen)
  for part in "Symbol AAPL" "Qty" "Price" "Stop" "Side" " BUY " " SELL " "Type" " LIMIT " " MARKET " " STOP " \
    " STP LMT " "TIF" " DAY " " GTC " " SEND "; do
    grep -qF -- "$part" <<<"$text" || fail "$1: the order entry lacks \"$part\""
  done
  escape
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
