#!/usr/bin/env bash
# The trade report from a real session's journal: against kestrel-sim's
# DXtrade platform a hotkey buy fills and a sale of that share fills, the
# orders table shows the closing fill's realised P&L; after quitting,
# `kestrel-tui report` (CSV, JSON lines and text, through pipes, with no
# terminal) lists both fills with that same P&L and leaves the journal as it was.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

ny_day() { TZ=America/New_York date +%F; }
first_day=$(ny_day)

start_dx_sim "e2e-Pw-$$-report" --tick-ms 1500
start_dx_tui
wait_for "Positions"
aapl_active

# Shift+! buys one AAPL at the ask.
type_text "!"
wait_for "Buy AAPL ×1 @ "
price=$(screen | sed -n 's/.*Buy AAPL ×1 @ \([0-9.]*\) →.*/\1/p' | head -1)
wait_for_line "│AAPL +BUY +LIMIT +1\.0 +$price .* COMPLETED" "the hotkey order is not shown filled"
bought=$(screen | sed -nE "s/.*│AAPL +BUY +LIMIT +1\.0 +$price +([0-9.]+) .*COMPLETED.*/\1/p" | head -1)
[ -n "$bought" ] || fail "the hotkey order shows no fill price"

# The order entry sells that one share at the bid; the table shows the
# closing fill's realised P&L against the buy (columns Qty, Limit, Stop
# (empty), Fill, P&L). The 100 held from before the session have no cost in
# the journal, so only what the session bought is sold.
keys s
wait_for " Order Entry"
type_text "1"
keys Enter
wait_for "Sent: "
escape
closing_row='│AAPL +SELL +LIMIT +([0-9.]+) +[0-9.]+ +([0-9.]+) +([+-][0-9]+\.[0-9]{2}) +COMPLETED'
wait_for_line "$closing_row" "no completed closing sale of AAPL with a realised P&L"
read -r sold_qty sold_price table_pnl < <(screen | sed -nE "s/.*$closing_row.*/\1 \2 \3/p" | head -1)
echo "orders table: sold $sold_qty at $sold_price, realised P&L $table_pnl"
journal_count "select count(*) from orders where instrument='AAPL' and side='SELL' and status='COMPLETED'" 1 \
  "the journal lacks the closing sale"

keys q
rc=$(wait_exit)
[ "$rc" = 0 ] || fail "exit status $rc"
last_day=$(ny_day)

db="$HOME/.local/share/kestrel/orders.db"
folder_before=$(ls -l "$(dirname "$db")")
sum_before=$(sha256sum "$db")

# report RESULT ARGS...: the report through a pipe, standard input closed and
# no terminal type, into $WORK/RESULT; its exit status must be 0.
report() {
  local out=$1 status
  shift
  env -u TERM "$BUILD/tui/kestrel-tui" report --journal "$db" "$@" </dev/null 2>"$WORK/$out.err" | cat >"$WORK/$out"
  status=${PIPESTATUS[0]}
  [ "$status" = 0 ] || fail "report $* exited $status: $(cat "$WORK/$out.err")"
}

# CSV: RFC 4180 with CRLF; the fields of this session need no quotes.
report report.csv --from "$first_day" --to "$last_day" --csv
tr -d '\r' <"$WORK/report.csv" >"$WORK/report.lf.csv"
[ "$(head -1 "$WORK/report.lf.csv")" = "time,account,order_id,symbol,side,quantity,average_price,realised_pnl" ] ||
  fail "the CSV header is wrong: $(head -1 "$WORK/report.lf.csv")"
[ "$(grep -c $'\r$' "$WORK/report.csv")" = "$(wc -l <"$WORK/report.csv")" ] || fail "a CSV record does not end in CRLF"
csv_pnl=$(awk -F, -v q="$sold_qty" -v p="$sold_price" \
  '$4 == "AAPL" && $5 == "SELL" && $6 + 0 == q + 0 && sprintf("%.2f", $7) == p && $8 != "" {printf "%+.2f\n", $8}' \
  "$WORK/report.lf.csv")
