#!/usr/bin/python3
"""Monopoly run: key "9" opens the option form with the preset activity, Save fetches home and
shop without cookies and lists the packages, choosing one shows the waiting screen, and around
the sale the orders (each accepted one followed by a sweep) and the timed sweeps reach the
emulator for the entered activity; the run ends on its screen with a summary of what it won."""

import time

import harness
from harness import check

MONOPOLY = """purchase:
  count: 1
  monopoly: {count: 2, order_start: 0, order_end: 200, order_interval: 100,
             order_period_thread: 1, sweep_start: 300, sweep_end: 900, sweep_interval: 300,
             sweep_period_thread: 1}
"""

ACT = "436789125317055"


def test(s):
    s.log_in(MONOPOLY)
    s.service("set_account", {"bcoin_balance": 1000})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("9")
    s.wait_screen(["Monopoly Option", "Monopoly Sweep Period Thread", "Save"])
    sale = s.service("set_sale_time", {"play": "monopoly", "start_in": 22})["start_time"]
    for _ in range(10):
        s.keys("Tab")
    s.keys("Enter")
    shown = s.wait_screen(["新年大会 Activity ID: %s Spu ID: 500002" % ACT, "体力包",
                           "Goods ID: 700001, Price: 6.00, Buy Limit: 10", "体力大包"])
    check(shown.index("体力包") < shown.index("体力大包"), "not sorted by price:\n" + shown)
    for e in s.journal():
        if e["path"] in ("/x/vas/xactivity-play/monopoly/home",
                         "/x/vas/xactivity-play/monopoly/stamina/shop"):
            check(not e["cookies"], "%s carried cookies" % e["path"])
            check(e["raw_query"] == "act_id=" + ACT, "%s asked for %s" % (e["path"], e["raw_query"]))
    s.keys("0")
    s.wait_screen(["Arm 新年大会 体力包 for "])
    s.keys("Enter")
    s.wait_screen(["Monopoly Details", "Monopoly Purchase Mode", "新年大会", "体力包", "12.00",
                   "(0~200) * 1 / 100"])

    time.sleep(max(0, sale - time.time()) + 3)
    journal = s.journal()
    orders = [e for e in journal if e["path"] == "/x/vip_order/order/OrderCreate" and e["body"]]
    sweeps = [e for e in journal if e["path"] == "/x/vas/xactivity-play/monopoly/sweep"]
    check(len(orders) == 2, "expected 2 orders, got %d" % len(orders))
    check(len(sweeps) == 4, "expected 2 sweeps after orders and 2 timed ones, got %d" % len(sweeps))
    check(all(e["raw_query"].startswith("act_id=" + ACT) for e in sweeps),
          "a sweep for another activity")
    first = min(e["t_ns"] for e in orders) / 1e9
    check(abs(first - sale) < 0.5, "the orders began at %.3f, not near %d" % (first, sale))
    records = s.log_records()
    msgs = [r.get("msg") for r in records]
    check(msgs.count("大会下单成功") == 2, "expected 2 accepted orders logged")
    check(msgs.count("尝试下单成功后扫荡") == 2, "expected 2 sweeps after orders logged")
    check(msgs.count("大会扫荡成功") == 2, "expected 2 timed sweeps logged")

    # The run ends on its own screen with its summary: the orders, what the sweeps won, the cost.
    shown = s.wait_screen(["Run Summary", "Requests sent 2 of 2 · accepted 2",
                           "Sweeps answered 4 · accepted 4", "金币 × 100", "B-coins spent: 24.00"],
                          timeout=10)
    check("Pray prizes" not in shown, "a monopoly run has no prays:\n" + shown)


if __name__ == "__main__":
    harness.run(test)
