#!/usr/bin/python3
"""QR-code login, then a recharge, against the emulator.

Login: the QR screen shows, the poll logs the pending states, the settings file then holds the
account's cookies and tokens, the home menu comes back and the header shows the account's name,
UID, membership and balance. Recharge: a refused amount sends nothing; amount 1 shows the payment
QR code and the reply in green; once paid the home menu returns with the new balance. Ctrl+C then
ends the program with status 0 and leaves the settings file as it was. No cookie value or token
of the account ever reaches the log.
"""

import os
import time

import yaml

import harness
from harness import check

# The capture of the home screen after the login, kept for people to look at.
CAPTURE = os.environ.get("SALVO_E2E_CAPTURE", "")


def count(journal, path):
    return sum(1 for e in journal if e["path"] == path)


def test(s):
    state = s.service("state")["state"]
    account = state["account"]
    # One "not scanned", one "scanned, not confirmed", then confirmed; the recharge is paid at
    # its first query.
    s.service("set_login", {"confirm_after": 3})
    s.service("set_recharge", {"paid_after": 1})

    s.start_salvo()
    s.wait_screen(["身份: 不知道喵~", "Home", "Not logged in: press 1 to log in"])

    # ---- login
    s.keys("1")
    qr = s.wait_screen(["█", "▀"], absent=["Home"])
    check("(0)" not in qr, "the QR screen still shows the menu:\n" + qr)
    home = s.wait_screen(["帐号: salvo-tester", "UID: 1234567890123", "VIP: 年度大会员",
                          "钱包余额: 100.00", "Home", "(1) login"], timeout=30,
                         absent=["Not logged in"])
    print(home)
    if CAPTURE:
        with open(CAPTURE, "w") as f:
            f.write(home)
    # The membership label is pink (#FFC0CB, or its nearest 256-colour entry 218).
    coloured = s.screen(colours=True)
    line = next(l for l in coloured.splitlines() if "年度大会员" in l)
    before_label = line[:line.index("VIP: 年度大会员")]
    check("38;2;255;192;203" in before_label or "38;5;218" in before_label,
          "the membership label is not pink: %r" % before_label)

    cfg = yaml.safe_load(s.read_settings())
    cookies = cfg["account"]["cookies"]
    want = account["cookies"]
    check(cookies["SESSDATA"] == want["SESSDATA"], "SESSDATA not stored")
    check(cookies["VoroJct"] == want["voro_jct"], "VoroJct not stored")
    check(str(cookies["DedeUserID"]) == want["DedeUserID"], "DedeUserID not stored")
    check(cookies["DedeUserIDCkMd5"] == want["DedeUserID__ckMd5"], "DedeUserIDCkMd5 not stored")
    check(cookies["Sid"] == want["sid"], "Sid not stored")
    check(cfg["account"]["access_key"] == account["access_token"], "access key not stored")
    check(cfg["account"]["refresh_token"] == account["refresh_token"], "refresh token not stored")
    # The device id the login requests carried is the one the file now holds.
    journal = s.journal()
    polls = [e for e in journal if e["path"] == "/x/passport-tv-login/qrcode/poll"]
    check(len(polls) == 3, "polls: %d" % len(polls))
    buvid = dict(p.split("=", 1) for p in polls[0]["raw_query"].split("&"))["buvid"]
    check(len(cookies["Buvid"]) == 37 and cookies["Buvid"] == buvid,
          "Buvid %r, the login sent %r" % (cookies["Buvid"], buvid))
    # The status call after the login went out with the new cookies.
    navs = [e for e in journal if e["path"] == "/x/web-interface/nav"]
    check(dict(navs[-1]["cookies"]).get("SESSDATA") == want["SESSDATA"],
          "Nav after login without the new cookies")
    records = s.log_records()
    msgs = [r["msg"] for r in records]
    check("获取登录二维码成功." in msgs and "登录成功." in msgs, "login records: %r" % msgs)
    pending = [r for r in records if r["msg"] == "二维码当前状态"]
    check(len(pending) == 2 and all("86039" in r["response"] or "86090" in r["response"]
                                    for r in pending), "pending records: %r" % pending)
    done = next(r for r in records if r["msg"] == "登录成功.")
    check(set(done) == {"level", "ts", "caller", "msg"}, "the login record has fields: %r" % done)

    # ---- recharge: a refused amount first, then 1. The payment screen's QR code takes 25 rows
    # and the reply goes under it, which needs a taller terminal than 40 rows.
    s.tmux("resize-window", "-t", "salvo", "-x", "120", "-y", "52")
    s.wait_screen(["Home", "Time: "])
    s.keys("2")
    s.wait_screen(["Recharge", "CNY", "Save", "Cancel"])
    s.keys("BSpace", "0")  # "0": not a positive amount
    s.keys("Tab", "Enter")
    s.wait_screen(['"CNY": the amount must be a whole number'])
    check(count(s.journal(), "/paywallet/recharge/requestRecharge") == 0,
          "a refused amount was sent")
    # The refusal put the cursor back on the amount.
    s.keys("BSpace", "1", "Tab", "Enter")
    pay = s.wait_screen(["Recharge", "codeUrl", "queryOrderParam", "█"], absent=["CNY"])
    coloured = s.screen(colours=True)
    line = next(l for l in coloured.splitlines() if "codeUrl" in l)
    check("\x1b[32m" in line or "38;5;2m" in line, "the reply is not green: %r" % line)
    print(pay)
    s.wait_screen(["Home", "钱包余额: 101.00", "Recharge paid: new balance 101.00"], timeout=20)
    orders = [e for e in s.journal() if e["path"] == "/paywallet/recharge/requestRecharge"]
    check(len(orders) == 1 and '"bp":1' in orders[0]["body"], "recharge orders: %r" % orders)

    # ---- Ctrl+C leaves the file as it was
    before = s.read_settings()
    s.keys("C-c")
    status = s.wait_exit(timeout=5)
    check(status == 0, "exit status %d" % status)
    check(s.read_settings() == before, "the settings file changed at exit")

    # ---- no credential in the log
    log = s.log_text()
    secrets = [want["SESSDATA"], want["voro_jct"], want["DedeUserID__ckMd5"], want["sid"],
               account["access_token"], account["refresh_token"]]
    for value in secrets:
        check(value not in log, "a credential reached the log: %s..." % value[:6])
    # Sanity: the log is the one the program wrote, with the login in it.
    check("登录成功." in log, "not the program's log")


if __name__ == "__main__":
    harness.run(test)
