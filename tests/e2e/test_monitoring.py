#!/usr/bin/python3
"""Monitoring: key "a" opens the option form, a "Times" that is not a number is refused there,
Save shows the monitor screen at once, refused coupon uses appear on it, Esc leaves it for home
for good while the monitor goes on, and after the sale the first accepted use is followed by 30
draws and no further use."""

import time

import harness
from harness import check

from test_purchase_run import PURCHASE


def replace(s, text):
    for _ in range(12):
        s.keys("BSpace")
    s.keys(text)


def test(s):
    s.log_in(PURCHASE)
    before = open(s.settings).read()
    s.service("set_coupons", {"usable": 5})
    s.service("set_sale_time", {"lottery_id": 200001, "start_in": 600})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("a")
    s.wait_screen(["Monitor Mode Option", "Activity ID", "108477", "109736", "233", "End Time"])

    # Count, Activity ID, Lottery ID, Interval, Times: a bad "Times" is refused.
    s.keys("Tab")
    replace(s, "100001")
    s.keys("Tab")
    replace(s, "200001")
    s.keys("Tab", "Tab")
    replace(s, "2x")
    s.keys("Tab", "Tab", "Enter")
    s.wait_screen(['"Times"', "Monitor Mode Option"], absent=["Purchase Details"])
    check(open(s.settings).read() == before, "a refused form changed the settings file")

    # The refusal put the cursor on "Times".
    replace(s, "2")
    s.keys("Tab", "Tab", "Enter")
    s.wait_screen(["Purchase Details", "Monitor Mode", "100001", "200001"], timeout=5)
    s.wait_screen(["还未开售"], timeout=5)

    # Esc goes home while the monitor goes on: its refused replies, one a second, never take
    # the screen back.
    s.keys("Escape")
    s.wait_screen(["Home", "(0) purchase"], absent=["Purchase Details"])
    time.sleep(3)
    s.wait_screen(["Home", "(0) purchase"], absent=["Purchase Details"], timeout=1)

    sale = s.service("set_sale_time", {"lottery_id": 200001, "start_in": 3})["start_time"]
    time.sleep(max(0, sale - time.time()) + 9)
    journal = s.journal()
    uses = [e for e in journal if e["path"] == "/x/vas/dlc_act/coupon/use"]
    after = [e for e in uses if e["t_ns"] / 1e9 >= sale]
    check(len(after) == 1, "expected one use after the sale, got %d" % len(after))
    draws = [e for e in journal if e["path"] == "/x/vas/dlc_act/lottery/draw_item"]
    check(len(draws) == 30, "expected 30 draws, got %d" % len(draws))
    check(open(s.settings).read() == before, "the monitor form wrote the settings file")


if __name__ == "__main__":
    harness.run(test)
