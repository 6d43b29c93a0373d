#!/usr/bin/python3
"""QR-code login, then a recharge, against the emulator.

Login: the QR screen shows; a resize to 80x24 replaces the code by the size it needs and the URL,
and a resize back redraws the code; the poll logs the pending states, the settings file then holds
the account's cookies and tokens, the home menu comes back saying the login succeeded, and the
header shows the account's name, UID, membership and balance. Recharge: a refused amount sends
nothing; a good one asks first with the amount (at 80x24 too), Esc goes back to the form without
an order, Enter orders; the payment screen shows the amount, the QR code and the reply in green;
once paid the home menu returns with the new balance. Ctrl+C then ends the program with status 0
and leaves the settings file as it was. No cookie value or token of the account ever reaches the
log.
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

    # ---- the QR code follows the terminal's size. This code is never confirmed: Esc leaves it.
    s.service("set_login", {"confirm_after": 1000})
    s.keys("1")
    qr = s.wait_screen(["█", "▀", "Login: waiting for scan"], absent=["Home"])
    check("(0)" not in qr, "the QR screen still shows the menu:\n" + qr)
    s.tmux("resize-window", "-t", "salvo", "-x", "80", "-y", "24")
    small = s.wait_screen(["The QR code needs a terminal of at least", "(this one is 80x24)",
                           "http"], absent=["█"])
    print(small)
    s.tmux("resize-window", "-t", "salvo", "-x", "120", "-y", "40")
    s.wait_screen(["█", "▀", "Login: waiting for scan"], absent=["The QR code needs"])
    s.keys("Escape")
    s.wait_screen(["Home", "Not logged in: press 1 to log in"])
    check(len(s.service("state")["login_codes"]) == 1, "a second login code before the second login")
    seen_records = len(s.log_records())

    # ---- login
    s.service("set_login", {"confirm_after": 3})
    s.keys("1")
    qr = s.wait_screen(["█", "▀"], absent=["Home"])
    home = s.wait_screen(["帐号: salvo-tester", "UID: 1234567890123", "VIP: 年度大会员",
                          "钱包余额: 100.00", "Home", "(1) login",
                          "Logged in: cookies and tokens saved in"],
                         timeout=30, absent=["Not logged in"])
    check("config.yaml" in home, "the success line does not name the settings file:\n" + home)
    # Home keeps its own keys: the login's "Esc cancel" stays with the login screen.
    check("Esc cancel" not in home, "the home screen took the login's way back:\n" + home)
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
    code_of = lambda e: dict(p.split("=", 1) for p in e["raw_query"].split("&"))["auth_code"]
    polls = [e for e in polls if code_of(e) == code_of(polls[-1])]
    check(len(polls) == 3, "polls of the confirmed code: %d" % len(polls))
    check(len(s.service("state")["login_codes"]) == 2, "login codes handed out: %r"
          % list(s.service("state")["login_codes"]))
    buvid = dict(p.split("=", 1) for p in polls[0]["raw_query"].split("&"))["buvid"]
    check(len(cookies["Buvid"]) == 37 and cookies["Buvid"] == buvid,
          "Buvid %r, the login sent %r" % (cookies["Buvid"], buvid))
    # The status call after the login went out with the new cookies.
    navs = [e for e in journal if e["path"] == "/x/web-interface/nav"]
    check(dict(navs[-1]["cookies"]).get("SESSDATA") == want["SESSDATA"],
          "Nav after login without the new cookies")
    records = s.log_records()[seen_records:]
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
    # The refusal put the cursor back on the amount. Save asks first, naming the amount; at
    # 80x24 the question and its keys are on screen too.
    s.keys("BSpace", "5", "Tab", "Enter")
    ask = s.wait_screen(["Recharge 5 CNY for 5.00 B-coins?", "Enter orders", "Esc back",
                         "Order", "Back"], absent=["CNY   "])
    print(ask)
    s.tmux("resize-window", "-t", "salvo", "-x", "80", "-y", "24")
    s.wait_screen(["Recharge 5 CNY for 5.00", "Enter orders", "Order", "Back"])
    s.tmux("resize-window", "-t", "salvo", "-x", "120", "-y", "52")
    time.sleep(1)
    check(count(s.journal(), "/paywallet/recharge/requestRecharge") == 0,
          "ordered before the question was answered")
    # Esc: back to the form, with the amount as typed, and still no order.
    s.keys("Escape")
    form = s.wait_screen(["Recharge", "CNY", "5", "Save", "Cancel"], absent=["Enter orders"])
    check(count(s.journal(), "/paywallet/recharge/requestRecharge") == 0,
          "Esc on the question ordered")
    s.keys("Tab", "Enter")
    s.wait_screen(["Recharge 5 CNY for 5.00 B-coins?", "Enter orders"])
    s.keys("Enter")
    pay = s.wait_screen(["Recharge", "Pay 5 CNY for 5.00 B-coins", "codeUrl", "queryOrderParam",
                         "█"], absent=["Enter orders"])
    coloured = s.screen(colours=True)
    line = next(l for l in coloured.splitlines() if "codeUrl" in l)
    check("\x1b[32m" in line or "38;5;2m" in line, "the reply is not green: %r" % line)
    print(pay)
    s.wait_screen(["Home", "钱包余额: 105.00", "Recharge paid: new balance 105.00"], timeout=20)
    orders = [e for e in s.journal() if e["path"] == "/paywallet/recharge/requestRecharge"]
    check(len(orders) == 1 and '"bp":5' in orders[0]["body"], "recharge orders: %r" % orders)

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
