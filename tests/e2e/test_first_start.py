#!/usr/bin/python3
"""First start with no settings file: the file is created (0600, every key, zero values), the
header shows the not-logged-in texts and the home screen says what to do, and Ctrl+C ends the
program at once with status 0 without rewriting the file. A second start without service.yaml
says so on the home screen, not only in the log, naming its directory in full also when -c is a
relative path."""

import os
import stat
import time

import yaml

import harness
from harness import check

# Every key of the settings file, in file order.
KEYS = {
    "version": None,
    "account": {
        "access_key": None, "refresh_token": None,
        "cookies": {k: None for k in ("SESSDATA", "VoroJct", "DedeUserID", "DedeUserIDCkMd5",
                                      "Sid", "Buvid")},
    },
    "purchase": {
        "count": None,
        "coupon_use": {k: None for k in ("start", "end", "interval", "period_thread")},
        "create_order": {k: None for k in ("start", "end", "interval", "period_thread",
                                           "draw_delay", "consume_slow_create_order")},
        "draw": {k: None for k in ("fixed_delay", "stream_start", "stream_end", "stream_interval",
                                   "stream_period_thread", "lock_normal")},
        "detect": {k: None for k in ("act_basic", "coupon_used", "coupon_usable")},
        "collect": {"mode": None},
        "card_activity": {k: None for k in ("count", "order_start", "order_end", "order_interval",
                                            "order_period_thread")},
        "monopoly": {k: None for k in ("count", "order_start", "order_end", "order_interval",
                                       "order_period_thread", "sweep_start", "sweep_end",
                                       "sweep_interval", "sweep_period_thread")},
    },
    "notify": {"webhook": None},
}


def same_keys(want, got, where=""):
    check(isinstance(got, dict), "%s is not a mapping: %r" % (where or "the file", got))
    check(list(got.keys()) == list(want.keys()),
          "keys of %s: %r, want %r" % (where or "the file", list(got.keys()), list(want.keys())))
    for k, sub in want.items():
        if sub is None:
            check(got[k] in (0, False, "", None),
                  "%s%s is %r, want a zero value" % (where, k, got[k]))
        else:
            same_keys(sub, got[k], where + k + ".")


def test(s):
    check(not os.path.exists(s.settings), "a settings file before the start")
    s.start_salvo()
    # "身份" only shows once the account status call came back refused (empty cookies).
    shown = s.wait_screen(["状态: 未登录", "UID: 不知道喵~", "身份: 不知道喵~",
                           "钱包余额: 不知道喵~", "通兑券: 不知道喵~", "Home", "(0)", "purchase",
                           "Offset: NULL", "Best Avg Delay: NULL", "Address: NULL", "Time: ",
                           "Not logged in: press 1 to log in"],
                          absent=["service.yaml"])
    print(shown)

    mode = stat.S_IMODE(os.stat(s.settings).st_mode)
    check(mode == 0o600, "settings file mode %o, want 600" % mode)
    before = s.read_settings()
    same_keys(KEYS, yaml.safe_load(before))

    records = s.log_records()
    buvid = [r for r in records if r.get("msg") == "已设置设备ID"]
    check(len(buvid) == 1 and len(buvid[0].get("buvid", "")) == 37 and buvid[0]["level"] == "WARN",
          "device id record: %r" % buvid)
    # The status calls went out with all five cookies, empty.
    nav = [e for e in s.journal() if e["path"] == "/x/web-interface/nav"]
    check(len(nav) == 1, "Nav calls: %d" % len(nav))
    check([c[0] for c in nav[0]["cookies"]] ==
          ["SESSDATA", "voro_jct", "DedeUserID", "DedeUserID__ckMd5", "sid"],
          "Nav cookies: %r" % nav[0]["cookies"])

    # Ctrl+C ends it at once, with status 0, and nothing is written at exit.
    time.sleep(1.2)  # let the clock tick at least once more
    t0 = time.time()
    s.keys("C-c")
    status = s.wait_exit(timeout=5)
    print("Ctrl+C to exit: %.3f s" % (time.time() - t0))
    check(status == 0, "exit status %d" % status)
    check(s.read_settings() == before, "the settings file changed at exit")

    # Without the service profile: said on the home screen, with what to do.
    os.rename(os.path.join(s.dir, "service.yaml"), os.path.join(s.dir, "service.yaml.away"))
    s.tmux("kill-server", check_rc=False)
    s.start_salvo()
    shown = s.wait_screen(["No service.yaml in " + s.dir, "aurora_key",
                           "Not logged in: press 1 to log in"])
    print(shown)
    s.keys("C-c")
    check(s.wait_exit(timeout=5) == 0, "exit status")

    # A relative -c (started in the settings' directory): the note names that directory in full.
    s.tmux("kill-server", check_rc=False)
    absolute, s.settings = s.settings, "config.yaml"
    try:
        s.start_salvo()
    finally:
        s.settings = absolute
    shown = s.wait_screen(["No service.yaml in " + os.path.realpath(s.dir) + ":", "aurora_key"])
    check("No service.yaml in :" not in shown, "the directory is missing:\n" + shown)
    s.keys("C-c")
    check(s.wait_exit(timeout=5) == 0, "exit status")


if __name__ == "__main__":
    harness.run(test)
