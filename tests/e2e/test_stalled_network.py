#!/usr/bin/python3
"""A service that never answers: the screens that wait for it (the lottery scan, the login code,
the recharge order) show a working screen at once, the clock keeps running, Cancel leads back, and
Ctrl+C ends the program within a second with status 0 and the terminal as it was.

Every request to the emulator is held for two minutes, far past the HTTP engine's 15 s time-out,
so an interface that waited for a reply would sit frozen for the whole test.
"""

import os
import re
import time

import harness
from harness import check

STALL_MS = 120_000
# The program must be gone one second after Ctrl+C. The margin on top covers what is not the
# program: tmux passing the key on, the shell writing the exit status, and this script polling for
# it, all on a 2-core machine that other tests load. A frozen interface would miss it by seconds.
QUIT_WITHIN = 1.0
SLACK = 1.0


def clock(screen):
    shown = re.search(r"Time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", screen)
    check(shown, "no clock on the screen:\n" + screen)
    return shown.group(1)


def check_clock_runs(s):
    first = clock(s.screen())
    deadline = time.time() + 5
    while time.time() < deadline:
        if clock(s.screen()) != first:
            return
        time.sleep(0.1)
    raise harness.Failure("the clock stopped at %s while the service stalled:\n%s"
                          % (first, s.screen()))


def quit_and_measure(s, what):
    started = time.monotonic()
    s.keys("C-c")
    status = s.wait_exit(timeout=30)
    took = time.monotonic() - started
    print("%s: Ctrl+C to exit in %.3f s" % (what, took))
    check(status == 0, "%s: exit status %d" % (what, status))
    check(took <= QUIT_WITHIN + SLACK, "%s: Ctrl+C took %.3f s" % (what, took))
    problems = s.terminal_problems()
    check(not problems, "%s: the terminal was not restored: %s" % (what, "; ".join(problems)))


def open_scan(s):
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("b")
    s.wait_screen(["Activity Selection", "Waiting for the service", "Cancel"], timeout=5)
    # Cancel leads back to where the scan was started from, and the scan can be started again.
    s.keys("Enter")
    s.wait_screen(["Mode Guide", "Health Check"], absent=["Waiting for the service"], timeout=5)
    s.keys("b")
    s.wait_screen(["Activity Selection", "Waiting for the service"], timeout=5)


def open_login(s):
    s.keys("1")
    s.wait_screen(["Login", "Waiting for the service", "Cancel"], timeout=5)


def open_recharge(s):
    s.keys("2")
    s.wait_screen(["Recharge", "CNY", "Save"])
    s.keys("Tab", "Enter")
    s.wait_screen(["Recharge 1 CNY for 1.00 B-coins?", "Enter orders"])
    s.keys("Enter")
    s.wait_screen(["Recharge", "Waiting for the service", "Cancel"], absent=["CNY"], timeout=5)


def test(s):
    s.control("POST", "/control/fault",
              {"path": "/", "kind": "delay", "ms": STALL_MS, "count": 1_000_000})
    for what, open_screen, path in (
            ("scan", open_scan, "/x/vas/dlc_act/act/list"),
            ("login", open_login, "/x/passport-tv-login/qrcode/auth_code"),
            ("recharge", open_recharge, "/paywallet/recharge/requestRecharge")):
        # A tmux server of its own: a new one on the socket of one just killed may find it
        # still shutting down.
        s.sock = os.path.join(s.dir, what + ".tmux.sock")
        s.start_salvo(keep_pane=True)
        s.wait_screen(["Home", "Time: "])
        open_screen(s)
        # The request is out and unanswered, and the interface goes on regardless.
        deadline = time.time() + 5
        while time.time() < deadline and not any(e["path"] == path for e in s.journal()):
            time.sleep(0.05)
        check(any(e["path"] == path for e in s.journal()), "%s: %s was never sent" % (what, path))
        check_clock_runs(s)
        quit_and_measure(s, what)
        s.tmux("kill-server", check_rc=False)


if __name__ == "__main__":
    harness.run(test)
