#!/usr/bin/python3
"""The service goes away before the sale: the emulator is stopped once the run has fixed its
address, so the warm-up 3 s before the sale fails. The status line says so in red with the
reason, before the sale; then every order fails on the wire, the run ends as failed in red, and
the summary counts the transport errors and repeats the failure. The program goes on: no fatal
record, and Ctrl+C ends it with status 0."""

import re
import time

import harness
from harness import check

from test_run_status import PURCHASE, open_lottery

RED = re.compile(r"\x1b\[(?:[0-9;]*;)?(?:31|91|38;5;9)m[^\x1b]*failed: warm-up")
ENDED_RED = re.compile(r"\x1b\[(?:[0-9;]*;)?(?:31|91|38;5;9)mfailed\x1b")


def test(s):
    s.log_in(PURCHASE)
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)
    sale = open_lottery(s, 22)
    s.wait_screen(["clients made", "warm-up at T"], timeout=sale - time.time())
    check(time.time() < sale - 4, "the clients were made too late to test the warm-up")
    s.emulator.terminate()
    s.emulator.wait(10)

    shown = s.wait_screen(["failed: warm-up: "], timeout=sale - time.time())
    check(time.time() < sale, "the failure showed only after the sale")
    check(RED.search(s.screen(colours=True)), "the failure is not red:\n" + shown)

    shown = s.wait_screen(["Run Summary", "Failed: warm-up: "], timeout=sale - time.time() + 40)
    m = re.search(r"sent (\d+) of (\d+)", shown)
    check(m and m.group(1) == m.group(2), "not every order went out:\n" + shown)
    # Compared without borders, line breaks and spaces: the lines wrap in their boxes.
    flat = re.sub(r"[\s│]", "", shown)
    for part in ("accepted 0", "refused 0", "transport errors %s" % m.group(1),
                 "· failed", "no answer from the service: %s transport error" % m.group(1)):
        check(re.sub(r"\s", "", part) in flat, "%r missing from the summary:\n%s" % (part, shown))
    # The end of a run that bought nothing is not the green of a success.
    check(ENDED_RED.search(s.screen(colours=True)), "the end is not red:\n" + shown)
    check(not any(r["level"] == "FATAL" for r in s.log_records()), "a fatal record")
    s.keys("C-c")
    check(s.wait_exit(timeout=5) == 0, "exit status")


if __name__ == "__main__":
    harness.run(test)
