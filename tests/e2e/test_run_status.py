#!/usr/bin/python3
"""A flexible-mode run followed on screen: the status line counts down to the sale on the
corrected clock and goes through its phases to "ready" before the sale; once every reply and
draw is in, the summary lists every card drawn (as the log recorded them) with the counts, the
firing error and the log's place, the header's coupon count is fetched again, and its Home
button leads home."""

import re
import time

import harness
from harness import check

# Draws follow the first good coupon use (lock_normal off), so that the run draws cards.
PURCHASE = """purchase:
  count: 1
  coupon_use: {start: 0, end: 100, interval: 50, period_thread: 1}
  draw: {fixed_delay: "", stream_start: 0, stream_end: 0, stream_interval: 1,
         stream_period_thread: 1, lock_normal: false}
  collect: {mode: 1}
"""


def countdown(screen):
    """The seconds the status line says are left before the sale (negative after it)."""
    m = re.search(r"T ([\u2212+]) (\d+):(\d\d\.\d)", screen)
    if not m:
        return None
    left = int(m.group(2)) * 60 + float(m.group(3))
    return left if m.group(1) == "\u2212" else -left


def open_lottery(s, start_in):
    """From the home menu to the flexible mode's lottery list with the sale `start_in` seconds
    ahead, and the run started; returns the sale's Unix time."""
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("0")
    s.wait_screen(["Flexible Mode Option"])  # Save may be below the edge of a small terminal
    sale = s.service("set_sale_time", {"lottery_id": 200001, "start_in": start_in})["start_time"]
    for _ in range(16):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(["Activity Selection", "冬日典藏-第一弹 (100001)"], timeout=30)
    s.keys("0")
    s.wait_screen(["Arm 冬日典藏-第一弹 for "])
    s.keys("Enter")
    return sale


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "通兑券: 5", "Home"], timeout=30)
    check("Enter or its key choose" in s.screen() and "Ctrl+C quit" in s.screen(),
          "no key line on the home screen:\n" + s.screen())

    sale = open_lottery(s, 24)
    shown = s.wait_screen(["Activity Details", "Purchase Mode", "choosing address",
                           "Esc home (the run goes on)"])
    first = countdown(shown)
    check(first is not None and abs(first - (sale - time.time())) < 2,
          "countdown %r, the sale is %.1f s ahead:\n%s" % (first, sale - time.time(), shown))
    time.sleep(1.2)
    later = countdown(s.screen())
    check(later is not None and 0.5 < first - later < 2.5,
          "the countdown does not run: %r then %r" % (first, later))
    # While probing: the best address so far and the time until it is fixed.
    s.wait_screen(["choosing address", "best 127.0.0.", "fixed in "], timeout=15)
    shown = s.wait_screen(["· ready", "requests wait for their instants"],
                          timeout=sale - time.time())
    check(time.time() < sale, "ready only after the sale")
    workers = int(re.search(r"(\d+) requests wait", shown).group(1))
    check(workers >= 2, "%d order workers, the schedule has more:\n%s" % (workers, shown))
    left = countdown(shown)
    check(left is not None and left > 0, "no time left on the countdown at ready:\n" + shown)

    shown = s.wait_screen(["Run Summary", "Home", "· done"], timeout=sale - time.time() + 30)
    cards = [r for r in s.log_records() if r.get("msg") == "获得卡片"]
    check(cards, "the run drew no card")
    m = re.search(r"Cards drawn: (\d+)", shown)
    check(m and int(m.group(1)) == len(cards),
          "the summary counts %s cards, the log %d:\n%s" % (m and m.group(1), len(cards), shown))
    check("name | scarcity | card id | serial no." in shown, "no column names:\n" + shown)
    for r in cards:
        row = "%s | %s | %s | %s" % (r["name"], r["scarcity"], r["card_id"], r["card_no"])
        check(row in shown, "card %r missing from the summary:\n%s" % (row, shown))
    m = re.search(r"accepted (\d+)", shown)
    accepted = int(m.group(1)) if m else 0
    check(accepted >= 1, "no accepted coupon use in the summary:\n" + shown)
    # The outcome first, in the run's own terms: the lottery bought, what it cost, the cards by
    # name (the first one drawn leads).
    lines = shown.splitlines()
    bought = "Bought: %d draw%s of 冬日典藏-第一弹 for %d coupon%s" % (
        accepted, "" if accepted == 1 else "s", accepted, "" if accepted == 1 else "s")
    row = next((i for i, l in enumerate(lines) if bought in l), None)
    check(row is not None, "no %r on the summary:\n%s" % (bought, shown))
    drew = "Drew %d card%s: %s (%s)" % (len(cards), "" if len(cards) == 1 else "s",
                                        cards[0]["name"], cards[0]["scarcity"])
    check(drew in lines[row + 1], "no %r under the outcome:\n%s" % (drew, shown))
    check(row < next(i for i, l in enumerate(lines) if "Requests sent" in l),
          "the outcome is not above the counts:\n" + shown)
    for part in ("sent %d of %d" % (workers, workers), "transport errors 0", "Coupons spent: %d" % accepted,
                 "Firing error p50 ", "Log: ", "log/card.log"):
        check(part in shown, "%r missing from the summary:\n%s" % (part, shown))
    # The header's coupon count is fetched again after the run: 5 less those spent.
    s.wait_screen(["通兑券: %d" % (5 - accepted)], timeout=10)
    s.keys("Enter")  # Home
    s.wait_screen(["Home", "(0) purchase"], absent=["Run Summary"])


if __name__ == "__main__":
    harness.run(test)
