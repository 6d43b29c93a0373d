#!/usr/bin/python3
"""Two lottery runs at once: a run on lottery 200001 is left with Esc, a second one on lottery
200002 is armed and left too. Reopened from home, the first run's screen still describes its own
lottery, not the one chosen after it."""

import harness
from harness import check

from test_purchase_run import PURCHASE


def arm_lottery(s, name):
    """From home through the flexible mode's form to the lottery list, then `name` armed."""
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("0")
    s.wait_screen(["Flexible Mode Option"])
    for _ in range(16):
        s.keys("Tab")
    s.keys("Enter")
    shown = s.wait_screen(["Activity Selection", name], timeout=30)
    line = next(l for l in shown.splitlines() if name in l)
    key = line[line.index("(") + 1]
    s.keys(key)
    s.wait_screen(["Arm ", "? Enter / Esc"])
    s.keys("Enter")
    s.wait_screen(["Activity Details", "Lottery ID"])


def lottery_id(shown):
    line = next(l for l in shown.splitlines() if "Lottery ID" in l)
    return line.split("Lottery ID")[1].strip(" │")


def test(s):
    s.log_in(PURCHASE)
    s.service("set_sale_time", {"lottery_id": 200001, "start_in": 120})
    s.service("set_sale_time", {"lottery_id": 200002, "start_in": 120})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    arm_lottery(s, "冬日典藏-第一弹")
    check(lottery_id(s.screen()) == "200001", "the first run's details:\n" + s.screen())
    s.keys("Escape")
    s.wait_screen(["Home", "(3) run"])

    arm_lottery(s, "冬日典藏-第零弹")
    check(lottery_id(s.screen()) == "200002", "the second run's details:\n" + s.screen())
    s.keys("Escape")
    s.wait_screen(["Home", "(3) run", "(4) run"])

    # The newest first: (4) is the first run.
    s.keys("4")
    shown = s.wait_screen(["Activity Details", "Lottery ID"])
    check(lottery_id(shown) == "200001",
          "the first run's screen describes another lottery:\n" + shown)
    s.keys("C-c")
    s.wait_exit()


if __name__ == "__main__":
    harness.run(test)
