#!/usr/bin/env python3
"""The chaos soak: a seeded random trader works kestrel-tui in a real terminal
(tmux) against kestrel-sim while the simulator's faults cut the line about
once a minute; at the end the journal, the screen and the simulator's own
record are held against each other, one line per promise.

  soak.py --build BUILD --broker ibkr|dxtrade --seconds N --seed S --run-dir DIR

The DXtrade side needs a Secret Service: run it under scripts/with-keyring.
Everything the run saw stays in DIR: the keys pressed (keys.jsonl), every
screen after a key (screens.log), the faults (faults.log), the journal
(home/.local/share/kestrel/orders.db), the simulator's record (record.json)
and logs. Exits 1 when a promise is broken.
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

ACCOUNTS = ("DU111111", "DU222222")
# The example configuration's hotkeys, as the demo binds them: buy and sell
# ×1 and ×2, close-half, close, the protective stop, cancel-all and flatten.
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "config.example.toml")


def example_hotkeys():
    text = open(EXAMPLE).read()
    return "\n" + text[re.search(r"^\[\[hotkeys\]\]", text, re.M).start():]


DIALOGS = (" Order Entry ", " Modify Order ", " Switch Account ", " Configuration ", " Keys ",
           " Symbol Search ", " Short Locate ")


def now_ms():
    return int(time.time() * 1000)


class Terminal:
    """kestrel-tui in a tmux server of this run's own."""

    def __init__(self, socket):
        self.socket = socket

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, check=False)

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def text(self, text):
        self.tmux("send-keys", "-l", text)

    def screen(self):
        return self.tmux("capture-pane", "-p").stdout

    def highlight(self):
        """(table, row) of the highlighted row: the table's title and the
        row's index among its rows, the heading row being 0; (None, None)
        when nothing is highlighted."""
        table, row = None, 0
        for line in self.tmux("capture-pane", "-e", "-p").stdout.split("\n"):
            plain = re.sub(r"\x1b\[[0-9;]*m", "", line)
            m = re.search(r"┌ (Positions|Orders)", plain)
            if m:
                table, row = m.group(1), -1
                continue
            if table and plain.startswith("└"):
                table = None
            elif table and plain.startswith("│"):
                row += 1
                if "\x1b[44m" in line:
                    return table, row
        return None, None

    def wait(self, pattern, seconds=5.0):
        """The screen once it matches the regex PATTERN, or None."""
        deadline = time.monotonic() + seconds
        while True:
            shown = self.screen()
            if re.search(pattern, shown, re.M):
                return shown
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    def kill(self):
        path = self.tmux("display-message", "-p", "#{socket_path}").stdout.strip()
        self.tmux("kill-server")
        if path:
            # The server leaves its socket file behind.
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


class Sim:
    """kestrel-sim and its control paths on the web side."""

    def __init__(self, build, run_dir, broker, seed, password):
        args = [os.path.join(build, "sim", "kestrel-sim"), "--seed", str(seed), "--dx-port", "0"]
        if broker == "ibkr":
            args += ["--tws-port", "0"]
        else:
            args += ["--no-tws", "--dx-user", "trader", "--dx-password", password]
        self.out_path = os.path.join(run_dir, "sim.out")
        self.proc = subprocess.Popen(args, stdout=open(self.out_path, "w"),
                                     stderr=open(os.path.join(run_dir, "sim.log"), "w"))
        self.tws_port = self.web_port = None
        for _ in range(200):
            out = open(self.out_path).read()
            web = re.search(r"dxtrade listening on http://127\.0\.0\.1:(\d+)", out)
            tws = re.search(r"tws listening on 127\.0\.0\.1:(\d+)", out)
            if web and (tws or broker != "ibkr"):
                self.web_port = int(web.group(1))
                self.tws_port = int(tws.group(1)) if tws else None
                break
            time.sleep(0.05)
        if not self.web_port:
            raise SystemExit("soak: kestrel-sim did not start")
        self.base = f"http://127.0.0.1:{self.web_port}"

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return {"error": e.code}

    def book(self):
        return self.call("GET", "/_sim/book")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def header_account(screen):
    m = re.search(r"^ (?:dxtrade|ibkr) +(\S+)", screen, re.M | re.I)
    return m.group(1) if m else None


