#!/usr/bin/python3
"""Health check: key "b" lists the coming lotteries, a period of 0 is refused on the option form,
a good form opens the details screen, and the checks reach the emulator around the sale and are
logged with their timing."""

import time

import harness
from harness import check

from test_purchase_run import PURCHASE


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)
    sale = s.service("set_sale_time", {"lottery_id": 200001, "start_in": 12})["start_time"]

    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("b")
    shown = s.wait_screen(["Activity Selection", "冬日典藏-第一弹 (100001)", "Back"], timeout=30)
    check("演示" not in shown, "the health check lists the demonstration entry:\n" + shown)
    s.keys("0")
    s.wait_screen(["Health Check Option", "Coupon Use Check Internal", "Start Before"])

    # A period of 0 is refused on the form.
    s.keys("BSpace", "BSpace", "0", "Tab", "Tab", "Tab", "Enter")
    s.wait_screen(["Health Check Option", "Coupon Use Check Internal"], absent=["Check Details"])
    time.sleep(0.5)
    check("Check Details" not in s.screen(), "a zero period was accepted")

    # The refusal put the cursor back on the period.
    s.keys("BSpace", "5", "Tab", "Tab", "BSpace", "BSpace", "BSpace",
           "BSpace", "BSpace", "2500", "Tab", "Enter")
    s.wait_screen(["Check Details", "Health Check Mode", "100001", "200001", "Start Time"])

    # The checks run from two seconds before the sale until one second after it.
    time.sleep(max(0, sale + 2 - time.time()))
    records = s.log_records()
    coupon = [r for r in records if r.get("msg") == "coupon use check"]
    draw = [r for r in records if r.get("msg") == "draw item check"]
    check(len(coupon) > 50 and len(draw) > 50,
          "too few checks: %d coupon, %d draw" % (len(coupon), len(draw)))
    check(all("server_time" in r and "time_offset" in r for r in coupon + draw),
          "a check record lacks its timing")


if __name__ == "__main__":
    harness.run(test)
