#!/usr/bin/env python3
"""Runs every benchmark once and prints one table: each figure, its goal and
whether it holds, then the other benchmarks' main figures.

    bench/run.py [BUILD]      (default: build)

Google Benchmark programs run with 5 repetitions and report their median;
plain drivers and scripts print `FIGURE <key> <value>` lines. Exits 1 when a
figure is missing (its benchmark failed) or a goal is not met.
"""
import json
import operator
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
LOCK = "/tmp/kestrel-build.lock"
# Other people build on this machine: timed runs wait for their builds.
LOCKED = ["flock", LOCK]
SKIPPED = 77
TIMEOUT_S = 600
# 0.2 s a repetition rather than 0.5 keeps the whole run within a few minutes.
# Repetitions of a program's benchmarks are interleaved, so a ratio of two of
# them (decode against bare parse) does not take a passing load on one side.
GBENCH_FLAGS = ["--benchmark_format=json", "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
                "--benchmark_min_time=0.2", "--benchmark_enable_random_interleaving=true"]
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

figures = {}  # key -> number
failures = []  # what did not run
skipped = set()  # sources that said they cannot run here (exit 77)
notes = []  # (program, lines) of figures without goals


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(source, argv, locked=True):
    """Runs argv; its stdout, or None when it failed or was skipped."""
    log(f"== {source}")
    started = time.monotonic()
    try:
        p = subprocess.run((LOCKED if locked else []) + argv, cwd=ROOT, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=TIMEOUT_S)
    except (OSError, subprocess.TimeoutExpired) as e:
        failures.append(f"{source}: {e}")
        return None
    log(f"   {time.monotonic() - started:.0f} s, status {p.returncode}")
    if p.returncode == SKIPPED:
        skipped.add(source)
        return None
    if p.returncode != 0:
        tail = "\n".join(p.stderr.strip().splitlines()[-15:])
        failures.append(f"{source}: exit status {p.returncode}\n{tail}")
        return None
    return p.stdout


def read_figures(source, out):
    found = []
    for line in out.splitlines():
        m = re.match(r"FIGURE (\S+) (\S+)\s*$", line)
        if m:
            try:
                figures[m[1]] = float(m[2])
                found.append(m[1])
            except ValueError:
                pass
    return found


def has_own_main(name):
    src = ROOT / "bench" / f"{name}.cpp"
    return src.exists() and re.search(r"^int main\(", src.read_text(), re.M) is not None


def run_gbench(name):
    out = run(name, [str(BUILD / "bench" / name)] + GBENCH_FLAGS)
    if out is None:
        return
    lines = []
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        ms = b["real_time"] * TO_MS[b["time_unit"]]
        figures[f"{name}/{b['run_name']}_ms"] = ms
        lines.append(f"{b['run_name']}: {format_ms(ms)}")
    notes.append((name, lines))


def run_driver(name, argv, locked=True):
    out = run(name, argv, locked)
    if out is None:
        return
    keys = read_figures(name, out)
    lines = [f"{k} {fmt(figures[k])}" for k in keys]
    if not keys:  # a driver that only prints sentences: show them
        lines = [l.strip() for l in out.splitlines() if l.strip()]
    notes.append((name, lines))


def format_ms(ms):
    return f"{ms * 1000:.3g} µs" if ms < 1 else f"{ms:.4g} ms"


def fmt(v):
    if v is None:
        return "missing"
    if abs(v) >= 1e3:
        return f"{v:,.0f}".replace(",", " ")
    return f"{v:.3g}" if abs(v) < 100 else f"{v:.1f}"


def ratio(a, b):
    if figures.get(a) is None or not figures.get(b):
        return None
    return figures[a] / figures[b]


# ---- run everything ----------------------------------------------------------

bench_names = sorted(p.stem for p in (ROOT / "bench").glob("*_bench.cpp"))
for name in bench_names:
    if not has_own_main(name):
        run_gbench(name)
for name in bench_names:
    if has_own_main(name) and name not in ("sim_latency_bench",):
        run_driver(name, [str(BUILD / "bench" / name)])
run_driver("sim_latency_bench", [str(BUILD / "bench" / "sim_latency_bench")])
# The comparison builds and times on its own.
compare = ROOT / "bench" / "tws-decode-compare.sh"
run_driver("tws-decode-compare.sh", ["bash", str(compare), str(BUILD)], locked=False)
run_driver("footprint.sh", ["bash", str(ROOT / "bench" / "footprint.sh"), str(BUILD)])

# ---- the table ---------------------------------------------------------------

