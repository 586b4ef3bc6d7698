"""The soak's end checks: the keys pressed, the journal, the screens and the
simulator's record held against each other, one line per promise."""

import os
import re
import sqlite3

from soak import cut_numbers

# The simulator's words for an order's end, and the journal's.
FILLED = {"FILLED", "COMPLETED"}
CANCELLED = {"CANCELED", "CANCELLED", "EXPIRED"}
TYPES = {"LIMIT": {"LMT"}, "MARKET": {"MKT"}, "STOP": {"STP"}, "STP LMT": {"STP LMT"}}
HOTKEY_QUANTITY = {"!": 1, "@": 2, "M-1": 1, "M-2": 2}


class Positions:
    """Each position over the run, from the simulator's record: its start
    and every fill since."""

    def __init__(self, start, record):
        self.start = {(p["account"], p["symbol"]): p["quantity"] for p in start.get("positions", [])}
        self.fills = record.get("executions", [])[len(start.get("executions", [])):]

    def at(self, account, symbol, t_ms, before_order=None):
        """The quantity held at T_MS (the fills of that moment of other orders included)."""
        held = self.start.get((account, symbol), 0)
        for f in self.fills:
            if f["time_ms"] > t_ms or (f["time_ms"] == t_ms and f["order_id"] == before_order):
                continue
            if f["account"] == account and f["symbol"] == symbol:
                held += f["quantity"] if f["action"] == "BUY" else -f["quantity"]
        return held


def closing_side(held):
    return "SELL" if held > 0 else "BUY" if held < 0 else None


def fits(key, order, positions=None, by_id=None):
    """Whether ORDER is one the key KEY may have made."""
    name = key["action"]
    if key["symbol"] and name != "flatten_y" and order["symbol"] != key["symbol"]:
        return False
    if key["side"] and order["action"] not in (key["side"], "SSHORT" if key["side"] == "SELL" else ""):
        return False
    kind = order["order_type"]
    stop = kind.startswith("STP")
    if name in ("buy", "sell"):
        return kind == "LMT" and order["quantity"] == HOTKEY_QUANTITY[key["keys"][-1]]
    if name in ("entry_send", "entry_again"):
        # A stop may since have been cut down to the position it protects.
        sized = order["quantity"] <= key["quantity"] if stop else order["quantity"] == key["quantity"]
        return kind in TYPES[key["kind"]] and sized
    if name == "modify_send":
        old = (by_id or {}).get(key.get("modifying"))
        return not old or (old["action"] == order["action"] and old["order_type"] == kind
                           and order["quantity"] <= old["quantity"])
    if positions is None:
        return True
    # A close, close-half, flatten or protective stop: on the closing side of what the account held at the key.
    held = positions.at(order["account"], order["symbol"], key["t_ms"])
    if closing_side(held) != order["action"]:
        return False
    if name == "stop_position":
        return kind == "STP"
    if name in ("close", "x", "flatten_y"):
        return kind in ("MKT", "LMT") and order["quantity"] <= abs(held)
    return kind in ("MKT", "LMT", "STP") and order["quantity"] <= abs(held)  # close-half and the stops it cuts


def attribute(actions, orders, positions=None):
    """Each order to the latest key before it that may have made it and has
    not used up its orders; returns ({order_id: key}, [orders without one])."""
    left = {a["n"]: a["budget"] for a in actions if a["budget"] > 0}
    makers = [a for a in actions if a["budget"] > 0]
    by_id = {o["order_id"]: o for o in orders}
    owner, orphans, replaced = {}, [], set()
    for o in sorted(orders, key=lambda o: (o["created_ms"], o["order_id"])):
        chosen = None
        for key in reversed(makers):
            if key["t_ms"] <= o["created_ms"] and left[key["n"]] > 0 and fits(key, o, positions, by_id):
                chosen = key
                break
        # A stop cut down to the position left (cancelled and placed anew
        # where the broker cannot change it) belongs to the key of the stop
        # it replaces, unless a key that could have made it came after that cancel.
        old = None
        if o["order_type"].startswith("STP"):
            old = next((x for x in sorted(orders, key=lambda x: -x["updated_ms"])
                        if x["order_id"] in owner and x["order_id"] not in replaced and x["status"] == "Cancelled"
                        and x["updated_ms"] <= o["created_ms"] and x["quantity"] >= o["quantity"]
                        and terms(x)[:4] == terms(o)[:4] and terms(x)[5:] == terms(o)[5:]), None)
        if old and (not chosen or chosen["t_ms"] < old["updated_ms"]):
            replaced.add(old["order_id"])
            owner[o["order_id"]] = owner[old["order_id"]]
        elif chosen:
            left[chosen["n"]] -= 1
            owner[o["order_id"]] = chosen
        else:
            orphans.append(o)
    return owner, orphans