def connection_word(screen):
    first = screen.split("\n", 1)[0]
    for word in ("RECONNECTING", "DISCONNECTED", "CONNECTED"):
        if f" {word}" in first:
            return word
    return None


def active_quote(screen):
    """(symbol, bid, ask, last) of the quote line, values None when absent."""
    m = re.search(r"^  ([A-Z][A-Z0-9.]*)  Bid ([0-9.]+|--)  Ask ([0-9.]+|--)(?:  Last ([0-9.]+))?", screen, re.M)
    if not m:
        return None, None, None, None
    num = lambda v: float(v) if v and v != "--" else None
    return m.group(1), num(m.group(2)), num(m.group(3)), num(m.group(4))


def table_rows(screen, title):
    """The rows of the table titled TITLE ("Positions" or "Orders") as lists of cells."""
    rows, on = [], False
    for line in screen.split("\n"):
        if f"┌ {title}" in line:
            on = True
            continue
        if on and "└" in line:
            break
        if on and line.startswith("│"):
            inner = line.split("│")[1] if line.count("│") >= 2 else line[1:]
            cells = inner.split()
            if cells:
                rows.append(cells)
    return rows


def screen_positions(screen):
    """{symbol: quantity} of the positions table, header and flat rows left out."""
    held = {}
    for cells in table_rows(screen, "Positions"):
        if cells[0] == "Symbol" or len(cells) < 2:
            continue
        try:
            qty = float(cells[1])
        except ValueError:
            continue
        if qty != 0:
            held[cells[0]] = qty
    return held


# How each kind of number is written whole: prices and money in cents
# (prices below a dollar in hundredths of a cent), quantities with their
# decimals, times to the second.
MONEY = re.compile(r"[-+]?\d+\.\d{2}(?:\d{2})?")
QUANTITY = re.compile(r"[-+]?\d+(?:\.\d+)?")
CLOCK = re.compile(r"\d{2}:\d{2}:\d{2}")
NUMBERISH = re.compile(r"[-+]?\d[\d.:,]*…?|…\d[\d.:,]*")
FIGURES = re.compile(r"(Equity|BP|Open P&L|Day RPL|Margin|Bid|Ask|Last) (\S+)")


def table_numbers(cells, title):
    """(kind, text) of each number in a row of the positions or orders table:
    the first number is the quantity, the last of an order its id."""
    numbers = [c for c in cells if NUMBERISH.fullmatch(c)]
    kinds = []
    for i, c in enumerate(numbers):
        if ":" in c:
            kinds.append((CLOCK, c))
        elif i == 0:
            kinds.append((QUANTITY, c))
        elif title == "Orders" and i == len(numbers) - 1 and re.fullmatch(r"\d+", c):
            kinds.append((re.compile(r"\d+"), c))
        else:
            kinds.append((MONEY, c))
    return kinds


def cut_numbers(screen):
    """Numbers on SCREEN that are not whole: cut by their column (digits or
    decimals lost, a trailing point or "…"), or not numbers any more (an
    exponent, NaN). A screen with a dialog over the tables is left out."""
    if any(d in screen for d in DIALOGS):
        return []
    bad = []
    for title in ("Positions", "Orders"):
        for cells in table_rows(screen, title)[1:]:
            bad += [text for kind, text in table_numbers(cells, title) if not kind.fullmatch(text)]
    for line in screen.split("\n")[:8]:
        if "│Symbol " in line:
            continue  # a table's header ("Last" is a column there)
        bad += [m.group(0) for m in FIGURES.finditer(line) if m.group(2) != "--" and not MONEY.fullmatch(m.group(2))]
    bad += re.findall(r"(?i)(?<![\w.])(?:[-+]?\d+(?:\.\d+)?e[-+]\d+|nan|inf)(?!\w)", screen)
    return bad


