#!/usr/bin/python3
"""An 80x24 terminal: a run's status line stays on screen ahead of its details (which get the
rows that are left), from the countdown through "ready" to the summary, and the key line stays
on the bottom line."""

import time

import harness
from harness import check

from test_run_status import PURCHASE, countdown, open_lottery


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    shown = s.wait_screen(["Home", "(0) purchase"], timeout=30)
    check("Ctrl+C quit" in shown.splitlines()[-1], "no key line at the bottom:\n" + shown)

    sale = open_lottery(s, 24)
    shown = s.wait_screen(["Activity Details", "choosing address"], timeout=15)
    check(countdown(shown) is not None, "no countdown at 80x24:\n" + shown)
    check("Ctrl+C quit" in shown.splitlines()[-1], "no key line at the bottom:\n" + shown)
    check("Act ID" in shown, "the details are gone altogether:\n" + shown)

    shown = s.wait_screen(["· ready", "requests wait"], timeout=sale - time.time())
    check(countdown(shown) > 0, "ready only after the sale:\n" + shown)
    shown = s.wait_screen(["Run Summary", "· done", "Home"], timeout=sale - time.time() + 30)
    check(countdown(shown) is not None and countdown(shown) < 0, "no countdown:\n" + shown)


if __name__ == "__main__":
    harness.run(test, size=(80, 24))
