#!/usr/bin/python3
"""Arming a run is a decision, at 120x40 and at 80x24: choosing a package asks "Arm ... for
HH:MM:SS? Enter / Esc" and names what the readiness check finds red (a sale that opened minutes
ago, a schedule of no request); Esc goes back to the list and sends nothing, Enter arms. The waiting
screen then shows the check in colour: a balance of 0.00 against the orders' worst case is red."""

import re
import time

import harness
from harness import check

# An Order End equal to its Start is taken as typed by the form: the check is what says that
# nothing goes out.
CARD = """purchase:
  count: 1
  card_activity: {count: 1, order_start: 0, order_end: 0, order_interval: 50,
                  order_period_thread: 1}
"""

ORDER_PATH = "/x/vip_order/order/BpOrderCreate"


def red_line(s, text):
    """True when the screen's line holding `text` is drawn in red (palette 9)."""
    for line in s.screen(colours=True).splitlines():
        if text in re.sub(r"\x1b\[[0-9;]*m", "", line):
            return bool(re.search(r"\x1b\[(?:[0-9;]*;)?(?:91|38;5;9)m", line))
    return False


def save_card_form(s):
    for _ in range(6):
        s.keys("Tab")
    s.keys("Enter")
    return s.wait_screen(["新年小会 Activity ID: 434200710217808", "小会礼包", "Back"])


def test(s):
    s.log_in(CARD)
    s.service("set_account", {"bcoin_balance": 0})
    s.service("set_sale_time", {"play": "card_activity", "start_in": -7 * 60 - 2})
    s.start_salvo()
    s.wait_screen(["salvo-tester", "钱包余额: 0.00", "Home"], timeout=30)
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("6")
    s.wait_screen(["Card Activity Option", "Card Activity Buy Num"])
    save_card_form(s)

    # The question names the red lines; nothing is armed yet.
    s.keys("0")
    shown = s.wait_screen(["Arm 新年小会 小会礼包 for ", "? Enter / Esc", "Sale opened 7 min ago",
                           "0 order requests: set"])
    check(red_line(s, "Sale opened 7 min ago"), "the past sale is not red:\n" + shown)
    check("Card Activity Details" not in shown, "the run was armed before Enter:\n" + shown)

    # Esc: back on the list, and no order goes out.
    s.keys("Escape")
    s.wait_screen(["小会礼包", "Back"], absent=["Enter / Esc"])
    time.sleep(1.5)
    check(not [e for e in s.journal() if e["path"] == ORDER_PATH],
          "an order went out after Esc")
    check("Card Activity Details" not in s.screen(), "Esc armed the run:\n" + s.screen())

    # Two orders, with the sale ahead: the balance of 0.00 is what is red now.
    s.keys("Escape")
    s.wait_screen(["Card Activity Option", "Card Activity Buy Num"])
    s.keys("Tab", "Tab", "Tab", "BSpace", "100")
    sale = s.service("set_sale_time", {"play": "card_activity", "start_in": 90})["start_time"]
    for _ in range(3):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(["新年小会 Activity ID: 434200710217808", "小会礼包", "Back"])
    s.keys("0")
    at = time.strftime("%H:%M:%S", time.localtime(sale))
    shown = s.wait_screen(["Arm 新年小会 小会礼包 for %s? Enter / Esc" % at,
                           "against a balance of 0.00"], absent=["Sale opened"])
    check(red_line(s, "against a balance of 0.00"), "the zero balance is not red:\n" + shown)

    s.keys("Enter")
    shown = s.wait_screen(["Card Activity Details", "against a balance of 0.00"])
    check(red_line(s, "against a balance of 0.00"),
          "the waiting screen's balance line is not red:\n" + shown)
    if s.height >= 40:
        # Room for every line: the plan too.
        s.wait_screen(["Plan: 2 orders at T+0 and T+50 ms on 1 connection, up to 39.80",
                       "Logged in", "Signing values present"])
    check("Ctrl+C quit" in s.screen().splitlines()[-1], "no key line at the bottom:\n" + s.screen())
    check(time.time() < sale, "the sale came before the checks were done")
    s.keys("C-c")
    s.wait_exit()


if __name__ == "__main__":
    harness.run(test)
    harness.run(test, size=(80, 24))
