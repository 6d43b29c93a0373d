#!/usr/bin/python3
"""Keys: every screen shows its keys on the bottom line, and Esc goes back on every screen that
has a way back (to where its Back, Cancel or Home button leads, or home from the screens that
have none); on a run's waiting screen Esc leads home and the run goes on, which the home screen
says. Esc on the home screen does nothing."""

import time

import harness
from harness import check

from test_run_status import PURCHASE, open_lottery

HOME = ["Home", "(0) purchase"]
MODES = ["Mode Guide", "flexible Mode"]


def esc_to(s, shown, to, absent=()):
    """On a screen showing `shown`: the key line names Esc, and Esc leads to `to`."""
    screen = s.wait_screen(shown, timeout=30)
    check("Esc " in screen and "Ctrl+C quit" in screen, "no Esc on the key line:\n" + screen)
    s.keys("Escape")
    s.wait_screen(to, absent=absent)


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester"] + HOME, timeout=30)
    s.keys("Escape")
    time.sleep(0.3)
    s.wait_screen(HOME, timeout=1)

    # The menus and forms of the home screen.
    s.keys("0")
    esc_to(s, MODES, HOME, absent=["Mode Guide"])
    s.keys("1")
    esc_to(s, ["Login"], HOME, absent=["Login"])
    s.keys("2")
    esc_to(s, ["Recharge", "CNY"], HOME, absent=["CNY"])

    # The forms and lists of the modes lead back to the mode menu.
    for key, shown in (("0", ["Flexible Mode Option"]), ("1", ["BCoin Mode Option"]),
                       ("2", ["Collect Draw Option"]), ("a", ["Monitor Mode Option"]),
                       ("5", ["Test Activity Selection", "冬日典藏-第一弹"])):
        s.keys("0")
        s.wait_screen(MODES)
        s.keys(key)
        esc_to(s, shown, MODES, absent=[shown[0]])
        s.keys("Escape")
        s.wait_screen(HOME, absent=["Mode Guide"])

    # The test draw's delay form has no Cancel: Esc still leads back.
    s.keys("0", "5")
    s.wait_screen(["Test Activity Selection", "冬日典藏-第一弹"], timeout=30)
    s.keys("0")
    esc_to(s, ["Test Draw Delay Setting"], MODES, absent=["Test Draw Delay Setting"])
    s.keys("Escape")
    s.wait_screen(HOME)

    # The health check's list without a purchase mode, its form, and its running check.
    s.keys("0", "a")  # the monitoring form clears the purchase mode
    s.wait_screen(["Monitor Mode Option"])
    s.keys("Escape")
    s.wait_screen(MODES)
    s.keys("b")
    esc_to(s, ["Activity Selection", "冬日典藏-第一弹"], MODES, absent=["Activity Selection"])
    s.keys("b")
    s.wait_screen(["Activity Selection", "冬日典藏-第一弹"], timeout=30)
    s.keys("0")
    esc_to(s, ["Health Check Option"], ["Activity Selection"], absent=["Health Check Option"])
    s.keys("0")
    s.wait_screen(["Health Check Option"])
    for _ in range(3):
        s.keys("Tab")
    s.keys("Enter")
    # The question before the check: Esc leads back to the form, Enter starts it.
    esc_to(s, ["Start the health check?"], ["Health Check Option"],
           absent=["Start the health check?"])
    s.keys("Enter")
    s.wait_screen(["Start the health check?"])
    s.keys("Enter")
    esc_to(s, ["Check Details", "Esc home (the check goes on)"], HOME,
           absent=["Check Details"])

    # A run: the lottery list leads back to its form; the waiting screen home, the run going on.
    s.keys("0", "0")
    s.wait_screen(["Flexible Mode Option"])
    s.service("set_sale_time", {"lottery_id": 200001, "start_in": 120})
    for _ in range(16):
        s.keys("Tab")
    s.keys("Enter")
    esc_to(s, ["Activity Selection", "冬日典藏-第一弹 (100001)"], ["Flexible Mode Option"],
           absent=["Activity Selection"])
    s.keys("Escape")
    s.wait_screen(MODES)
    s.keys("Escape")
    s.wait_screen(HOME)
    open_lottery(s, 120)
    esc_to(s, ["Activity Details", "choosing address", "Esc home (the run goes on)"],
           HOME + ["Run in progress in the background", "choosing address"])
    s.keys("C-c")
    check(s.wait_exit(timeout=5) == 0, "exit status")


if __name__ == "__main__":
    harness.run(test)
