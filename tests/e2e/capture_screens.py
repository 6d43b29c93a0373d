#!/usr/bin/python3
"""Writes docs/screens.md: the main screens as text, captured from salvo in tmux against the
emulator at 120x40 and at 80x24. Run it as the tests run (it enters its own network namespace):

    /usr/bin/python3 tests/e2e/capture_screens.py build/salvo docs/screens.md
"""

import os
import sys
import time

import harness
from test_run_status import PURCHASE

SHOTS = []


def shot(s, title, texts, timeout=30):
    screen = s.wait_screen(texts, timeout=timeout)
    SHOTS.append((s.width, s.height, title, screen.rstrip("\n")))


def walk(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    shot(s, "Home", ["salvo-tester", "通兑券: 5", "Home"])
    s.keys("0")
    shot(s, "Mode Guide", ["Mode Guide"])
    s.keys("0")
    shot(s, "Flexible mode form", ["Flexible Mode Option", "Coupon Use Start"])
    # A delay that is no number: Save refuses it, names it and puts the cursor there.
    for _ in range(5):
        s.keys("Tab")
    s.keys("End", "1", "0", "Space", "2", "x")
    for _ in range(11):
        s.keys("Tab")
    s.keys("Enter")
    shot(s, "A form refusing a field", ['"Fixed Draw Delay": delay', '"2x"'])
    s.keys("Escape", "Escape")
    s.wait_screen(["Home", "(0) purchase"])
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("0")
    s.wait_screen(["Flexible Mode Option"])
    sale = s.service("set_sale_time", {"lottery_id": 200001, "start_in": 24})["start_time"]
    for _ in range(16):
        s.keys("Tab")
    s.keys("Enter")
    shot(s, "The lottery list", ["Activity Selection", "冬日典藏-第一弹 (100001)"])
    s.keys("0")
    shot(s, "Arming asks first, with the plan", ["Arm 冬日典藏-第一弹 for ", "Plan: "])
    s.keys("Enter")
    shot(s, "A run waiting: choosing the address, the readiness check",
         ["choosing address", "best 127.0.0."])
    shot(s, "A run ready before the sale", ["· ready"], timeout=sale - time.time())
    shot(s, "The run's summary", ["Run Summary", "· done"], timeout=sale - time.time() + 30)
    s.keys("Escape")
    shot(s, "Home with the session's runs", ["Home", "(0) purchase", "run (ended)"])
    s.keys("1")
    shot(s, "QR-code login", ["Login: waiting for scan"])
    s.keys("Escape")
    s.wait_screen(["Home", "(0) purchase"])
    s.keys("2")
    shot(s, "Recharge form", ["CNY", "Save"])
    s.keys("Tab", "Enter")
    shot(s, "Recharge: the question before the order", ["Recharge 1 CNY", "Enter orders"])
    s.keys("Escape")
    s.wait_screen(["CNY", "Save"])
    s.keys("Escape")
    s.wait_screen(["Home", "(0) purchase"])
    # A login that is confirmed: the home screen says so.
    s.keys("1")
    shot(s, "Logged in", ["Logged in: cookies and tokens saved in"])


def main():
    salvo = harness.start()
    out = os.path.abspath(sys.argv[2])
    for size in ((120, 40), (80, 24)):
        s = harness.Session(salvo, *size)
        try:
            s.start_emulator()
            walk(s)
        finally:
            s.close()
    with open(out, "w") as f:
        f.write("# salvo's screens\n\nCaptured from the program in a terminal against the local "
                "emulator by `tests/e2e/capture_screens.py` (colours dropped).\n")
        for w, h, title, screen in SHOTS:
            f.write("\n## %s (%dx%d)\n\n```\n%s\n```\n" % (title, w, h, screen))
    print("wrote", out)


if __name__ == "__main__":
    main()