LE, LT, GE = (operator.le, "≤"), (operator.lt, "<"), (operator.ge, "≥")
def load_rows(side, name):
    """The busy-feed rows of one side (load_bench)."""
    def k(rest):
        return figures.get(f"load_{side}_{rest}")
    feed = f"busy feed, {name}"
    return [
        (f"{feed}, 100 events/s, each drawn at once: event-to-screen p99, ms", k("100_p99_ms"), (LT, 1), "load_bench"),
        ("  CPU, % of a core", k("100_cpu_percent")),
        ("  frames/s", k("100_fps")),
        (f"{feed}, 1 000 events/s: CPU, % of a core", k("1000_cpu_percent"), (LE, 5), "load_bench"),
        (f"{feed}, 1 000 events/s, a watchlist of 100 open: frames/s (about 60)", k("1000_fps"), (LE, 65),
         "load_bench"),
        ("  event-to-screen p50, ms", k("1000_p50_ms")),
        ("  event-to-screen p99, ms", k("1000_p99_ms")),
        (f"{feed}, 10 000 events/s for 30 s: event-to-screen p99, ms", k("10000_p99_ms"), (LT, 20), "load_bench"),
        ("  p99 of the last 10 s, ms", k("10000_p99_last_third_ms")),
        ("  p50, ms", k("10000_p50_ms")),
        ("  CPU, % of a core", k("10000_cpu_percent")),
        (f"{feed}, 10 000 events/s: frames/s (a screen shows about 60)", k("10000_fps"), (LE, 65), "load_bench"),
        (f"{feed}: CPU at 10 000 / at 100 events/s (linear: 100)", k("cpu_growth"), (LE, 100), "load_bench"),
        (f"{feed}: VmRSS after 10 000 events/s less idle, MB", k("rss_growth_mb"), (LE, 2), "load_bench"),
        ("  idle, MB", k("idle_rss_mb")),
        ("  after, MB", k("loaded_rss_mb")),
    ]