def terms(o):
    return (o["account"], o["symbol"], o["action"], o["order_type"], o["quantity"], o["limit_price"], o["stop_price"])


def describe(o):
    price = f" {o['limit_price']}" if o["limit_price"] is not None else ""
    stop = f" stop {o['stop_price']}" if o["stop_price"] is not None else ""
    return f"order {o['order_id']} ({o['action']} {o['quantity']:g} {o['symbol']} {o['order_type']}{price}{stop} on {o['account']})"


def key_text(k):
    return f"key #{k['n']} {k['action']} {'+'.join(k['keys'])} at {k['t_ms']} on {k['account']}"


def journal_last_rows(path):
    """{order_id: (account, status, final, filled)} of each order's latest row."""
    if not os.path.exists(path):
        return None
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    rows = db.execute("SELECT account_id, order_id, status, final_status, filled_quantity FROM orders "
                      "WHERE id IN (SELECT max(id) FROM orders GROUP BY order_id)").fetchall()
    db.close()
    return {r[1]: (r[0], r[2], r[3], r[4]) for r in rows}


def same_state(sim, journal):
    status = journal[1] or ""
    if sim["status"] == "Filled":
        ok = status in FILLED
    elif sim["status"] == "Cancelled":
        ok = status in CANCELLED
    else:
        ok = status not in FILLED | CANCELLED and not journal[2]
    return ok and abs(abs(journal[3] or 0) - sim["filled"]) < 1e-9


def position_checks(start, record, owner, orders):
    """Closes that were larger than the position on their other side when
    the simulator received them, and stops of a close that filled with no
    position left to protect."""
    held = {(p["account"], p["symbol"]): p["quantity"] for p in start.get("positions", [])}
    fills = record.get("executions", [])[len(start.get("executions", [])):]
    by_id = {o["order_id"]: o for o in orders}
    is_close = lambda o: o and o["order_id"] in owner and owner[o["order_id"]]["close"]
    # An order reaches the book before its own fills, and after the other fills of that moment.
    sizes = [o for o in orders if is_close(o) and not o["order_type"].startswith("STP")]
    sized = {o["order_id"] for o in sizes}
    events = [(f["time_ms"], 2 if f["order_id"] in sized else 0, f) for f in fills]
    events += [(o["created_ms"], 1, o) for o in sizes]
    broken = []
    for _, what, e in sorted(events, key=lambda e: (e[0], e[1])):
        pos = held.get((e["account"], e["symbol"]), 0)
        if what == 1:
            against = -pos if e["action"] == "BUY" else pos
            if e["quantity"] > against + 1e-9:
                broken.append(f"{describe(e)} with {pos:g} held, from {key_text(owner[e['order_id']])}")
            continue
        stop = by_id.get(e["order_id"])
        if is_close(stop) and stop["order_type"].startswith("STP"):
            if pos == 0 or (pos > 0) == (e["action"] == "BUY"):
                broken.append(f"{describe(stop)} filled with {pos:g} held")
        held[(e["account"], e["symbol"])] = pos + (e["quantity"] if e["action"] == "BUY" else -e["quantity"])
    return broken


