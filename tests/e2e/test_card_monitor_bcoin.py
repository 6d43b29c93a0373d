#!/usr/bin/python3
"""B-coin rank monitor: key "7" opens its form, a Start Number left empty is refused there, Save
shows the monitor screen, the sorted rank list appears on it while the highest number is below
the window, and once it enters the window exactly one order is sent and its reply shown."""

import time

import harness
from harness import check


def replace(s, text):
    for _ in range(20):
        s.keys("BSpace")
    s.keys(text)


def test(s):
    s.log_in("purchase:\n  card_activity: {count: 1}\n")
    s.service("set_account", {"bcoin_balance": 1000})
    s.service("set_sale_time", {"play": "card_activity", "start_in": -5})
    s.service("set_rank", {"item_id": 74114, "ranks": [{"number": 98, "nickname": "甲"},
                                                      {"number": 99, "nickname": "乙"}]})
    before = s.read_settings()
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("7")
    s.wait_screen(["Card Activity Monitor Option", "Order Count", "431390869946480", "74114",
                   "3190434015", "17900"])
    # Order Count, Activity ID, Item ID, Start Number, Target Number, Sku ID, Price.
    s.keys("Tab")
    replace(s, "434200710217808")
    for _ in range(6):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(['"Start Number"', "Card Activity Monitor Option"], absent=["waiting..."])
    check(s.read_settings() == before, "a refused form changed the settings file")

    # The refusal put the cursor on the start number.
    s.keys("100", "Tab", "120", "Tab")
    replace(s, "600001")
    s.keys("Tab")
    replace(s, "1990")
    s.keys("Tab", "Enter")
    shown = s.wait_screen(["Card Activity Monitor", "Balance", "434200710217808", "NO.99",
                           "NO.98"], timeout=10)
    check(shown.index("NO.99") < shown.index("NO.98"), "the list is not highest first:\n" + shown)

    s.service("raise_rank", {"item_id": 74114, "n": 1, "nickname": "丙"})
    s.wait_screen(['"order_id"'], timeout=10)
    time.sleep(1.5)
    orders = [e for e in s.journal() if e["path"] == "/x/vip_order/order/BpOrderCreate"]
    check(len(orders) == 1, "expected exactly one order, got %d" % len(orders))
    logged = [r for r in s.log_records() if r.get("msg") == "b币蹲号下单"]
    check(len(logged) == 1 and '"code":0' in logged[0]["response"],
          "expected one accepted order logged, got %r" % logged)


if __name__ == "__main__":
    harness.run(test)
