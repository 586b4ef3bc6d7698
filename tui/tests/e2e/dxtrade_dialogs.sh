#!/usr/bin/env bash
# The dialogs against kestrel-sim's web platform in a real terminal: "/"
# finds MSFT for "MS" and Enter makes it the active, quoted symbol; "L"
# requests a locate for it and accepts the desk's offer; "?" lists the keys;
# the order entry shows the platform's buying power after the order once its
# fields stop changing.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

# wait_gone TEXT WHY: until the screen no longer shows TEXT.
wait_gone() {
  local i
  for ((i = 0; i < 50; i++)); do screen | grep -qF -- "$1" || return 0; sleep 0.1; done
  fail "$2"
}

start_dx_sim "e2e-Pw-$$-d1a9" --tick-ms 500
start_dx_tui
wait_for "Positions"

keys /
wait_for "Symbol Search"
type_text "MS"
wait_for_line "│MSFT +STOCK +NASDAQ +MICROSOFT CORP" "the search does not list MSFT"
keys Enter
wait_for_line "^  MSFT  Bid [0-9.]+  Ask [0-9.]+" "MSFT is not the active, quoted symbol"
wait_gone "Symbol Search" "the search stays open after Enter"

keys L
wait_for "Short Locate — MSFT"
type_text "100"
keys Enter
wait_for "Locate requested for 100 MSFT"
# The desk quotes the request at its next tick.
wait_for_line "│[0-9]+ +100 +Quoted +100 +[0-9.]+ +[0-9.]+ " "the locate is never quoted" 20
keys a
wait_for "Accepting locate"
wait_for_line "│[0-9]+ +100 +Accepted " "the offer is not accepted"
escape
wait_gone "Short Locate" "Esc does not close the locate dialog"

type_text "?"
wait_for "any key closes this help"
screen | grep -qE "│  L +short locate for the active symbol" || fail "the help does not list L"
keys x
wait_gone "any key closes" "the help stays open"

keys b
wait_for " Order Entry"
type_text "10"  # the quantity, where the dialog opens on a quoted symbol
wait_for_line "│  MSFT .* BP after [0-9]+\.[0-9]{2}" "the order entry shows no BP after"
first=$(screen | grep -oE "BP after [0-9.]+")
type_text "0"
for ((i = 0; i < 50; i++)); do
  now=$(screen | grep -oE "BP after [0-9.]+" || true)
  [ -n "$now" ] && [ "$now" != "$first" ] && break
  sleep 0.1
done
[ -n "$now" ] && [ "$now" != "$first" ] || fail "BP after does not follow the quantity"
escape

keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"
echo "dxtrade dialogs: ok"
