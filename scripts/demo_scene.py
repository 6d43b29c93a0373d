#!/usr/bin/python3
"""The scene of one rehearsal mode (scripts/demo): what the emulator is told, the settings file
salvo is given, and the guide printed before salvo starts.

    demo_scene.py STATE_DIR MODE        sets the scene, writes STATE_DIR/config.yaml, prints the guide
    demo_scene.py STATE_DIR raise-rank  issues one more card of the watched item every 2 s
"""

import json
import os
import sys
import time
import urllib.request

# The emulator's default scenario (tests/emulator/service/scenario.py).
ACT, LOTTERY, OPEN_LOTTERY = 100001, 200001, 200002
CARD_ACTIVITY, CARD_ITEM = 434200710217808, 88001

# Every schedule with a start below its end, intervals and thread counts of at least 1 and a
# count of 1: what each form shows from here, Save stores as it stands.
PURCHASE = """purchase:
  count: 1
  coupon_use: {start: 0, end: 100, interval: 50, period_thread: 1}
  create_order: {start: 0, end: 100, interval: 50, period_thread: 1, draw_delay: 0,
                 consume_slow_create_order: false}
  draw: {fixed_delay: "", stream_start: 0, stream_end: 500, stream_interval: 250,
         stream_period_thread: 1, lock_normal: false}
  detect: {act_basic: false, coupon_used: false, coupon_usable: false}
  collect: {mode: 1}
  card_activity: {count: 1, order_start: 0, order_end: 100, order_interval: 50,
                  order_period_thread: 1}
  monopoly: {count: 1, order_start: 0, order_end: 100, order_interval: 50, order_period_thread: 1,
             sweep_start: 0, sweep_end: 1000, sweep_interval: 500, sweep_period_thread: 1}
"""

LOTTERY_NAME = "冬日典藏-第一弹"
# Per mode: the keys from the home screen, what to do on its screens, and the scene.
MODES = {
    "flexible": ("0 0", "Save (Tab to it, Enter), then choose %s: the coupon uses go out at its "
                 "sale, a minute from now." % LOTTERY_NAME),
    "bcoin": ("0 1", "Save, then choose %s: B-coin orders at its sale, a minute from now."
              % LOTTERY_NAME),
    "collect": ("0 2", "Act ID %d, Start Time empty (now), Save: the account owns enough cards, "
                "so the rewards are claimed." % ACT),
    "target": ("0 3", "Act ID %d, Lottery ID %d, Proxy URL {socks}, Save, then a target number "
               "next to a reward's issued count." % (ACT, LOTTERY)),
    "test-order": ("0 4", "Save, then choose an entry of the built-in test list: its sale is a "
                   "minute away. The emulator does not know these lotteries and refuses them."),
    "test-draw": ("0 5", "choose %s, Save the delays: draws against it." % LOTTERY_NAME),
    "card": ("0 6", "Save, then choose 小会礼包: orders at the card activity's sale, a minute "
             "from now."),
    "card-monitor-bcoin": ("0 7", "Activity ID %d, Item ID %d, Start Number 1204, Target Number "
                           "1230, Sku ID 600001, Price 1990, Save: the rank rises by one every "
                           "2 s." % (CARD_ACTIVITY, CARD_ITEM)),
    "card-monitor-coupon": ("0 8", "Activity ID %d, Item ID %d, Start Number 1204, Target Number "
                            "1230, Save: the rank rises by one every 2 s."
                            % (CARD_ACTIVITY, CARD_ITEM)),
    "monopoly": ("0 9", "Save, then choose 体力包: orders at the monopoly's sale, a minute from "
                 "now, then its sweeps."),
    "monitor": ("0 a", "Activity ID %d, Lottery ID %d (on sale now), Save: coupon uses every "
                "cycle until the end time." % (ACT, OPEN_LOTTERY)),
    "health": ("0 b", "Save, then choose %s: the delays of the best address." % LOTTERY_NAME),
}


class Emulator:
    def __init__(self, state_dir):
        with open(os.path.join(state_dir, "ready.json")) as f:
            self.info = json.load(f)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, command, payload=None):
        req = urllib.request.Request(
            "http://127.0.0.1:%d/control/service/%s" % (self.info["control_port"], command),
            data=json.dumps(payload or {}).encode(), method="POST",
            headers={"content-type": "application/json"})
        with self.opener.open(req, timeout=10) as r:
            return json.load(r)


def scene(emu, mode):
    if mode in ("flexible", "bcoin", "test-draw", "health", "target"):
        emu.call("set_sale_time", {"lottery_id": LOTTERY, "start_in": 60})
    if mode == "collect":
        emu.call("set_owned", {"lottery_id": LOTTERY, "owned": 10})
    if mode == "card":
        emu.call("set_sale_time", {"play": "card_activity", "start_in": 60})
    if mode == "monopoly":
        emu.call("set_sale_time", {"play": "monopoly", "start_in": 60})


def settings(emu, path):
    c = emu.call("state")["state"]["account"]["cookies"]
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("version: 1\naccount:\n  cookies:\n")
        for key, name in (("SESSDATA", "SESSDATA"), ("VoroJct", "voro_jct"),
                          ("DedeUserID", "DedeUserID"), ("DedeUserIDCkMd5", "DedeUserID__ckMd5"),
                          ("Sid", "sid")):
            f.write("    %s: %s\n" % (key, json.dumps(c[name])))
        f.write(PURCHASE)


def main():
    state_dir, mode = sys.argv[1], sys.argv[2]
    emu = Emulator(state_dir)
    if mode == "raise-rank":
        while True:
            time.sleep(2)
            emu.call("raise_rank", {"item_id": CARD_ITEM})
    keys, what = MODES[mode]
    scene(emu, mode)
    settings(emu, os.path.join(state_dir, "config.yaml"))
    socks = "socks5://127.0.0.1:%s" % emu.info.get("socks_port")
    print("Rehearsal of %s, against the local emulator (its account is logged in)." % mode)
    print("In salvo press %s, then: %s" % (keys, what.format(socks=socks)))
    print("Esc goes back; Ctrl+C ends salvo and the rehearsal.")


if __name__ == "__main__":
    main()