def check_run(soak, record, seen, rc, early):
    results = []

    def promise(text, broken):
        results.append((text, broken))

    promise("the program ran and quit with status 0",
            [f"it ended by itself with status {early}"] if early is not None else
            [] if rc == "0" else [f"exit status {rc}"])

    record = record or {}
    start = soak.start_record or {}
    first_id = start.get("next_order_id", 0)
    orders = [o for o in record.get("orders", []) if o["order_id"] >= first_id]
    positions = Positions(start, record)
    owner, orphans = attribute(soak.actions, orders, positions)
    # An order that only a close key could have made, had it been on the
    # closing side and no larger than the position: a close that did not close.
    misclosed, misrouted = [], []
    for o in list(orphans):
        key = next((k for k in reversed(soak.actions) if k["budget"] > 0 and k["close"] and k["t_ms"] <= o["created_ms"]
                    and fits(k, o)), None)
        if key:
            orphans.remove(o)
            held = positions.at(o["account"], o["symbol"], key["t_ms"])
            misclosed.append(f"{describe(o)} from {key_text(key)}, when {o['account']} held {held:g}")
            if o["account"] != key["account"]:
                misclosed[-1] += f" (the screen showed {key['account']})"
                if key["account"] == key["account_after"]:
                    misrouted.append(f"{describe(o)} from {key_text(key)}")
    twice = []
    by_key = {}
    for o in orders:
        if o["order_id"] in owner:
            by_key.setdefault(owner[o["order_id"]]["n"], []).append(o)
    for n, made in by_key.items():
        kinds = [terms(o) for o in made]
        for o in made:
            if kinds.count(terms(o)) > 1 and soak.actions[n]["action"] != "flatten_y":
                twice.append(f"{describe(o)} twice from {key_text(soak.actions[n])}")
    promise("no order was sent twice or without a key that asked for it",
            [f"{describe(o)} at {o['created_ms']}: no key asked for it" for o in orphans] + twice)

    journal = journal_last_rows(os.path.join(soak.home, ".local", "share", "kestrel", "orders.db"))
    missing = []
    if journal is None:
        missing.append("no journal")
    else:
        for o in orders:
            j = journal.get(str(o["order_id"]))
            if not j:
                missing.append(f"{describe(o)} {o['status']} is not journalled")
            elif not same_state(o, j) or j[0] != o["account"]:
                missing.append(f"{describe(o)} is {o['status']} filled {o['filled']:g}; the journal says "
                               f"{j[1]} filled {j[3]} on {j[0]}")
    promise("every order the simulator received is in the journal with its final state", missing)

    known = {str(o["order_id"]) for o in record.get("orders", [])}
    extra = [f"order {oid} ({j[1]} on {j[0]})" for oid, j in (journal or {}).items()
             if oid not in known and j[1] != "REJECTED"]
    promise("nothing is in the journal that the simulator never received", extra)

    promise("the positions on screen equal the simulator's",
            [f"{account}: {symbol} on screen {shown}, simulator {want}"
             for account, diff in seen.items() for symbol, (shown, want) in sorted(diff.items())] +
            ([] if seen else ["no account could be compared"]))

    wrong = misrouted
    for o in orders:
        key = owner.get(o["order_id"])
        if not key:
            continue
        allowed = {key["account"]} if key["account"] == key["account_after"] else {key["account"], key["account_after"]}
        if o["account"] not in allowed:
            wrong.append(f"{describe(o)} from {key_text(key)}")
    promise("every order carries the account that was on screen at its key", wrong)

    promise("no position turned short or long by a close", misclosed + position_checks(start, record, owner, orders))

    cut, before = [], set()
    with open(os.path.join(soak.dir, "screens.log")) as f:
        # tmux may be caught halfway through a frame that redraws the whole
        # screen: a number counts as cut when the next screen still shows it so.
        for stamp, screen in re.findall(r"^=== (.*)\n((?:(?!=== ).*\n)*)", f.read(), re.M):
            bad = set(cut_numbers(screen))
            if bad & before:
                cut.append(f"{', '.join(sorted(bad & before))} after {stamp}")
            before = bad
    promise("every number on screen is whole", cut)

    reconnects = 0
    debug = os.path.join(soak.dir, "debug.log")
    if os.path.exists(debug):
        reconnects = sum(1 for line in open(debug, errors="replace") if "Reconnected after " in line)
    print(f"soak {soak.broker}: {len(soak.actions)} actions, {len(orders)} orders, {soak.faults} faults, "
          f"{reconnects} reconnects (seed {soak.args.seed})")
    ok = True
    for text, broken in results:
        print(f"  {'ok  ' if not broken else 'FAIL'} {text}" + (f": {len(broken)} broken" if broken else ""))
        for b in broken[:5]:
            print(f"         {b}")
        ok = ok and not broken
    with open(os.path.join(soak.dir, "result.txt"), "w") as f:
        for text, broken in results:
            f.write(f"{'ok' if not broken else 'FAIL'} {text}\n" + "".join(f"  {b}\n" for b in broken))
    if not ok:
        print(f"soak {soak.broker}: replay with SOAK_SEED={soak.args.seed}; run folder {soak.dir}")
    return ok
