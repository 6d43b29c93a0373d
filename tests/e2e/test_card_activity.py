#!/usr/bin/python3
"""Card activity run: key "6" opens the option form, an activity id that is not a number is
refused there, Save lists the packages by price, choosing one shows the waiting screen with its
details and the probed addresses, and the orders reach the emulator on their schedule around the
sale; the accepted ones are logged, each order worker's pray burst wins once; the run ends on
its screen with a summary of its orders and pray prizes."""

import time

import harness
from harness import check

CARD = """purchase:
  count: 1
  card_activity: {count: 1, order_start: -100, order_end: 200, order_interval: 100,
                  order_period_thread: 1}
"""


def test(s):
    s.log_in(CARD)
    s.service("set_account", {"bcoin_balance": 1000})
    before = s.read_settings()
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("6")
    s.wait_screen(["Card Activity Option", "Activity ID", "Card Activity Buy Num",
                   "Card Activity Order Period Thread", "Save"])

    # An activity id that is not a number: a red line, nothing saved, the form stays.
    s.keys("x")
    for _ in range(6):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(['"Activity ID"', "Card Activity Option"], absent=["Spu ID"])
    check(s.read_settings() == before, "a refused form changed the settings file")

    # The refusal put the cursor back on the activity id.
    s.keys("BSpace")
    # The sale close enough for the run to fire within the test, far enough for the probing.
    sale = s.service("set_sale_time", {"play": "card_activity", "start_in": 22})["start_time"]
    for _ in range(6):
        s.keys("Tab")
    s.keys("Enter")
    shown = s.wait_screen(["新年小会 Activity ID: 434200710217808 Spu ID: 500001", "小会礼包",
                           "Goods ID: 600001, Price: 19.90, Buy Limit: 5", "小会大礼包", "Back"])
    check(shown.index("小会礼包") < shown.index("小会大礼包"), "not sorted by price:\n" + shown)
    s.keys("0")
    s.wait_screen(["Arm 新年小会 小会礼包 for "])
    s.keys("Enter")
    s.wait_screen(["Card Activity Details", "Card Activity Purchase Mode", "新年小会", "小会礼包",
                   "19.90", "(-100~200) * 1 / 100", "600001", "500001"])
    s.wait_screen(["addr: 127.0.0.", "avg_delay: ", "current_delay:"], timeout=30)

    time.sleep(max(0, sale - time.time()) + 3)
    journal = s.journal()
    orders = [e for e in journal if e["path"] == "/x/vip_order/order/BpOrderCreate" and e["body"]]
    check(len(orders) == 3, "expected 3 orders, got %d" % len(orders))
    first = min(e["t_ns"] for e in orders) / 1e9
    last = max(e["t_ns"] for e in orders) / 1e9
    check(abs(first - (sale - 0.1)) < 0.5, "the orders began at %.3f, not near %.1f"
          % (first, sale - 0.1))
    check(abs(last - (sale + 0.1)) < 0.5, "the orders ended at %.3f, not near %.1f"
          % (last, sale + 0.1))
    records = s.log_records()
    ok = [r for r in records if r.get("msg") == "小会下单成功"]
    check(len(ok) == 2, "expected the 2 orders from the sale on accepted, got %d" % len(ok))
    check(any(r.get("msg") == "IP 优选完成!" for r in records), "no address was chosen")
    won = [r for r in records if "祈愿奖励" in r.get("msg", "")]
    check(1 <= len(won) <= 2, "expected a win per accepted order at most, got %d" % len(won))

    # The run ends on its own screen with its summary, the pray prizes with it: once the last
    # pray burst (1000 attempts 10 ms apart after the last order) is over, and the last result
    # has stood its moment.
    shown = s.wait_screen(["Run Summary", "Bought: 2 orders of 小会礼包 for 39.80 B-coins",
                           "Requests sent 3 of 3 · accepted 2", "Pray prizes: 祈愿奖励",
                           "B-coins spent: 39.80"], timeout=25)
    check(shown.count("祈愿奖励") == len(won), "the summary's prizes are not the log's:\n" + shown)


if __name__ == "__main__":
    harness.run(test)
