#!/usr/bin/python3
"""Two modes at once: a flexible-mode run on lottery 200001 is left with Esc, then monitoring is
started with its own default ids (108477 / 109736) and left too. Every coupon use the emulator
got carries one mode's ids whole: the run's at its sale carry 100001 / 200001, the monitor's
carry its own, and none mixes them. The run's result never takes the home screen back."""

import time
from urllib.parse import parse_qs

import harness
from harness import check

from test_purchase_run import PURCHASE

# The run's slow coupon uses go out 0.9 s before the sale from the run's own client: the ids on
# it are the run's even while the monitor writes its own every second.
SLOW = PURCHASE + "  create_order: {consume_slow_create_order: true}\n"

RUN_IDS = ("100001", "200001")
MONITOR_IDS = ("108477", "109736")


def ids(entry):
    params = parse_qs(entry.get("raw_query") or "")
    body = entry.get("body") or ""
    if isinstance(body, str) and "=" in body and not body.lstrip().startswith("{"):
        for k, v in parse_qs(body).items():
            params.setdefault(k, v)
    return (params.get("act_id", [""])[0], params.get("lottery_id", [""])[0])


def test(s):
    s.log_in(SLOW)
    s.service("set_coupons", {"usable": 50})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    # The lottery run, armed for a sale 24 s away, then left.
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("0")
    s.wait_screen(["Flexible Mode Option", "Save"])
    sale = s.service("set_sale_time", {"lottery_id": 200001, "start_in": 24})["start_time"]
    for _ in range(16):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(["Activity Selection", "冬日典藏-第一弹 (100001)"], timeout=30)
    s.keys("0")
    s.wait_screen(["Arm 冬日典藏-第一弹 for ", "? Enter / Esc"])
    s.keys("Enter")
    s.wait_screen(["Activity Details", "coupon flexible"])
    s.keys("Escape")
    s.wait_screen(["Home"], absent=["Activity Details"])

    # Monitoring with its defaults, beside it, left as well.
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("a")
    s.wait_screen(["Monitor Mode Option", "108477", "109736"])
    for _ in range(6):
        s.keys("Tab")
    s.keys("Enter")
    s.wait_screen(["Purchase Details", "Monitor Mode"], timeout=5)
    s.keys("Escape")
    s.wait_screen(["Home"], absent=["Purchase Details"])

    # Past the run's sale and its slow uses: neither mode takes the screen back meanwhile.
    while time.time() < sale + 6:
        s.wait_screen(["Home"], absent=["Purchase Details", "Activity Details"], timeout=1)
        time.sleep(1)

    uses = [e for e in s.journal() if e["path"] == "/x/vas/dlc_act/coupon/use"
            and e["method"] == "POST"]
    seen = [ids(e) for e in uses]
    mixed = [p for p in seen if p not in (RUN_IDS, MONITOR_IDS)]
    check(not mixed, "coupon uses with ids of neither mode: %s" % mixed)
    run_uses = [e for e, p in zip(uses, seen) if p == RUN_IDS]
    check(len(run_uses) >= 22, "the run's coupon uses carried other ids: %d of %d uses carry "
          "100001/200001 (%s)" % (len(run_uses), len(uses), sorted(set(seen))))
    check(any(e["t_ns"] / 1e9 >= sale for e in run_uses), "no use of the run at its sale")
    check(any(p == MONITOR_IDS for p in seen), "the monitor sent no use with its own ids")


if __name__ == "__main__":
    harness.run(test)
