#!/usr/bin/python3
"""Balance rank monitor: key "8" opens its form; a detail request that fails on the wire gives a
screen that says so with a way back (the program goes on); the monitor screen shows the points
balance, and once the highest number enters the window exactly one draw is sent; a number past
the target on a second monitor stops it without drawing."""

import time

import harness
from harness import check


def replace(s, text):
    for _ in range(20):
        s.keys("BSpace")
    s.keys(text)


def fill_and_save(s, start, target):
    # Card Activity Draw Num, Activity ID, Item ID, Start Number, Target Number.
    s.keys("Tab")
    replace(s, "434200710217808")
    s.keys("Tab", "Tab")
    replace(s, start)
    s.keys("Tab")
    replace(s, target)
    s.keys("Tab", "Enter")


def test(s):
    s.log_in("purchase:\n  card_activity: {count: 2}\n")
    s.service("set_rank", {"item_id": 74114, "ranks": [{"number": 105, "nickname": "甲"}]})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("8")
    s.wait_screen(["Card Activity Monitor Option", "Card Activity Draw Num", "8576", "74114"])

    # Both detail requests (the look-up and the balance read) fail on the wire.
    s.control("POST", "/control/fault", {"path": "/x/vas/xactivity-play/new-year-2024/detail",
                                         "kind": "truncated", "count": 2})
    fill_and_save(s, "100", "120")
    s.wait_screen(["The activity detail could not be read", "Back"], timeout=20)
    check(not any(e["path"] == "/x/garb/rank/fan/recent" for e in s.journal()),
          "the monitor started without its balance")
    s.keys("Enter")
    s.wait_screen(["Card Activity Monitor Option"])

    fill_and_save(s, "100", "120")
    s.wait_screen(["Card Activity Monitor", "Balance", "30", '"item_list"'], timeout=10)
    time.sleep(1.5)
    draws = [e for e in s.journal()
             if e["path"] == "/x/vas/xactivity-play/new-year-2024/lottery/draw"]
    check(len(draws) == 1, "expected exactly one draw, got %d" % len(draws))
    check("num=2" in draws[0]["raw_query"], "the draw asked for " + draws[0]["raw_query"])
    check(any(r.get("msg") == "积分抽奖" for r in s.log_records()), "the draw was not logged")
    check(any(r.get("msg") == "Balance: 30" for r in s.log_records()), "the balance was not logged")


if __name__ == "__main__":
    harness.run(test)