class Soak:
    def __init__(self, args):
        self.args = args
        self.broker = args.broker
        self.rng = random.Random(f"{args.seed}-{args.broker}")
        self.dir = os.path.abspath(args.run_dir)
        # A run starts from nothing: an older run's journal would fail it.
        if os.path.exists(os.path.join(self.dir, "keys.jsonl")):
            shutil.rmtree(self.dir)
        elif os.path.isdir(self.dir) and os.listdir(self.dir):
            raise SystemExit(f"soak: {self.dir} holds something else than a soak run")
        os.makedirs(self.dir, exist_ok=True)
        self.home = os.path.join(self.dir, "home")
        self.appdata = os.path.join(self.dir, "appdata")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.appdata, exist_ok=True)
        self.keys_log = open(os.path.join(self.dir, "keys.jsonl"), "w")
        self.screens_log = open(os.path.join(self.dir, "screens.log"), "w")
        self.faults_log = open(os.path.join(self.dir, "faults.log"), "w")
        self.actions = []
        self.faults = 0
        self.term = Terminal(f"kestrel-soak-{os.getpid()}-{args.broker}")
        self.exited_early = None
        self.down_until = 0  # the line is cut by a fault until then (monotonic)
        self.prefix = []

    # ---- set-up ----

    def start(self):
        password = f"soak-{self.args.seed}-{os.getpid()}"
        self.sim = Sim(self.args.build, self.dir, self.broker, self.args.seed, password)
        cfg = os.path.join(self.dir, "config.toml")
        with open(cfg, "w") as f:
            if self.broker == "ibkr":
                f.write(f'[broker]\nbroker_type = "ibkr"\nbase_url = ""\n'
                        f'gateway_address = "127.0.0.1:{self.sim.tws_port}"\n')
            else:
                for account, value in (("username", "trader"), ("password", password)):
                    subprocess.run(["secret-tool", "store", f"--label=kestrel {account}", "service", "kestrel",
                                    "account", account], input=value, text=True, check=True)
                f.write(f'[broker]\nbroker_type = "dxtrade"\nbase_url = "{self.sim.base}/"\n')
            f.write(f'\n[account]\nid = "DU111111"\n\n[tui]\ndebug_log = "{self.dir}/debug.log"\n')
            f.write(example_hotkeys())
        self.rc_path = os.path.join(self.dir, "rc")
        tui = os.path.join(self.args.build, "tui", "kestrel-tui")
        self.term.tmux("new-session", "-d", "-x", "120", "-y", "40",
                       f"env HOME='{self.home}' APPDATA='{self.appdata}' LANG=C.UTF-8 '{tui}' -c '{cfg}' "
                       f"2>'{self.dir}/diag.log'; echo $? >'{self.rc_path}'; sleep 3600")
        self.term.tmux("set-option", "-g", "-u", "default-size")
        if not self.term.wait(r" DISCONNECTED", 15):
            raise SystemExit("soak: the program did not start")
        self.start_record = self.sim.book()
        self.started_ms = now_ms()
        with open(os.path.join(self.dir, "record-start.json"), "w") as f:
            json.dump(self.start_record, f)
        self.term.keys("c")
        if not self.term.wait(r"^ .* CONNECTED", 60):
            raise SystemExit("soak: the program did not connect")

    # ---- what happened ----

    def log_action(self, name, keys, before, budget=0, side=None, symbol=None, close=False, **extra):
        """Presses KEYS and records what was on screen around them."""
        # Keys pressed just before these in the same keystrokes (the switch's Enter).
        keys, self.prefix = self.prefix + keys, []
        entry = {"n": len(self.actions), "action": name, "keys": keys, "t_ms": now_ms(),
                 "account": header_account(before), "budget": budget, "side": side, "symbol": symbol,
                 "close": close}
        entry.update(extra)
        # Keys go in as few tmux calls as they can: a key right after another
        # is how a trader's fingers land.
        named = []
        for k in keys + ["text:"]:
            if k.startswith("text:"):
                if named:
                    self.term.keys(*named)
                    named = []
                if k[5:]:
                    self.term.text(k[5:])
            else:
                named.append(k)
        after = self.term.screen()
        if budget > 0:
            # The account once the key has been taken: the status line answers every key that trades.
            status = before.rstrip("\n").rsplit("\n", 1)[-1]
            deadline = time.monotonic() + 1.5
            while after.rstrip("\n").rsplit("\n", 1)[-1] == status and time.monotonic() < deadline:
                time.sleep(0.03)
                after = self.term.screen()
        entry["account_after"] = header_account(after)
        self.screens_log.write(f"=== #{entry['n']} {entry['t_ms']} {name}\n{after}\n")
        self.actions.append(entry)
        self.keys_log.write(json.dumps(entry) + "\n")
        self.keys_log.flush()
        return entry

    def snap(self, label):
        self.screens_log.write(f"=== {now_ms()} {label}\n{self.term.screen()}\n")

    def pause(self, low=0.1, high=0.5):
        time.sleep(self.rng.uniform(low, high))

    def program_ended(self):
        if os.path.exists(self.rc_path) and self.exited_early is None:
            self.exited_early = open(self.rc_path).read().strip()
        return self.exited_early is not None

    # ---- back to the main screen ----

    def to_main(self):
        for _ in range(6):
            shown = self.term.screen()
            if re.search(r"\? y/n", shown):
                self.term.keys("n")
            elif " Keys " in shown:
                self.term.keys("Down")  # any key closes the help
            elif any(d in shown for d in DIALOGS):
                self.term.keys("Escape")
                time.sleep(0.25)
            else:
                return shown
            time.sleep(0.2)
        return self.term.screen()

    # ---- the trader's actions ----

    def select(self, table, pattern):
        """Moves the highlight to a row of TABLE matching PATTERN; the keys
        pressed. False when there is none."""
        rows = [i for i, cells in enumerate(table_rows(self.term.screen(), table)) if i > 0 and
                re.search(pattern, " ".join(cells))]
        if not rows:
            return False
        target = self.rng.choice(rows)
        for _ in range(2):
            where, row = self.term.highlight()
            if where == table:
                break
            self.log_action("move", ["Tab"], self.term.screen())
            time.sleep(0.1)
        if where != table:
            return False
        step = "j" if target > row else "k"
        if target != row:
            self.log_action("move", [step] * abs(target - row), self.term.screen())
        time.sleep(0.1)
        return self.term.highlight() == (table, target)

    def act_move(self):
        key = self.rng.choice(["j", "j", "k", "Tab", "Down", "Up"])
        self.log_action("move", [key], self.term.screen())

    def hotkey(self, name, key, budget, side=None, close=False):
        before = self.term.screen()
        symbol = active_quote(before)[0]
        self.log_action(name, [key], before, budget=budget, side=side, symbol=symbol, close=close)

    def act_buy(self):
        self.hotkey("buy", self.rng.choice(["!", "@"]), 1, side="BUY")

    def act_sell(self):
        self.hotkey("sell", self.rng.choice(["M-1", "M-2"]), 1, side="SELL")

    def stops_of(self, account, symbol):
        record = self.sim.book() or {}
        return sum(1 for o in record.get("orders", []) if o["account"] == account and o["symbol"] == symbol
                   and o["order_type"].startswith("STP") and o["status"] in ("Submitted", "PreSubmitted"))

    def act_close_half(self):
        before = self.term.screen()
        symbol = active_quote(before)[0]
        stops = self.stops_of(header_account(before), symbol) if self.broker == "dxtrade" else 0
        self.log_action("close_half", ["C"], before, budget=1 + stops, symbol=symbol, close=True)

    def act_close(self):
        self.hotkey("close", "X", 1, close=True)

    def act_stop(self):
        self.hotkey("stop_position", "S", 1, close=True)

    def act_cancel_all(self):
        self.log_action("cancel_all", ["K"], self.term.screen())

    def act_flatten(self):
        before = self.term.screen()
        self.log_action("flatten_ask", ["F"], before)
        asked = self.term.wait(r"Flatten \d+ positions and cancel \d+ orders\? y/n", 3)
        if not asked:
            return
        answer = self.rng.choice(["y", "n"])
        account = header_account(asked)
        record = self.sim.book() or {}
        held = sum(1 for p in record.get("positions", []) if p["account"] == account and p["quantity"] != 0)
        self.log_action(f"flatten_{answer}", [answer], asked, budget=held if answer == "y" else 0, close=True)

    def act_x(self):
        if self.rng.random() < 0.5:
            self.select("Orders", r"WORKING|PENDING")
        else:
            self.select("Positions", r".")
        before = self.term.screen()
        symbol = active_quote(before)[0]
        # x on a position closes it; on an order it cancels.
        self.log_action("x", ["x"], before, budget=1, symbol=symbol, close=True)

    def act_order_entry(self):
        side = self.rng.choice(["BUY", "SELL"])
        kind = self.rng.choice(["LIMIT", "LIMIT", "MARKET", "STOP", "STP LMT"])
        before = self.term.screen()
        self.log_action("entry_open", ["b" if side == "BUY" else "s"], before)
        shown = self.term.wait(r" Order Entry ", 3)
        if not shown:
            return
        m = re.search(r"Symbol (\S+)\s+Qty", shown)
        if not m or "▌" in m.group(1):
            return self.to_main()
        symbol = m.group(1)
        quote = None
        for _ in range(20):
            sym, bid, ask, last = active_quote(self.term.screen())
            line = re.search(rf"^  {re.escape(symbol)}  Bid ([0-9.]+)  Ask ([0-9.]+)", self.term.screen(), re.M)
            if line:
                quote = (float(line.group(1)), float(line.group(2)))
                break
            time.sleep(0.1)
        if not quote:
            return self.to_main()
        bid, ask = quote
        qty = self.rng.randint(1, 5)
        keys = [f"text:{qty}", "Tab", "Tab", "Tab"]  # Qty, then Price, Side, Type
        keys += ["Space"] * ["LIMIT", "MARKET", "STOP", "STP LMT"].index(kind)
        keys += ["Tab", "Tab", "Tab"]  # Tif, Symbol, Qty
        resting = self.rng.random() < 0.5
        touch = ask if side == "BUY" else bid
        away = (-1 if side == "BUY" else 1) * (touch * 0.2 if resting else 0)
        limit = round(touch + away, 2)
        stop = round(touch + (1 if side == "BUY" else -1) * self.rng.choice([0.1, 0.3, 0.6, 2.0]), 2)
        if kind == "STP LMT":
            limit = round(stop + (0.05 if side == "BUY" else -0.05), 2)
        for price, used in ((limit, kind in ("LIMIT", "STP LMT")), (stop, kind in ("STOP", "STP LMT"))):
            if used:
                keys += ["Tab"] + ["BSpace"] * 12 + [f"text:{price:.2f}"]
        self.log_action("entry_fill", keys, self.term.screen(), kind=kind)
        time.sleep(0.2)
        self.log_action("entry_send", ["Enter"], self.term.screen(), budget=1, side=side, symbol=symbol,
                        kind=kind, quantity=qty)
        self.pause(0.3, 0.8)
        if self.rng.random() < 0.15:
            # Enter again with nothing changed sends nothing once the first
            # went; after a refusal it sends.
            shown = self.term.screen()
            for _ in range(60):
                if "Sending " not in shown:
                    break
                time.sleep(0.05)
                shown = self.term.screen()
            refused = re.search(r"Not sent|refused|error|Enter valid|must be", shown, re.I)
            self.log_action("entry_again", ["Enter"], shown, budget=1 if refused else 0, side=side, symbol=symbol,
                            kind=kind, quantity=qty)
        self.to_main()

    def act_modify(self):
        self.select("Orders", r"WORKING|PENDING")
        before = self.term.screen()
        self.log_action("modify_open", ["e"], before)
        shown = self.term.wait(r" Modify Order \d+ ", 2)
        if not shown:
            return self.to_main()
        modifying = int(re.search(r" Modify Order (\d+) ", shown).group(1))
        m = re.search(r"Symbol (\S+)", shown)
        symbol = m.group(1) if m else None
        # The cursor is on the price (the stop for a stop order): move it by a cent or two.
        p = re.search(r"(?:Price|Stop) ([0-9]+(?:\.[0-9]+)?)▌", shown)
        if not p:
            return self.to_main()
        price = float(p.group(1)) + self.rng.choice([-0.02, -0.01, 0.01, 0.02])
        keys = ["BSpace"] * 12 + [f"text:{max(price, 0.01):.2f}"]
        self.log_action("modify_fill", keys, self.term.screen())
        self.log_action("modify_send", ["Enter"], self.term.screen(), budget=1 if self.broker == "dxtrade" else 0,
                        symbol=symbol, modifying=modifying)
        self.pause(0.3, 0.8)
        self.to_main()

    def act_switch(self):
        before = self.term.screen()
        self.log_action("switch_open", ["a"], before)
        if not self.term.wait(r" Switch Account ", 2):
            return self.to_main()
        if self.rng.random() < 0.15:
            self.log_action("switch_cancel", ["Escape"], self.term.screen())
            return
        if self.broker == "dxtrade":
            # The platform's stream confirms a switch at once or late.
            self.sim.call("POST", "/_sim/stream", {"switch_confirm_ms": self.rng.choice([0, 300, 800, 1500])})
        switch = [self.rng.choice(["j", "k"]), "Enter"]
        trade = self.rng.choice([self.act_buy, self.act_sell, self.act_close_half, self.act_close, self.act_stop])
        chance = self.rng.random()
        if chance < 0.35:
            # The trading key in the same keystrokes as Enter: it meets the
            # account on screen before the switch.
            self.prefix = switch
            trade()
            return
        self.log_action("switch", switch, self.term.screen())
        if chance < 0.7:
            # A trading key at once, while the switch is on its way.
            time.sleep(self.rng.choice([0, 0, 0.05, 0.2, 0.4, 0.6]))
            trade()

    def act_refresh(self):
        self.log_action("refresh", ["r"], self.term.screen())

    def act_reconnect(self):
        self.log_action("disconnect", ["d"], self.term.screen())
        self.pause(0.3, 1.5)
        self.log_action("connect", ["c"], self.term.screen())
        self.term.wait(r"^ .* CONNECTED", 30)

    def act_market(self):
        self.log_action("market_panel", ["m"], self.term.screen())
        self.pause()
        for _ in range(self.rng.randint(0, 3)):
            self.log_action("chart_period", [self.rng.choice(["[", "]"])], self.term.screen())
            self.pause()
        if self.rng.random() < 0.7:
            self.log_action("market_panel", ["m"], self.term.screen())

    def act_resize(self):
        w, h = self.rng.choice([(120, 40), (100, 30), (160, 50), (80, 24), (200, 60), (120, 40)])
        self.term.tmux("resize-window", "-x", str(w), "-y", str(h))
        self.log_action("resize", [], self.term.screen(), size=f"{w}x{h}")

    def act_help(self):
        self.log_action("help", ["?"], self.term.screen())
        self.pause()
        self.to_main()

    ACTIONS = (("act_move", 14), ("act_buy", 8), ("act_sell", 8), ("act_close_half", 4), ("act_close", 3),
               ("act_stop", 4), ("act_cancel_all", 2), ("act_flatten", 2), ("act_x", 5), ("act_order_entry", 8),
               ("act_modify", 4), ("act_switch", 4), ("act_refresh", 2), ("act_reconnect", 1), ("act_market", 2),
               ("act_resize", 2), ("act_help", 1))

    # ---- faults ----

    def fault(self):
        kind = self.rng.choice(["drop", "refuse", "fill_away", "lost_answer"])
        self.faults += 1
        side = "tws" if self.broker == "ibkr" else "dxtrade"
        note = {"t_ms": now_ms(), "fault": kind}
        if kind == "drop":
            if self.broker == "dxtrade":
                self.sim.call("POST", "/_sim/fault", {"kind": "drop", "after": 0, "times": 1})
            else:
                self.sim.call("POST", "/_sim/outage", {side: True})
                self.sim.call("POST", "/_sim/outage", {side: False})
        elif kind == "refuse":
            seconds = self.rng.uniform(2, 8)
            note["seconds"] = round(seconds, 1)
            self.sim.call("POST", "/_sim/outage", {side: True})
            self.down_until = time.monotonic() + seconds
        elif kind == "fill_away":
            self.sim.call("POST", "/_sim/outage", {side: True})
            record = self.sim.book() or {}
            working = [o for o in record.get("orders", []) if o["status"] in ("Submitted", "PreSubmitted")
                       and o["created_ms"] >= self.started_ms]
            if working:
                order = self.rng.choice(working)
                note["order_id"] = order["order_id"]
                note["filled"] = self.sim.call("POST", "/_sim/fill", {"order_id": order["order_id"]})
            self.down_until = time.monotonic() + self.rng.uniform(1, 4)
        else:
            # An order goes out, the line goes before its answer comes back.
            self.sim.call("POST", "/_sim/fault", {"stall_orders_ms": 3000})
            self.to_main()
            self.rng.choice([self.act_buy, self.act_sell, self.act_stop])()
            time.sleep(0.5)
            self.sim.call("POST", "/_sim/outage", {side: True})
            self.sim.call("POST", "/_sim/fault", {"stall_orders_ms": 0})
            self.down_until = time.monotonic() + self.rng.uniform(1, 3)
        self.faults_log.write(json.dumps(note) + "\n")
        self.faults_log.flush()

    def end_outage(self):
        if self.down_until and time.monotonic() >= self.down_until:
            self.sim.call("POST", "/_sim/outage", {"tws": False, "dxtrade": False})
            self.down_until = 0

    # ---- the run ----

    def trade(self):
        end = time.monotonic() + self.args.seconds
        next_fault = time.monotonic() + self.rng.uniform(20, 40)
        names = [n for n, _ in self.ACTIONS]
        weights = [w for _, w in self.ACTIONS]
        while time.monotonic() < end and not self.program_ended():
            self.end_outage()
            if time.monotonic() >= next_fault and not self.down_until:
                self.fault()
                next_fault = time.monotonic() + self.rng.uniform(45, 75)
            else:
                self.to_main()
                getattr(self, self.rng.choices(names, weights)[0])()
            self.pause()

    def settle(self):
        """Faults off, the line back, the trader's hands still: the program
        catches up with the broker. Then every account is visited so each
        account's orders reach the screen and the journal."""
        self.down_until = 0
        # The market stands still from here, so what the program shows can
        # catch up with a broker whose orders no longer fill.
        for symbol, quote in ((self.sim.book() or {}).get("quotes") or {}).items():
            if quote["last"] > 0:
                self.sim.call("POST", "/_sim/price", {"symbol": symbol, "last": quote["last"]})
        self.sim.call("POST", "/_sim/outage", {"tws": False, "dxtrade": False})
        self.sim.call("POST", "/_sim/fault", {"kind": "none", "stall_orders_ms": 0, "lose_order_answers": 0})
        self.term.tmux("resize-window", "-x", "120", "-y", "40")
        self.to_main()
        if self.program_ended():
            return {}
        if not self.term.wait(r"^ .* CONNECTED", 60):
            shown = self.term.screen()
            if connection_word(shown) == "DISCONNECTED":
                self.log_action("connect", ["c"], shown)
            self.term.wait(r"^ .* CONNECTED", 60)
        seen = {}
        for _ in range(len(ACCOUNTS) + 1):
            shown = self.term.screen()
            account = header_account(shown)
            if account and account not in seen:
                self.log_action("refresh", ["r"], shown)
                seen[account] = self.positions_agree(account)
            if len(seen) == len(ACCOUNTS):
                break
            self.log_action("switch_open", ["a"], self.term.screen())
            if self.term.wait(r" Switch Account ", 3):
                self.log_action("switch", ["j", "Enter"], self.term.screen())
            want = [a for a in ACCOUNTS if a not in seen]
            if want:
                self.term.wait(rf"^ (?:dxtrade|ibkr) +{want[0]}", 20)
            self.to_main()
        self.snap("settled")
        return seen

    def positions_agree(self, account):
        """Waits for the positions on screen to equal the simulator's;
        returns the last difference seen (empty when they agree)."""
        deadline = time.monotonic() + 30
        while True:
            record = self.sim.book() or {}
            want = {p["symbol"]: p["quantity"] for p in record.get("positions", [])
                    if p["account"] == account and p["quantity"] != 0}
            shown = screen_positions(self.term.screen())
            if shown == want or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        diff = {s: (shown.get(s), want.get(s)) for s in set(shown) | set(want) if shown.get(s) != want.get(s)}
        return diff

    def quit(self):
        self.to_main()
        self.log_action("quit", ["q"], self.term.screen())
        for _ in range(200):
            if os.path.exists(self.rc_path) and open(self.rc_path).read().strip():
                return open(self.rc_path).read().strip()
            time.sleep(0.05)
        return None

    def run(self):
        print(f"soak {self.broker}: seed {self.args.seed}, {self.args.seconds} s, run folder {self.dir}", flush=True)
        try:
            self.start()
            self.trade()
            early = self.exited_early
            seen = self.settle()
            rc = early if early is not None else self.quit()
            time.sleep(0.5)
            record = self.sim.book()
            with open(os.path.join(self.dir, "record.json"), "w") as f:
                json.dump(record, f, indent=1)
            with open(os.path.join(self.dir, "end.json"), "w") as f:
                json.dump({"rc": rc, "early": early, "seen": seen, "faults": self.faults, "seed": self.args.seed,
                           "started_ms": self.started_ms}, f)
        finally:
            self.term.kill()
            if hasattr(self, "sim"):
                self.sim.stop()
        from check import check_run  # beside this file
        return check_run(self, record, seen, rc, early)