[ "$(echo "$csv_pnl" | wc -w)" = 1 ] || fail "the CSV has no single closing sale of $sold_qty at $sold_price:
$(cat "$WORK/report.lf.csv")"
[ "$csv_pnl" = "$table_pnl" ] || fail "the CSV's realised P&L $csv_pnl is not the table's $table_pnl"
awk -F, -v p="$bought" '$4 == "AAPL" && $5 == "BUY" && $6 == 1 && sprintf("%.2f", $7) == p && $8 == "" {n++}
  END {exit n == 1 ? 0 : 1}' "$WORK/report.lf.csv" || fail "the CSV lacks the hotkey buy of 1 at $bought:
$(cat "$WORK/report.lf.csv")"
grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},DU111111," "$WORK/report.lf.csv" ||
  fail "the CSV's fills lack their New York time or account"

# JSON lines: one object per fill, the same fills as the CSV.
report report.jsonl --from "$first_day" --to "$last_day" --json
[ "$(wc -l <"$WORK/report.jsonl")" = "$(($(wc -l <"$WORK/report.lf.csv") - 1))" ] ||
  fail "the JSON lines and the CSV hold different numbers of fills"
# The keys come in a fixed order, so sed reads them.
sale='"symbol":"AAPL","side":"SELL","quantity":([0-9.]+),"average_price":[0-9.]+,"realised_pnl":([-0-9.eE+]+)'
json_pnl=$(sed -nE "s/.*$sale\\}\$/\\1 \\2/p" "$WORK/report.jsonl" |
  awk -v q="$sold_qty" '$1 + 0 == q + 0 {printf "%+.2f\n", $2}')
[ "$json_pnl" = "$table_pnl" ] || fail "the JSON lines' realised P&L $json_pnl is not the table's $table_pnl"

# Text: the closing fill's line and the AAPL total carry the table's P&L;
# without dates the report covers today in New York.
report report.txt
if [ "$first_day" = "$last_day" ] && [ "$(ny_day)" = "$last_day" ]; then
  head -1 "$WORK/report.txt" | grep -qxF "Fills between $last_day and $last_day (New York time)" ||
    fail "the report does not cover today in New York: $(head -1 "$WORK/report.txt")"
else
  report report.txt --from "$first_day" --to "$last_day"
fi
qty_text=$(awk -v q="$sold_qty" 'BEGIN {print q + 0}')
pnl_re=$(sed 's/[+.]/\\&/g' <<<"$table_pnl")
grep -qE "^[0-9-]{10} [0-9:]{8}  DU111111  AAPL +SELL +$qty_text +[0-9.]+ +$pnl_re\$" "$WORK/report.txt" ||
  fail "the text report lacks the closing sale with $table_pnl:
$(cat "$WORK/report.txt")"
closings=$(awk -F, '$4 == "AAPL" && $8 != "" {n++} END {print n + 0}' "$WORK/report.lf.csv")
if [ "$closings" = 1 ]; then
  awk '/^Totals per symbol$/{on=1} /^Totals per day$/{on=0} on' "$WORK/report.txt" |
    grep -qE "^AAPL +[0-9.]+ +[0-9.]+ +$pnl_re +[0-9]+\$" ||
    fail "the AAPL total lacks the realised P&L $table_pnl:
$(cat "$WORK/report.txt")"
fi
grep -qx "Totals per day" "$WORK/report.txt" || fail "the text report has no totals per day"

# A day without fills, and a journal that is not there.
report none.txt --from 2000-01-03 --to 2000-01-04
[ "$(cat "$WORK/none.txt")" = "No fills between 2000-01-03 and 2000-01-04" ] ||
  fail "an empty day range says: $(cat "$WORK/none.txt")"
set +e
"$BUILD/tui/kestrel-tui" report --journal "$WORK/absent/orders.db" </dev/null >"$WORK/absent.out" 2>"$WORK/absent.err"
status=$?
set -e
[ "$status" = 1 ] || fail "a missing journal gave exit status $status"
grep -qF "Cannot read the journal $WORK/absent/orders.db" "$WORK/absent.err" ||
  fail "a missing journal says: $(cat "$WORK/absent.err")"
[ ! -e "$WORK/absent" ] || fail "the report created the missing journal's folder"

[ "$(sha256sum "$db")" = "$sum_before" ] || fail "the report changed the journal"
[ "$(ls -l "$(dirname "$db")")" = "$folder_before" ] || fail "the report left files beside the journal:
$(ls -l "$(dirname "$db")")"
echo "report: ok (realised P&L $table_pnl)"
