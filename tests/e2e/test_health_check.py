#!/usr/bin/python3
"""Health check, at 120x40 and 80x24: key "b" lists the coming lotteries, a period of 0 is refused
on the option form, and a good form asks first what the check will send (how many checks, to which
host, from when); Esc goes back to the form as typed and sends nothing, Enter opens the details
screen and starts it. At 120x40 the checks reach the emulator around the sale and are logged with
their timing; at 80x24 the first requests going out is enough."""

import time

import harness
from harness import check

from test_purchase_run import PURCHASE
from test_small_terminal import flat

# What the check sends: coupon-use and draw warm-ups, and the address probes (HEAD on the first).
CHECK_PATHS = ("/x/vas/dlc_act/coupon/use", "/x/vas/dlc_act/lottery/draw_item")


def checks_sent(s):
    return [e for e in s.journal() if e["path"] in CHECK_PATHS]


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    s.wait_screen(["salvo-tester", "Home"], timeout=30)
    sale = s.service("set_sale_time", {"lottery_id": 200001, "start_in": 12})["start_time"]

    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("b")
    shown = s.wait_screen(["Activity Selection", "冬日典藏-第一弹 (100001)", "Back"], timeout=30)
    check("演示" not in shown, "the health check lists the demonstration entry:\n" + shown)
    s.keys("0")
    s.wait_screen(["Health Check Option", "Coupon Use Check Internal", "Start Before"])

    # A period of 0 is refused on the form.
    s.keys("BSpace", "BSpace", "0", "Tab", "Tab", "Tab", "Enter")
    s.wait_screen(["Health Check Option", "Coupon Use Check Internal"], absent=["Check Details"])
    time.sleep(0.5)
    check("Check Details" not in s.screen(), "a zero period was accepted")

    # The refusal put the cursor back on the period.
    s.keys("BSpace", "5", "Tab", "Tab", "BSpace", "BSpace", "BSpace",
           "BSpace", "BSpace", "2500", "Tab", "Enter")
    # The question: what goes where and when, before anything is sent.
    start = time.strftime("%H:%M:%S", time.localtime(sale - 2))
    until = time.strftime("%H:%M:%S", time.localtime(sale + 1))
    shown = s.wait_screen(["Start the health check?", "Start", "Cancel"])
    words = flat(shown)
    for part in ("Check 冬日典藏-第一弹 from %s? Enter / Esc" % start,
                 "coupon-use checks (one every 5 ms)", "draw checks (one every 10 ms)",
                 "to api.salvo.test", "until %s" % until, "Nothing is bought"):
        check(part in words, "%r not in the question:\n%s" % (part, shown))
    check("Check Details" not in shown, "the check started before Enter:\n" + shown)

    # Esc: the form as it was typed, and nothing sent.
    s.keys("Escape")
    shown = s.wait_screen(["Health Check Option", "2500"], absent=["Enter / Esc"])
    time.sleep(1.5)
    check(not checks_sent(s), "a check went out after Esc: %r" % checks_sent(s)[:3])
    check("Check Details" not in s.screen(), "Esc started the check:\n" + s.screen())

    # Save again (the focus stayed on it), then Enter: the details screen, and the check starts.
    s.keys("Enter")
    s.wait_screen(["Start the health check?"])
    s.keys("Enter")
    s.wait_screen(["Check Details", "Health Check Mode", "100001", "200001", "Start Time"])
    if s.height < 40:
        # The sale is 10 s off: the address selection is over at once, and the warm-ups go out.
        deadline = time.time() + 10
        while not checks_sent(s) and time.time() < deadline:
            time.sleep(0.2)
        check(checks_sent(s), "nothing went out after Enter")
        return

    # The checks run from two seconds before the sale until one second after it.
    time.sleep(max(0, sale + 2 - time.time()))
    records = s.log_records()
    coupon = [r for r in records if r.get("msg") == "coupon use check"]
    draw = [r for r in records if r.get("msg") == "draw item check"]
    check(len(coupon) > 50 and len(draw) > 50,
          "too few checks: %d coupon, %d draw" % (len(coupon), len(draw)))
    check(all("server_time" in r and "time_offset" in r for r in coupon + draw),
          "a check record lacks its timing")


if __name__ == "__main__":
    harness.run(test)
    harness.run(test, size=(80, 24))
