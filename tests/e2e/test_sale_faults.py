#!/usr/bin/python3
"""Everything goes wrong in the seconds around a sale: from two seconds before it the order
path's connection is reset and sent a GOAWAY, orders get 503 and 429, a non-JSON and a truncated
body, one reply stalls past the 15 s time-out, and the DNS resolvers and the time server stop
answering. The run goes on: every order worker reaches the service on its instant, each fault
costs only the request it hit, the summary counts the failures by kind, and the program keeps
its screen and its keys (no fatal record; Home, then Ctrl+C ends it with status 0)."""

import re
import time

import harness
from harness import check

from test_run_status import open_lottery

START, END, INTERVAL = -400, 1600, 100
PURCHASE = """purchase:
  count: 1
  coupon_use: {start: %d, end: %d, interval: %d, period_thread: 1}
  draw: {fixed_delay: "", stream_start: 0, stream_end: 0, stream_interval: 1,
         stream_period_thread: 1, lock_normal: false}
  collect: {mode: 1}
""" % (START, END, INTERVAL)
COUPON_USE = "/x/vas/dlc_act/coupon/use"
# Taken by the order requests in this order, one each.
FAULTS = [{"kind": "reset"}, {"kind": "goaway"}, {"kind": "status", "status": 503},
          {"kind": "status", "status": 429}, {"kind": "nonjson"}, {"kind": "truncated"},
          {"kind": "stall", "ms": 20000}]
# Arrival bounds around each instant: the clock offset is measured against a time server on the
# same machine (well under a millisecond), and a request after a lost connection waits for a
# new TLS handshake on a loaded 2-core machine.
EARLY_MS, LATE_MS = 5, 90


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)
    s.service("set_coupons", {"usable": 50})
    sale = open_lottery(s, 24)
    shown = s.wait_screen(["· ready", "requests wait for their instants"],
                          timeout=sale - time.time())
    workers = int(re.search(r"(\d+) requests wait", shown).group(1))
    check(workers == (END - START) // INTERVAL, "%d order workers:\n%s" % (workers, shown))

    time.sleep(max(0.0, sale - 2 - time.time()))
    check(time.time() < sale - 1, "too late to put the faults in before the sale")
    since = len(s.journal())
    for fault in FAULTS:
        s.control("POST", "/control/fault", dict(fault, path=COUPON_USE, count=1))
    s.control("POST", "/control/net/mute", {"dns": True, "sntp": True})
    asked = s.control("POST", "/control/net/net_stats", {})["sntp_requests"]

    shown = s.wait_screen(["Run Summary", "· done"], timeout=sale - time.time() + 45)
    check(s.control("POST", "/control/net/net_stats", {})["sntp_requests"] > asked,
          "the time server was not asked while it was silent")

    # Every worker on its instant, the ones after a lost connection too.
    orders = sorted((e for e in s.control("GET", "/control/journal?since=%d" % since)["entries"]
                     if e["path"] == COUPON_USE and "mobi_app=" not in e["raw_query"]),
                    key=lambda e: e["rx_ns"])
    check(len(orders) == workers, "%d orders reached the service, %d workers"
          % (len(orders), workers))
    for i, e in enumerate(orders):
        late_ms = (e["rx_ns"] - (sale * 1000 + START + i * INTERVAL) * 1_000_000) / 1e6
        check(-EARLY_MS <= late_ms < LATE_MS,
              "order %d reached the service %.1f ms after its instant" % (i, late_ms))

    # One failure per fault, each counted by kind on the screen; the GOAWAY's own reply is an
    # ordinary one, 300 ms before the sale: not on sale yet (6017001); the non-JSON page is no
    # answer of the service.
    # The summary line wraps in its box: compared without borders, line breaks and spaces.
    accepted = workers - 7
    flat = re.sub(r"[\s│]", "", shown)
    for part in ("sent %d of %d" % (workers, workers), "accepted %d" % accepted,
                 "refused 3 (code -503 × 1, code -429 × 1, code 6017001 not on sale yet × 1)",
                 "not the service's answer 1 (HTTP 200 × 1)", "transport errors 3"):
        check(re.sub(r"\s", "", part) in flat, "%r missing from the summary:\n%s" % (part, shown))
    check("Failed:" not in shown, "a few lost requests shown as a failed run:\n" + shown)
    records = s.log_records()
    check(not any(r["level"] == "FATAL" for r in records), "a fatal record")
    check(sum(r["msg"] == "下单成功" for r in records) == accepted, "success records")

    s.keys("Enter")  # Home
    s.wait_screen(["Home", "(0) purchase"], absent=["Run Summary"])
    s.keys("C-c")
    check(s.wait_exit(timeout=5) == 0, "exit status")


if __name__ == "__main__":
    harness.run(test)
