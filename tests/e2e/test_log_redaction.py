#!/usr/bin/python3
"""Replies that carry the account's credentials, logged as they came: none of them reaches the log.

Login: a confirmed poll reply with text after its JSON (so it is logged as pending), then a
confirmed reply under HTTP 500 (logged as refused). Recharge: a service that quotes the request
back, cookies and all. Each record is there, with its credentials masked. Then a start with a log
that cannot be written: standard error and the screen say so, and the program goes on.
"""

import os
import time

import harness
from harness import check

POLL = "/x/passport-tv-login/qrcode/poll"


def test(s):
    state = s.service("state")["state"]
    account = state["account"]
    cookies = account["cookies"]
    secrets = [cookies["SESSDATA"], cookies["voro_jct"], cookies["DedeUserID__ckMd5"],
               cookies["sid"], account["access_token"], account["refresh_token"]]
    s.service("set_login", {"confirm_after": 1})
    s.start_salvo()
    s.wait_screen(["Home", "(1) login"])

    # ---- login: trailing text, then confirmed
    s.control("POST", "/control/fault", {"path": POLL, "kind": "trailing", "count": 1})
    s.keys("1")
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)
    pending = [r for r in s.log_records() if r["msg"] == "二维码当前状态"]
    check(len(pending) == 1 and "served by cache" in pending[0]["response"]
          and '"access_token":"***"' in pending[0]["response"], "pending records: %r" % pending)

    # ---- login again: the confirmed body under HTTP 500
    s.control("POST", "/control/fault",
              {"path": POLL, "kind": "restatus", "status": 500, "count": 1})
    s.keys("1")
    s.wait_screen(["确认二维码状态失败!"], timeout=30)
    refused = [r for r in s.log_records() if r["msg"] == "确认二维码状态失败!"]
    check(len(refused) == 1 and '"refresh_token":"***"' in refused[0]["response"],
          "refused records: %r" % refused)
    s.keys("Enter")  # Back
    s.wait_screen(["Home", "(0) purchase"])

    # ---- recharge: the request quoted back
    s.tmux("resize-window", "-t", "salvo", "-x", "120", "-y", "52")
    s.control("POST", "/control/fault",
              {"path": "/paywallet/recharge/requestRecharge", "kind": "echo", "count": 1})
    s.keys("2")
    s.wait_screen(["CNY", "Save"])
    s.keys("Tab", "Enter")
    s.wait_screen(["Enter orders"])  # the recharge asks first
    s.keys("Enter")
    s.wait_screen(["Home", "(0) purchase"], absent=["CNY"])
    failed = [r for r in s.log_records() if r["msg"] == "充值订单创建失败"]
    check(len(failed) == 1 and '"cookies"' in failed[0]["response"]
          and "***" in failed[0]["response"], "recharge records: %r" % failed)

    s.keys("C-c")
    check(s.wait_exit(timeout=5) == 0, "exit status")
    log = s.log_text()
    for value in secrets:
        check(value not in log, "a credential reached the log: %s..." % value[:6])

    # ---- a log that cannot be written: said, and the program goes on
    os.rename(os.path.join(s.dir, "log"), os.path.join(s.dir, "log.old"))
    with open(os.path.join(s.dir, "log"), "w") as f:
        f.write("not a directory\n")
    s.tmux("kill-server", check_rc=False)  # the first session's server may still be closing
    time.sleep(0.5)
    s.start_salvo()
    s.wait_screen(["No log is kept: cannot open", "Home", "(0) purchase"])
    s.keys("C-c")
    check(s.wait_exit(timeout=5) == 0, "exit status with no log")
    check("salvo: no log is kept: cannot open" in s.stderr_text(),
          "standard error: %r" % s.stderr_text())


if __name__ == "__main__":
    harness.run(test)