class KeptRun:
    """A run's folder read back, to check it again."""

    def __init__(self, run_dir, seed):
        self.dir = os.path.abspath(run_dir)
        self.home = os.path.join(self.dir, "home")
        self.args = argparse.Namespace(seed=seed)
        self.actions = [json.loads(line) for line in open(os.path.join(self.dir, "keys.jsonl"))]
        self.start_record = json.load(open(os.path.join(self.dir, "record-start.json")))
        self.record = json.load(open(os.path.join(self.dir, "record.json")))
        self.end = json.load(open(os.path.join(self.dir, "end.json")))
        self.faults = self.end["faults"]
        self.args.seed = self.end.get("seed", seed)
        self.broker = os.path.basename(self.dir)

    def check(self):
        from check import check_run
        seen = {a: {s: tuple(v) for s, v in d.items()} for a, d in self.end["seen"].items()}
        return check_run(self, self.record, seen, self.end["rc"], self.end["early"])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build")
    p.add_argument("--broker", choices=("ibkr", "dxtrade"))
    p.add_argument("--recheck", action="store_true", help="check the run kept in --run-dir again")
    p.add_argument("--seconds", type=float, default=900)
    p.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    p.add_argument("--run-dir", required=True)
    args = p.parse_args()
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    if args.recheck:
        sys.exit(0 if KeptRun(args.run_dir, args.seed).check() else 1)
    if not args.build or not args.broker:
        p.error("--build and --broker are needed for a run")
    sys.exit(0 if Soak(args).run() else 1)


if __name__ == "__main__":
    main()
