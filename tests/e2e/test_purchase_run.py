#!/usr/bin/python3
"""A whole flexible-mode run: mode menu, the form saved, the lottery list, the waiting screen with
its address lines, and the run against the emulator with the sale seconds ahead. The coupon uses
must reach the emulator at the sale and the result screen must show a reply."""

import time

import harness
from harness import check

PURCHASE = """purchase:
  count: 1
  coupon_use: {start: 0, end: 100, interval: 50, period_thread: 1}
  draw: {fixed_delay: "", stream_start: 0, stream_end: 0, stream_interval: 1,
         stream_period_thread: 1, lock_normal: true}
  collect: {mode: 1}
"""


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("0")
    s.wait_screen(["Flexible Mode Option", "Coupon Use Start", "Collection Mode", "Save"])

    # The sale moves close before the list is fetched, so it is listed and starts soon after:
    # late enough for the address probing (which ends 10 s before it) to publish a ranking.
    sale = s.service("set_sale_time", {"lottery_id": 200001, "start_in": 24})["start_time"]
    # Tab through the sixteen fields to the Save button.
    for _ in range(16):
        s.keys("Tab")
    s.keys("Enter")
    shown = s.wait_screen(["Activity Selection", "冬日典藏-第一弹 (100001)"], timeout=30)
    check("(0)" in shown, "the first lottery has no shortcut 0:\n" + shown)
    s.keys("0")
    # Arming asks first; Enter arms.
    s.wait_screen(["Arm 冬日典藏-第一弹 for ", "? Enter / Esc",
                   "2 orders at T+0 and T+50 ms on 1 connection, up to 2 coupons"])
    s.keys("Enter")
    s.wait_screen(["Activity Details", "Purchase Mode", "100001", "200001", "coupon flexible",
                   "(0~100) * 1 / 50"])
    # While it waits, the screen lists the probed addresses with their delays.
    shown = s.wait_screen(["addr: 127.0.0.", "avg_delay: ", "current_delay:"],
                          timeout=sale - time.time())
    check("Purchase Mode" in shown, "the address lines left the waiting screen:\n" + shown)

    # The result screen replaces the waiting screen once the first reply arrives.
    remaining = sale - time.time()
    s.wait_screen(["Activity Details", '"code"'], timeout=remaining + 20, absent=["等待购买中"])
    uses = [e for e in s.journal() if e["path"] == "/x/vas/dlc_act/coupon/use"
            and e["method"] == "POST"]
    check(len(uses) >= 2, "expected the two coupon-use workers, got %d" % len(uses))
    late = [e for e in uses if e["t_ns"] / 1e9 >= sale]
    check(late, "no coupon use arrived at or after the sale time")

if __name__ == "__main__":
    harness.run(test)
