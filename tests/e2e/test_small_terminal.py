#!/usr/bin/python3
"""An 80x24 terminal: a form too long for it says that more lies below, shows its unticked check
boxes as boxes, and its red and yellow lines whole (wrapped); a run's status line stays on screen
ahead of its details (which get the rows that are left), from the countdown through "ready" to
the summary, whose outcome (the lottery bought, the cards drawn) shows without scrolling, and the
key line stays on the bottom line."""

import re
import time

import harness
from harness import check

from test_run_status import PURCHASE, countdown


def flat(screen):
    """The screen's text with its lines joined at the box's borders, so that a wrapped line reads
    as one."""
    words = []
    for line in screen.splitlines():
        words.extend(line.replace("│", " ").split())
    return " ".join(words)


def save(s):
    for _ in range(16):  # from "Count" to "Save"
        s.keys("Tab")
    s.keys("Enter")


def form_checks(s):
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("0")
    shown = s.wait_screen(["Flexible Mode Option", "↓ more"])
    check("Save" not in shown, "the buttons fit after all; the test shows nothing:\n" + shown)
    # "Lock Normal Draw" is off in the settings: scrolled to, it is still a box on screen.
    for _ in range(10):
        s.keys("Tab")
    shown = s.wait_screen(["Lock Normal Draw"])
    line = [l for l in shown.splitlines() if "Lock Normal Draw" in l][0]
    check("[ ]" in line, "no unticked box:\n" + shown)
    for _ in range(10):
        s.keys("BTab")
    s.wait_screen(["Count"])

    # A refused "Count": the red line says the rule whole, the typed text stays.
    s.keys("BSpace", "abc")
    save(s)
    refusal = '"Count": not a whole number: "abc"; must be at least 1 (0 means 1)'
    deadline = time.time() + 10
    while refusal not in flat(s.screen()) and time.time() < deadline:
        time.sleep(0.1)
    shown = s.screen()
    check(refusal in flat(shown), "the refusal is not whole on screen:\n" + shown)
    check("abc" in shown.split("Count", 1)[1].splitlines()[0], "the typed text is gone:\n" + shown)

    # A 0 taken as 1: the yellow line is whole, and the next Save goes on.
    s.keys("BSpace", "BSpace", "BSpace", "0")
    save(s)
    said = '"Count" 0 became 1 (0 means 1). Save again to go on.'
    deadline = time.time() + 10
    while said not in flat(s.screen()) and time.time() < deadline:
        time.sleep(0.1)
    shown = s.screen()
    check("Saved with changes: " + said in flat(shown), "the change is not whole:\n" + shown)
    sale = s.service("set_sale_time", {"lottery_id": 200001, "start_in": 24})["start_time"]
    s.keys("Enter")  # the focus stayed on Save
    s.wait_screen(["Activity Selection", "冬日典藏-第一弹 (100001)"], timeout=30)
    s.keys("0")
    s.wait_screen(["Arm 冬日典藏-第一弹 for ", "? Enter / Esc"])
    s.keys("Enter")
    return sale


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    shown = s.wait_screen(["Home", "(0) purchase"], timeout=30)
    check("Ctrl+C quit" in shown.splitlines()[-1], "no key line at the bottom:\n" + shown)

    sale = form_checks(s)
    shown = s.wait_screen(["Activity Details", "choosing address"], timeout=15)
    check(countdown(shown) is not None, "no countdown at 80x24:\n" + shown)
    check("Ctrl+C quit" in shown.splitlines()[-1], "no key line at the bottom:\n" + shown)
    check("Act ID" in shown, "the details are gone altogether:\n" + shown)

    shown = s.wait_screen(["· ready", "requests wait"], timeout=sale - time.time())
    check(countdown(shown) > 0, "ready only after the sale:\n" + shown)
    shown = s.wait_screen(["Run Summary", "· done", "Home"], timeout=sale - time.time() + 30)
    check(countdown(shown) is not None and countdown(shown) < 0, "no countdown:\n" + shown)
    # The outcome without scrolling: what was bought, by name, and the cards drawn.
    check(re.search(r"Bought:\d+draws?of冬日典藏-第一弹for\d+coupons?Drew\d+cards?:",
                    harness.packed(shown)), "the outcome is not on screen at 80x24:\n" + shown)


if __name__ == "__main__":
    harness.run(test, size=(80, 24))
