#!/usr/bin/env bash
# Packs a build tree's programs as the Debian package, unpacks it into a
# throw-away root and checks what a user gets: the files, the programs, the
# manual pages and the package's dependencies.
# Usage: package-test.sh BUILD_DIR VERSION    (exit 77: a tool is missing)
set -euo pipefail

BUILD=$1
VERSION=$2
SRC=$(cd "$(dirname "$0")/.." && pwd)

for tool in dpkg-deb dpkg-shlibdeps man cpack; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/bootstrap installs it)"; exit 77; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-package.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Checks run in command substitutions too, so failures are counted in a file.
fail() { echo "FAIL: $*" >&2; echo x >>"$WORK/failures"; }

# cpack only runs the install rules; it builds nothing.
if ! cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log" >&2
  echo "FAIL: cpack (are kestrel-tui, kestrel-sim and man_pages built in $BUILD?)" >&2
  exit 1
fi
debs=("$WORK"/out/kestrel-tui_"$VERSION"_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { ls "$WORK/out" >&2; echo "FAIL: no single kestrel-tui_${VERSION}_*.deb" >&2; exit 1; }
deb=${debs[0]}
ROOT=$WORK/root
dpkg-deb -x "$deb" "$ROOT"

# Exactly the two programs, the DXtrade module, their pages and the example
# configuration:
# no test helpers, no static libraries.
expected="./usr/bin/kestrel-sim
./usr/bin/kestrel-tui
./usr/lib/kestrel/kestrel-dxtrade.so
./usr/share/doc/kestrel/config.example.toml
./usr/share/man/man1/kestrel-sim.1.gz
./usr/share/man/man1/kestrel-tui.1.gz"
actual=$(cd "$ROOT" && find . ! -type d | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
cmp -s "$SRC/config.example.toml" "$ROOT/usr/share/doc/kestrel/config.example.toml" ||
  fail "config.example.toml differs from the source tree's"

# Control fields: name, version, and Depends from the linked libraries.
[ "$(dpkg-deb -f "$deb" Package)" = kestrel-tui ] || fail "Package is $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "Version is $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsqlite3-0 'libcurl[0-9]' 'libsecret-1-[0-9]' 'libncursesw[0-9]' 'libssl[0-9]' 'libstdc\+\+[0-9]' 'zlib1g'; do
  grep -Eq "(^|, )$lib" <<<"$depends" || fail "Depends names no $lib: $depends"
done

# The installed programs run from their new place.
tui=$ROOT/usr/bin/kestrel-tui
sim=$ROOT/usr/bin/kestrel-sim
version_out=$("$tui" --version) || fail "kestrel-tui --version exited with $?"
[[ $version_out == "kestrel-tui $VERSION ("?*")" ]] || fail "kestrel-tui --version said: $version_out"
tui_help=$("$tui" --help) || fail "kestrel-tui --help exited with $?"
sim_help=$("$sim" --help) || fail "kestrel-sim --help exited with $?"
grep -q '^Usage: .*kestrel-sim' <<<"$sim_help" || fail "kestrel-sim --help said: $sim_help"

# The installed program finds its DXtrade module: a connect to a closed port
# must fail on the login or the connection, not on loading the module.
if command -v tmux >/dev/null; then
  printf '[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:9/"\n' >"$WORK/dx.toml"
  session=kestrel-package-$$
  tmux -L "$session" new-session -d -x 250 -y 30 "HOME=$WORK $tui --config $WORK/dx.toml"
  screen=""
  for _ in $(seq 1 50); do
    sleep 0.2
    screen=$(tmux -L "$session" capture-pane -p 2>/dev/null || true)
    if grep -q 'press c to connect' <<<"$screen"; then tmux -L "$session" send-keys c; break; fi
  done
  for _ in $(seq 1 50); do
    sleep 0.2
    screen=$(tmux -L "$session" capture-pane -p 2>/dev/null || true)
    grep -q 'Connection failed:' <<<"$screen" && break
  done
  tmux -L "$session" kill-server 2>/dev/null || true
  grep -q 'Connection failed:' <<<"$screen" || fail "the installed program showed no connect outcome:
$screen"
  ! grep -q 'could not be loaded' <<<"$screen" || fail "the installed program did not load its DXtrade module:
$(grep 'could not be loaded' <<<"$screen")"
fi

# render PAGE: the page as man shows it; any warning of man or groff fails.
render() {
  local page=$1 err
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -P cat "$page" 2>"$WORK/man.err"
  err=$(cat "$WORK/man.err")
  [ -z "$err" ] || fail "man warns about $(basename "$page"): $err"
  if command -v groff >/dev/null; then
    err=$(zcat "$page" | LC_ALL=C.UTF-8 groff -ww -z -man -t 2>&1)
    [ -z "$err" ] || fail "groff warns about $(basename "$page"): $err"
  fi
}

# check_page NAME HELP SECTIONS...: the sections are there, and every long
# option the program's --help lists is in the page.
check_page() {
  local name=$1 help=$2 text section option
  shift 2
  text=$(render "$ROOT/usr/share/man/man1/$name.1.gz")
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "$@" "EXIT STATUS" "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "$name(1) has no $section section"
  done
  for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "$name(1) does not describe $option"
  done
  printf '%s\n' "$text"
}
tui_page=$(check_page kestrel-tui "$tui_help" KEYS FILES ENVIRONMENT)
check_page kestrel-sim "$sim_help" >/dev/null

# Every environment variable the program reads has its entry.
environment=$(sed -n '/^ENVIRONMENT$/,/^EXIT STATUS$/p' <<<"$tui_page")
for var in $(grep -rhoE 'getenv\("[A-Z_]+"\)' "$SRC/core/src" "$SRC/tui/src" | sed -E 's/.*"(.*)".*/\1/' | sort -u); do
  grep -Eq "^ {7}([A-Z_]+, )*$var(,| |$)" <<<"$environment" || fail "kestrel-tui(1) ENVIRONMENT has no entry for $var"
done
# The files the program reads and writes, at the paths the code uses.
for path in 'kestrel/config.toml' '.local/share/kestrel/orders.db' 'service=kestrel'; do
  grep -qF -- "$path" <<<"$(sed -n '/^FILES$/,/^ENVIRONMENT$/p' <<<"$tui_page")" || fail "kestrel-tui(1) FILES does not name $path"
done

[ ! -e "$WORK/failures" ] || exit 1
echo "ok: $(basename "$deb"); Depends: $depends"
