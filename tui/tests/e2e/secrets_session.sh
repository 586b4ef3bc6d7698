#!/usr/bin/env bash
# A DXtrade session with every diagnostic on (debug log, wire trace on standard
# error), then a search for the password and the session cookies everywhere
# the program writes: they belong in the keyring and, for the cookies, in the
# Cookie header on the wire, and nowhere else. Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

# Unusual enough that no other text holds it by chance.
password="Zq7-kestrel-pw-$$-x4W"
start_dx_sim "$password"
start_dx_tui
wait_for "Positions"

# The program's own command line and environment never carry the password.
pane=$(tmux -L "$SOCK" display -p '#{pane_pid}')
pid=
for ((i = 0; i < 50; i++)); do
  pid=$(pgrep -P "$pane" -x kestrel-tui || true)
  [ -n "$pid" ] && break
  sleep 0.1
done
[ -n "$pid" ] || fail "cannot find the program's process"
for part in cmdline environ; do
  tr '\0' '\n' <"/proc/$pid/$part" | grep -qF -- "$password" && fail "the password is in the process's $part"
done

# A resting order, then x cancels it (Tab to the orders and back makes the
# first position's symbol active, so the order entry opens with it).
keys Tab
keys Tab
wait_for_line '^  AAPL  Bid [0-9.]+' "no quote for AAPL"
dx_rest_and_cancel
journal_count "select count(*) from orders where status='CANCELED'" 1 "the journal holds no CANCELED row"

# The settings editor opens with the stored login and saves it again.
escape
wait_for " Configuration"
screen | grep -qF -- "$password" && fail "the settings editor shows the password"
keys Enter
wait_for "Config saved"

# While the program runs the journal's write-ahead log may hold recent rows.
journal="$HOME/.local/share/kestrel/orders.db"
running_wal="$WORK/orders.db-wal.copy"
[ -f "$journal-wal" ] && cp "$journal-wal" "$running_wal"

keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"

# What must hold the secrets does: the keyring, and the requests on the wire.
[ "$(secret-tool lookup service kestrel account password)" = "$password" ] || fail "keyring lost the password"
requests=$(curl -s "$base/_sim/requests")
grep -qF -- "$password" <<<"$requests" || fail "the login never sent the password (the search would find nothing)"
cookies=$(grep -oE '\["Cookie","[^"]*"\]' <<<"$requests" | grep -oE '(JSESSIONID|DXT_SESSION)=[^;" ]+' | cut -d= -f2 | sort -u || true)
[ "$(wc -w <<<"$cookies")" -ge 2 ] || fail "the program sent too few session cookies: $cookies"
grep -qE '\[wire/http-tx\] .*Cookie=\*\*\*' "$WORK/diag.log" || fail "the wire trace shows no masked Cookie header (sent in clear, or never sent)"
[ -s "$WORK/debug.log" ] || fail "the debug log is empty"
[ -f "$journal" ] || fail "no journal at $journal"

# Nothing else: standard error, the debug log, every file the program wrote
# under its home and configuration folders (configuration, journal and its
# -wal), and the settings it stored on the platform.
settings=$(curl -s "$base/_sim/settings")
[ -n "$settings" ] || fail "the simulator gave no stored settings"
printf '%s' "$settings" >"$WORK/platform-settings.json"
files=("$WORK/diag.log" "$WORK/debug.log" "$WORK/config.toml" "$WORK/platform-settings.json")
[ -f "$running_wal" ] && files+=("$running_wal")
while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$HOME" "$APPDATA" -type f -print0)
for f in "${files[@]}"; do
  grep -aqF -- "$password" "$f" && fail "the password is in $f"
  for cookie in $cookies; do
    grep -aqF -- "$cookie" "$f" && fail "a session cookie ($cookie) is in $f"
  done
done
echo "secrets: ok (${#files[@]} files searched, $(wc -w <<<"$cookies") cookies)"
