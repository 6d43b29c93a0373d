#!/usr/bin/python3
"""Test draw: key "5" lists the coming lotteries (no demonstration entry), a delay that is not a
number is refused on the form, Cancel leads back to the mode menu, mode "now" starts the test 30 s ahead, the waiting screen shows
the probed addresses, and the 35 draws reach the emulator at the start; the result screen shows
a reply that drew a card."""

import time

import harness
from harness import check

from test_purchase_run import PURCHASE


def test(s):
    s.log_in(PURCHASE)
    s.service("set_draw_cnt", {"lottery_id": 200001, "draw_cnt": 3})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("5")
    shown = s.wait_screen(["Test Activity Selection", "冬日典藏-第一弹 (100001)", "Back"],
                          timeout=30)
    check("演示" not in shown, "the test list shows the demonstration entry:\n" + shown)
    s.keys("0")
    s.wait_screen(["Test Draw Delay Setting", "Fixed Delay 1", "Cancel"])

    # Cancel, after the six numbers, the mode and Save, leads back to the mode menu.
    for _ in range(8):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(["Mode Guide"], absent=["Test Draw Delay Setting"])
    s.keys("5")
    s.wait_screen(["Test Activity Selection", "冬日典藏-第一弹 (100001)"], timeout=30)
    s.keys("0")
    s.wait_screen(["Test Draw Delay Setting", "Fixed Delay 1", "Stream Delay period thread",
                   "Mode", "sale"])

    # A delay that is not a number is refused on the form, naming the field.
    s.keys("x")
    for _ in range(7):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(['"Fixed Delay 1"', "Test Draw Delay Setting"], absent=["Test Draw Mode"])

    # The refusal put the cursor back on the first field: mend it, then mode "now" and Save.
    s.keys("BSpace")
    for _ in range(6):
        s.keys("Tab")
    s.keys("Enter", "Down", "Down", "Enter")
    s.wait_screen(["now"])
    s.keys("Tab", "Enter")
    s.wait_screen(["Arm the test draw of 冬日典藏-第一弹 for ", "Plan: 35 draws"])
    s.keys("Enter")
    saved = time.time()
    s.wait_screen(["Activity Details", "Test Draw Mode", "100001", "200001", "testing",
                   "20 30", "(0~50) * 3 / 5"])
    start = int(saved) + 30
    shown = s.wait_screen(["addr: 127.0.0.", "avg_delay: ", "current_delay:"], timeout=30)
    check("Test Draw Mode" in shown, "the address lines left the waiting screen:\n" + shown)

    s.wait_screen(["Test Draw Result", '"code":0'], timeout=start - time.time() + 20)
    time.sleep(1)
    draws = [e for e in s.journal() if e["path"] == "/x/vas/dlc_act/lottery/draw_item"
             and "csrf=" in e["raw_query"]]
    check(len(draws) == 35, "expected 35 draws, got %d" % len(draws))
    first = min(e["t_ns"] for e in draws) / 1e9
    check(abs(first - start) < 1.5, "the draws began at %.3f, not near %d" % (first, start))
    logged = [r for r in s.log_records() if r.get("msg") == "抽卡尝试"]
    check(len(logged) == 3, "expected the 3 draws that drew a card logged, got %d" % len(logged))


if __name__ == "__main__":
    harness.run(test)