draw = "draw_bench/BM_DrawBusyScreen_ms"
draw_changing = "draw_bench/BM_DrawBusyScreenOrderChanging_ms"
dx_decode, dx_bare = "dxtrade_stream_bench/BM_StreamOrdersDecode_ms", "dxtrade_stream_bench/BM_StreamOrdersBareParse_ms"
# (figure, value, goal, source) and detail rows (figure, value) without a goal.
rows = [
    ("TWS open-order decode, 100 000 framed messages: ours / @stoqey/ib", figures.get("tws_decode_ratio"), (GE, 20),
     "tws-decode-compare.sh"),
    ("  ours, messages/s", figures.get("tws_decode_ours_per_s")),
    ("  @stoqey/ib, messages/s", figures.get("tws_decode_stoqey_per_s")),
    ("draw of the busy 200x60 screen (10 000 orders, 500 positions), ms", figures.get(draw), (LE, 1), "draw_bench"),
    ("  the same with one order changed before each frame, ms", figures.get(draw_changing), (LE, 1), "draw_bench"),
    # The DOM parser's own limit: measured 2.1.
    ("DXtrade 500-order text to events / bare simdjson parse", ratio(dx_decode, dx_bare), (LE, 2.2),
     "dxtrade_stream_bench"),
    ("  to events, µs", figures.get(dx_decode) and figures[dx_decode] * 1000),
    ("  bare parse, µs", figures.get(dx_bare) and figures[dx_bare] * 1000),
    ("event-to-screen p99, simulator send to frame, TWS event, worst of five runs, ms",
     figures.get("event_to_screen_tws_p99_ms"), (LT, 1), "sim_latency_bench"),
    ("  median, ms", figures.get("event_to_screen_tws_median_ms")),
    ("  p99.9 of the five runs together, ms", figures.get("event_to_screen_tws_p999_ms")),
    ("  max, ms", figures.get("event_to_screen_tws_max_ms")),
    ("event-to-screen p99, simulator send to frame, DXtrade quote, worst of five runs, ms",
     figures.get("event_to_screen_dxtrade_p99_ms"), (LT, 1), "sim_latency_bench"),
    ("  median, ms", figures.get("event_to_screen_dxtrade_median_ms")),
    ("  p99.9 of the five runs together, ms", figures.get("event_to_screen_dxtrade_p999_ms")),
    ("  max, ms", figures.get("event_to_screen_dxtrade_max_ms")),
    *load_rows("tws", "TWS"),
    *load_rows("dxtrade", "DXtrade"),
    ("memory, TWS, 500 orders and 200 positions, MB (VmRSS)", figures.get("memory_tws_mb"), (LE, 15), "footprint.sh"),
    ("  Pss, MB", figures.get("memory_tws_pss_mb")),
    ("  the program's own (anonymous), MB", figures.get("memory_tws_anon_mb")),
    # Its RSS is mostly the TLS, HTTP and keyring libraries, shared with
    # every other program that loads them: judged on its own memory.
    ("memory, DXtrade, 500 orders and 200 positions: the program's own (anonymous), MB",
     figures.get("memory_dxtrade_anon_mb"), (LE, 8), "footprint.sh"),
    ("  VmRSS, MB", figures.get("memory_dxtrade_mb")),
    ("  Pss, MB", figures.get("memory_dxtrade_pss_mb")),
    ("connect, TWS: c to the full first screen, median of 20, ms", figures.get("connect_tws_median_ms"), (LE, 100),
     "connect_bench"),
    ("reconnect, TWS, after a drop, less the backoff's first second, median of 20, ms",
     figures.get("reconnect_tws_median_ms"), (LE, 100), "connect_bench"),
    ("  from the drop to the loss on screen, median, ms", figures.get("drop_noticed_tws_median_ms")),
    ("connect, DXtrade: c to the full first screen, median of 20, ms", figures.get("connect_dxtrade_median_ms"),
     (LE, 1000), "connect_bench"),
    ("reconnect, DXtrade, after a drop, less the backoff's first second, median of 20, ms",
     figures.get("reconnect_dxtrade_median_ms"), (LE, 1000), "connect_bench"),
    ("  from the drop to the loss on screen, median, ms", figures.get("drop_noticed_dxtrade_median_ms")),
    ("connect, DXtrade 40 ms away: c to the full first screen, median of 20, ms",
     figures.get("connect_dxtrade_40ms_median_ms"), (LE, 1500), "connect_bench"),
    ("reconnect, DXtrade 40 ms away, less the backoff's first second, median of 20, ms",
     figures.get("reconnect_dxtrade_40ms_median_ms"), (LE, 1500), "connect_bench"),
    ("order on the wire, DXtrade 40 ms away: hotkey to the request read by the platform, p99, ms",
     figures.get("order_wire_dxtrade_p99_ms"), (LE, 45), "order_wire_bench"),
    ("  median, ms", figures.get("order_wire_dxtrade_median_ms")),
    ("  the path before (pre-check answered, then a new connection), p99, ms",
     figures.get("order_wire_dxtrade_anchor_p99_ms")),
    ("  the path before, median, ms", figures.get("order_wire_dxtrade_anchor_median_ms")),
    ("order on the wire, TWS: hotkey to the order read by the gateway, p99, ms", figures.get("order_wire_tws_p99_ms"),
     (LE, 1), "order_wire_bench"),
    ("  median, ms", figures.get("order_wire_tws_median_ms")),
    ("CPU connected and idle, TWS, % of a core", figures.get("idle_cpu_tws_percent"), (LE, 0.5), "footprint.sh"),
    ("CPU connected and idle, DXtrade, % of a core", figures.get("idle_cpu_dxtrade_percent"), (LE, 0.5),
     "footprint.sh"),
]

failed = bool(failures)
table = []
holds = ""
for row in rows:
    label, value = row[0], row[1]
    if len(row) == 2:  # a detail of the goal row above it
        table.append((label, "skipped" if value is None and holds == "skipped" else fmt(value), "", ""))
        continue
    (op, sign), goal = row[2]
    if value is None and row[3] in skipped:
        holds = "skipped"
    elif value is None:
        holds = "missing"
        failed = True
    else:
        holds = "yes" if op(value, goal) else "no"
        failed |= holds == "no"
    table.append((label, holds if value is None else fmt(value), f"{sign} {goal:g}", holds))

width = max(len(r[0]) for r in table)
print()
print(f"{'figure':<{width}}  {'value':>12}  {'goal':>6}  holds")
print("-" * (width + 30))
for label, value, goal, holds in table:
    print(f"{label:<{width}}  {value:>12}  {goal:>6}  {holds}")

print("\nother figures (medians; no goals)")
for name, lines in notes:
    if name in ("footprint.sh", "tws-decode-compare.sh", "sim_latency_bench", "connect_bench", "order_wire_bench"):
        continue
    print(f"  {name}")
    for line in lines:
        print(f"    {line}")
for f in failures:
    print(f"\nfailed: {f}")
if skipped:
    print(f"\nskipped here: {', '.join(sorted(skipped))}")
print("\nmake bench: " + ("a figure is missing or a goal is not met" if failed else "every goal holds"))
sys.exit(1 if failed else 0)
