#!/usr/bin/python3
"""Failures of the login and recharge calls: each gives an error record and a way back, and the
program goes on (no fatal record, Ctrl+C still ends it with status 0).

Login: a refused login-code request, a transport error, and a poll answered with a status other
than 200 each show the failure with a Back button to the home menu. Recharge: a transport error
and a reply without a payment URL bring the home menu back; a transport error of the order query
stops the polling and the payment screen stays.
"""

import json
import time

import harness
from harness import check


def errors(s):
    return [r for r in s.log_records() if r["level"] == "ERROR"]


def new_errors(s, seen, timeout=10):
    """The error records after the first `seen`, once there is at least one (the log is written
    by its own thread, a moment after the screen changed)."""
    deadline = time.time() + timeout
    while time.time() < deadline and len(errors(s)) <= seen:
        time.sleep(0.05)
    time.sleep(0.2)  # and any that would follow it
    return errors(s)[seen:]


def test(s):
    account = s.service("state")["state"]["account"]
    c = account["cookies"]
    # Logged in from the start: the settings file already holds the account's cookies.
    with open(s.settings, "w") as f:
        f.write("account:\n  cookies:\n")
        for key, name in (("SESSDATA", "SESSDATA"), ("VoroJct", "voro_jct"),
                          ("DedeUserID", "DedeUserID"), ("DedeUserIDCkMd5", "DedeUserID__ckMd5"),
                          ("Sid", "sid")):
            f.write("    %s: %s\n" % (key, json.dumps(c[name])))
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"])

    # ---- login: the login code refused, then a transport error, then a poll with status 500
    cases = [
        ("/x/passport-tv-login/qrcode/auth_code", {"kind": "status", "status": 503},
         "获取登录二维码失败!", True),
        ("/x/passport-tv-login/qrcode/auth_code", {"kind": "reset"}, "http:", False),
        ("/x/passport-tv-login/qrcode/poll", {"kind": "status", "status": 500},
         "确认二维码状态失败!", True),
    ]
    for path, fault, shown, with_response in cases:
        seen = len(errors(s))
        s.control("POST", "/control/fault", dict(fault, path=path, count=1))
        s.keys("1")
        s.wait_screen(["Login", shown, "Back"], timeout=15)
        new = new_errors(s, seen)
        check(len(new) == 1 and new[0]["msg"].startswith(shown),
              "records for %s: %r" % (path, new))
        check(("response" in new[0]) == with_response, "response field: %r" % new[0])
        s.keys("Enter")  # Back
        s.wait_screen(["Home", "(0) purchase"])

    # ---- recharge: a transport error, then a reply without a payment URL
    s.tmux("resize-window", "-t", "salvo", "-x", "120", "-y", "52")
    for fault, message in (({"kind": "truncated"}, "http:"), (None, "充值订单创建失败")):
        seen = len(errors(s))
        if fault:
            s.control("POST", "/control/fault",
                      dict(fault, path="/paywallet/recharge/requestRecharge", count=1))
        else:
            s.service("override", {"path": "/paywallet/recharge/requestRecharge",
                                   "body": {"code": -400, "message": "请求错误", "ttl": 1}})
        s.keys("2")
        s.wait_screen(["CNY", "Save"])
        s.keys("Tab", "Enter")
        s.wait_screen(["Enter orders"])  # the recharge asks first
        s.keys("Enter")
        s.wait_screen(["Home", "(0) purchase"], absent=["CNY"])
        new = new_errors(s, seen)
        check(len(new) == 1 and new[0]["msg"].startswith(message), "records: %r" % new)
        if not fault:
            check('"code":-400' in new[0].get("response", ""), "response: %r" % new[0])

    # ---- the order query fails: the polling stops, the payment screen stays
    seen = len(errors(s))
    # A truncated reply: a reset of a reused connection may be resent by the HTTP engine.
    s.control("POST", "/control/fault",
              {"path": "/paywallet/recharge/queryOrderV2", "kind": "truncated", "count": 1})
    s.keys("2")
    s.wait_screen(["CNY", "Save"])
    s.keys("Tab", "Enter")
    s.wait_screen(["Enter orders"])  # the recharge asks first
    s.keys("Enter")
    s.wait_screen(["codeUrl", "█"])
    new = new_errors(s, seen)
    check(len(new) == 1 and new[0]["msg"].startswith("http:"),
          "records: %r\n%s\n%r" % (new, s.screen(), [e["path"] for e in s.journal()][-5:]))
    time.sleep(4)  # past the next poll's time: no query follows the failed one
    queries = [e for e in s.journal() if e["path"] == "/paywallet/recharge/queryOrderV2"]
    check(len(queries) == 1, "queries after the failure: %d" % len(queries))
    s.wait_screen(["codeUrl"], timeout=1)

    check(not any(r["level"] == "FATAL" for r in s.log_records()), "a fatal record")
    s.keys("C-c")
    check(s.wait_exit(timeout=5) == 0, "exit status")


if __name__ == "__main__":
    harness.run(test)
