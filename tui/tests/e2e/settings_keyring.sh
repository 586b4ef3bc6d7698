#!/usr/bin/env bash
# The settings dialog in a real terminal with a real keyring: the login goes to
# the Secret Service, the rest to the configuration file it was read from (-c).
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

cat >"$WORK/config.toml" <<'TOML'
[broker]
base_url = "https://old.example"
TOML
start_tui "$WORK/config.toml"
wait_for " DISCONNECTED"
escape
wait_for " Configuration"
keys Tab                                   # broker -> URL
for _ in $(seq 1 19); do keys BSpace; done # clear the old URL
type_text "https://dx.example.com"
keys Tab
type_text "alice"
keys Tab
type_text "s3cret pw"
keys Enter
wait_for "Config saved"

saved="$WORK/config.toml"
[ -e "$APPDATA/kestrel/config.toml" ] && fail "the settings went to \$APPDATA, not the -c file"
grep -q 'base_url = "https://dx.example.com"' "$saved" || fail "URL not saved: $(cat "$saved")"
grep -q 's3cret' "$saved" && fail "the password landed in the configuration file"
grep -q 'alice' "$saved" && fail "the user name landed in the configuration file"
[ "$(secret-tool lookup service kestrel account password)" = "s3cret pw" ] || fail "keyring does not hold the password"
[ "$(secret-tool lookup service kestrel account username)" = "alice" ] || fail "keyring does not hold the user name"

escape
wait_for " Configuration"
# A fixed mask: the nine characters are not told by eight asterisks.
screen | grep -q "Password  \*\*\*\*\*\*\*\* " || fail "password not shown as the fixed mask"
screen | grep -q "s3cret" && fail "the password is shown in clear"
escape
keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"
echo "settings with keyring: ok"
