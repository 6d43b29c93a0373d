#!/usr/bin/python3
"""Runs that own their screens. A lottery run is left with Esc and a card-activity run is
followed instead: the lottery's replies never show on the card run's screen, and once the user
has gone home neither run takes the screen back. The home screen lists both runs, live and ended,
without an unset time read as a countdown; each reopens from there as its summary (the card run's
with its pray prizes). A second run on the same activity asks first. A monopoly run is cancelled
from its screen after a confirmation: it ends with its summary, salvo goes on, and none of its
orders reaches the service."""

import time

import harness
from harness import check
from test_run_status import open_lottery

SETTINGS = """purchase:
  count: 1
  coupon_use: {start: 0, end: 100, interval: 50, period_thread: 1}
  draw: {fixed_delay: "", stream_start: 0, stream_end: 0, stream_interval: 1,
         stream_period_thread: 1, lock_normal: false}
  collect: {mode: 1}
  card_activity: {count: 1, order_start: 0, order_end: 200, order_interval: 100,
                  order_period_thread: 1}
  monopoly: {count: 1, order_start: 0, order_end: 200, order_interval: 100,
             order_period_thread: 1, sweep_start: 300, sweep_end: 600, sweep_interval: 300,
             sweep_period_thread: 1}
"""

HOME = ["Home", "(0) purchase"]


def card_packages(s):
    """From the home menu to the card activity's package list (the preset activity)."""
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("6")
    s.wait_screen(["Card Activity Option", "Save"])
    for _ in range(6):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(["小会礼包", "Goods ID: 600001"])


def arm(s, key):
    """Chooses the list entry on `key` and answers its question with Enter."""
    s.keys(key)
    s.wait_screen(["Arm ", "? Enter / Esc"])
    s.keys("Enter")


def stays_home(s, until):
    """Checks every tenth of a second until `until` that the home screen stays shown."""
    while time.time() < until:
        shown = s.screen()
        check("(0) purchase" in shown and "Run Summary" not in shown,
              "something took the screen back from home:\n" + shown)
        time.sleep(0.1)


def test(s):
    s.log_in(SETTINGS)
    s.service("set_account", {"bcoin_balance": 1000})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "通兑券: 5", "Home"], timeout=30)

    # ---- a lottery run, left with Esc while it chooses its address
    lottery_sale = open_lottery(s, 24)
    s.wait_screen(["Activity Details", "choosing address", "c cancel run"])
    s.keys("Escape")
    shown = s.wait_screen(HOME + ["Run in progress in the background", "(3) run"])
    check("fixed in" not in shown, "the home line counts down from an unset time:\n" + shown)

    # ---- a card-activity run, followed on screen past the lottery's sale
    card_sale = s.service("set_sale_time", {"play": "card_activity",
                                            "start_in": int(lottery_sale - time.time()) + 16})
    card_sale = card_sale["start_time"]
    card_packages(s)
    arm(s, "0")
    s.wait_screen(["Card Activity Details", "等待购买中..."])
    lines = False
    while time.time() < lottery_sale + 4:
        shown = s.screen()
        lines = lines or all(t in shown for t in ("addr: 127.0.0.", "avg_delay: ", "current_delay:"))
        check("Card Activity Details" in shown, "the card run's screen was replaced:\n" + shown)
        check('"code"' not in shown and "Rewards" not in shown,
              "another run's reply shows on the card run's screen:\n" + shown)
        time.sleep(0.1)
    check(lines, "no address lines on the card run's waiting screen")
    check(any(e["path"] == "/x/vas/dlc_act/coupon/use" and e["t_ns"] / 1e9 > lottery_sale - 1
              for e in s.journal()),
          "the lottery run sent nothing at its sale")

    # A second run on the same activity asks first; Esc leaves the first one alone.
    s.keys("Escape")
    s.wait_screen(HOME + ["(4) run"])
    card_packages(s)
    arm(s, "0")
    s.wait_screen(["A run of this sale is going on already", "Start another one? Enter / Esc"])
    s.keys("Escape")
    s.wait_screen(["小会礼包"])
    for back_to in (["Card Activity Option"], ["Mode Guide"], HOME):
        s.keys("Escape")
        s.wait_screen(back_to)

    # Both runs end in the background; the home screen stays and says how they ended.
    stays_home(s, card_sale + 5)
    shown = s.wait_screen(HOME + ["run (ended)"], timeout=10)
    check(shown.count("run (ended)") == 2, "not both runs listed as ended:\n" + shown)

    # ---- each run reopens from home as its summary
    s.keys("3")  # the newest first: the card run
    shown = s.wait_screen(["Run Summary", "Pray prizes: ", "B-coins spent: "], timeout=10)
    check("Pray prizes: none" not in shown, "the card run's pray won nothing:\n" + shown)
    check("Requests sent 2 of 2" in shown, "the card run's orders:\n" + shown)
    s.keys("Escape")
    s.wait_screen(HOME)
    s.keys("4")
    s.wait_screen(["Run Summary", "Coupons spent: "], timeout=10, absent=["Pray prizes"])
    s.keys("Escape")
    s.wait_screen(HOME)

    # ---- a monopoly run cancelled from its screen before its sale
    monopoly_sale = s.service("set_sale_time", {"play": "monopoly", "start_in": 14})["start_time"]
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("9")
    s.wait_screen(["Monopoly Option", "Save"])
    for _ in range(10):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(["体力包", "Goods ID: 700001"])
    arm(s, "0")
    s.wait_screen(["Monopoly Details", "c cancel run"])
    s.wait_screen(["addr: 127.0.0.", "avg_delay: ", "current_delay:"], timeout=10)
    s.keys("c")
    s.wait_screen(["Cancel this run? Enter / Esc"])
    s.keys("Escape")
    s.wait_screen(["Monopoly Details"], absent=["Cancel this run?"])
    s.keys("c")
    s.wait_screen(["Cancel this run? Enter / Esc"])
    s.keys("Enter")
    s.wait_screen(["Run Summary", "cancelled", "Cancelled before its end"], timeout=10)
    time.sleep(max(0, monopoly_sale - time.time()) + 2)
    late = [e for e in s.journal() if e["path"] in ("/x/vip_order/order/OrderCreate",
                                                    "/x/vas/xactivity-play/monopoly/sweep")]
    check(not late, "a cancelled run still sent %d orders or sweeps" % len(late))
    s.keys("Escape")
    shown = s.wait_screen(HOME + ["(3) run (ended)"])
    check("Monopoly" in shown, "the cancelled run is not listed:\n" + shown)


if __name__ == "__main__":
    harness.run(test)
