#!/usr/bin/env python3
"""The soak's end checks on made-up runs: each promise must break on the
fault it stands for, and hold on a run without one."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check import attribute, position_checks, same_state  # noqa: E402
from soak import cut_numbers, screen_positions  # noqa: E402


def key(n, action, t_ms, budget=1, side=None, symbol="AAPL", close=False, keys=("!",), **extra):
    k = {"n": n, "action": action, "keys": list(keys), "t_ms": t_ms, "account": "DU111111",
         "account_after": "DU111111", "budget": budget, "side": side, "symbol": symbol, "close": close}
    k.update(extra)
    return k


def order(order_id, created_ms, action="BUY", quantity=1.0, order_type="LMT", symbol="AAPL", status="Filled",
          stop=None, account="DU111111"):
    return {"order_id": order_id, "created_ms": created_ms, "action": action, "quantity": quantity,
            "order_type": order_type, "symbol": symbol, "status": status, "account": account,
            "limit_price": None if order_type in ("MKT", "STP") else 150.0, "stop_price": stop,
            "filled": quantity if status == "Filled" else 0.0, "updated_ms": created_ms}


class Attribution(unittest.TestCase):
    def test_each_order_goes_to_a_key_that_could_make_it(self):
        keys = [key(0, "buy", 100, side="BUY"), key(1, "close", 200, close=True, keys=("X",))]
        owner, orphans = attribute(keys, [order(1, 150), order(2, 250, "SELL", 100, "MKT")])
        self.assertEqual(orphans, [])
        self.assertEqual(owner[1]["n"], 0)
        self.assertEqual(owner[2]["n"], 1)

    def test_an_order_sent_twice_finds_no_key(self):
        keys = [key(0, "buy", 100, side="BUY")]
        _, orphans = attribute(keys, [order(1, 150), order(2, 160)])
        self.assertEqual([o["order_id"] for o in orphans], [2])

    def test_an_order_before_any_key_or_of_another_kind_finds_none(self):
        keys = [key(0, "buy", 100, side="BUY", keys=("@",))]
        _, orphans = attribute(keys, [order(1, 50), order(2, 150, quantity=1.0), order(3, 160, "SELL")])
        self.assertEqual([o["order_id"] for o in orphans], [1, 2, 3])

    def test_a_stop_cut_down_to_the_position_belongs_to_its_key(self):
        keys = [key(0, "stop_position", 100, close=True, keys=("S",))]
        first = order(1, 150, "SELL", 98, "STP", status="Cancelled", stop=149.07)
        first["updated_ms"] = 250
        owner, orphans = attribute(keys, [first, order(2, 300, "SELL", 97, "STP", status="Submitted", stop=149.07)])
        self.assertEqual(orphans, [])
        self.assertEqual(owner[2]["n"], 0)
        _, orphans = attribute(keys, [first, order(3, 300, "SELL", 99, "STP", status="Submitted", stop=149.07)])
        self.assertEqual([o["order_id"] for o in orphans], [3])


class Closes(unittest.TestCase):
    start = {"positions": [{"account": "DU111111", "symbol": "AAPL", "quantity": 10}], "executions": []}

    def run_checks(self, orders, fills, keys):
        owner, _ = attribute(keys, orders)
        return position_checks(self.start, {"executions": fills}, owner, orders)

    def fill(self, o, t_ms):
        return {"order_id": o["order_id"], "account": o["account"], "symbol": o["symbol"], "action": o["action"],
                "quantity": o["quantity"], "time_ms": t_ms}

    def test_a_close_of_what_is_held_keeps(self):
        close = order(1, 150, "SELL", 10, "MKT")
        self.assertEqual(self.run_checks([close], [self.fill(close, 150)], [key(0, "close", 100, close=True)]), [])

    def test_a_close_larger_than_the_position_breaks(self):
        sale = order(1, 120, "SELL", 2, "LMT")
        close = order(2, 150, "SELL", 10, "MKT")
        keys = [key(0, "sell", 100, side="SELL", keys=("M-2",)), key(1, "close", 140, close=True)]
        broken = self.run_checks([sale, close], [self.fill(sale, 130), self.fill(close, 150)], keys)
        self.assertEqual(len(broken), 1)
        self.assertIn("order 2", broken[0])
        self.assertIn("with 8 held", broken[0])

    def test_a_stop_left_behind_by_a_close_breaks_when_it_fills(self):
        stop = order(1, 110, "SELL", 10, "STP", status="Filled", stop=149.0)
        close = order(2, 150, "SELL", 10, "MKT")
        keys = [key(0, "stop_position", 100, close=True, keys=("S",)), key(1, "close", 140, close=True)]
        broken = self.run_checks([stop, close], [self.fill(close, 150), self.fill(stop, 400)], keys)
        self.assertEqual(len(broken), 1)
        self.assertIn("order 1", broken[0])
        self.assertIn("filled with 0 held", broken[0])


class Journal(unittest.TestCase):
    def test_states_match_by_their_end(self):
        self.assertTrue(same_state(order(1, 0), ("DU111111", "FILLED", 1, 1.0)))
        self.assertTrue(same_state(order(1, 0), ("DU111111", "COMPLETED", 1, -1.0)))
        self.assertFalse(same_state(order(1, 0), ("DU111111", "WORKING", 0, 0.0)))
        self.assertFalse(same_state(order(1, 0, status="Cancelled"), ("DU111111", "WORKING", 0, 0.0)))
        self.assertTrue(same_state(order(1, 0, status="Submitted"), ("DU111111", "PENDING", 0, 0.0)))
        self.assertFalse(same_state(order(1, 0, status="Submitted"), ("DU111111", "CANCELLED", 1, 0.0)))


WHOLE = """\
 ibkr   DU111111  PAPER  (2 accounts — a:switch)   CONNECTED
│  Equity 126427.59     BP 502361.28     Open P&L 100.04                                                               │
  AAPL  Bid 150.39  Ask 150.42  Last 150.40  │  S-!:buy×1
┌ Positions (1) ──────────────────────────────┐
│Symbol                   Qty            Cost              Cost Basis         Realised      │
│NVDA                     28.0           3249.04           116.04             +628.61       │
└─────────────────────────────────────────────┘
┌ Orders (2) — Tab:switch ────────────────────┐
│Symbol    Side   Type       Qty     Limit    Stop     Fill      P&L       Status       Time ET   Id     │
│AAPL      SELL   LIMIT      1.0     150.43            --                  WORKING      23:54:51  1017   │
│NVDA      SELL   MARKET     91.0    --                119.64    +316.89   FILLED       23:54:49  1014   │
└─────────────────────────────────────────────┘
 Cancelling 1005…   ↑↓/jk:select
"""


class Numbers(unittest.TestCase):
    def test_a_whole_screen_has_none_cut(self):
        self.assertEqual(cut_numbers(WHOLE), [])
        self.assertEqual(screen_positions(WHOLE), {"NVDA": 28.0})

    def test_numbers_cut_by_their_column_are_found(self):
        cases = [("+316.89", "+316."), ("23:54:49", "23:54:4"), ("91.0 ", "91. "), ("119.64", "119.6"),
                 ("126427.59", "1.26e+05"), ("150.42", "nan")]
        for whole, cut in cases:
            with self.subTest(cut=cut):
                self.assertNotEqual(cut_numbers(WHOLE.replace(whole, cut, 1)), [])


if __name__ == "__main__":
    unittest.main()
