#!/usr/bin/python3
"""Target-number redemption through its screens, with the relay on its default port (SOCKS5 on
the loopback address, port 10808): the option form (a relay count of 0 refused), the target form
with the claimable cards only, the watch screen, the polls through the relay with the relay
headers, "编号快要到了" at two away, and the volley of 20 claims when the next copy is ours."""

import time

import harness
from harness import check

ASSET_BAG = "/x/vas/dlc_act/asset_bag"
DRAW_REWARD = "/x/vas/dlc_act/collect_redeem/draw_reward"
DRAW_ITEM = "/x/vas/dlc_act/lottery/draw_item"


def header(entry, name):
    return next((v for n, v in entry["headers"] if n == name), None)


def wait_log(s, msg, count, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = [r for r in s.log_records() if r["msg"] == msg]
        if len(got) >= count:
            return got
        time.sleep(0.1)
    raise harness.Failure("waited %ss for %d records %r; the screen shows:\n%s"
                          % (timeout, count, msg, s.screen()))


def test(s):
    check(s.info["socks_port"] == 10808, "the relay is not on port 10808: %r" % s.info)
    s.log_in()
    # Claimed already: no field for it.
    s.service("set_reward", {"collect_id": 9002, "has_redeemed_cnt": 1})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    s.keys("0")
    s.wait_screen(["Mode Guide", "item Collection target"])
    s.keys("3")
    s.wait_screen(["Collect Draw Option", "Proxy URL", "socks5://127.0.0.1:10808", "Fast Mode"])
    # Act ID, Lottery ID, Proxy URL (default), Clients.
    s.keys("100001", "Tab", "200001", "Tab", "Tab", "End", "BSpace", "BSpace", "0", "Tab", "Tab",
           "Tab", "Enter")
    s.wait_screen(['"Clients": must be 1–1000, got 0', "Collect Draw Option"])
    # The refusal put the cursor on "Clients".
    s.keys("End", "BSpace", "4", "Tab", "Tab", "Tab", "Enter")

    label = "典藏卡: 典藏卡·初雪 (0/3) | 9001"
    shown = s.wait_screen(["Collect Draw", "Activity ID", "100001", "第一弹", label])
    check("| 9002" not in shown and "| 9003" not in shown and "| 9004" not in shown,
          "a claimed card or a reward of another kind has a field:\n" + shown)
    s.keys("End", "BSpace", "123", "Tab", "Enter")
    shown = s.wait_screen([label, "123"], absent=["Save"])

    # Issued 120, target 123: slow polls through the relay, nothing else.
    time.sleep(1.0)
    polls = [e for e in s.journal() if e["path"] == ASSET_BAG and e["raw_query"].find(
        "lottery_id") >= 0]
    check(len(polls) >= 3, "expected polls every 100 ms, got %d" % len(polls))
    for p in polls:
        check(p["via_relay"], "a poll did not come through the relay: %r" % p["peer_addr"])
        check(header(p, "x-tarn-ignore") == "true", "no x-tarn-ignore on a poll")
        check(header(p, "x-tarn-host") == s.info["hosts"]["api"], "wrong x-tarn-host")
        check(not p["cookies"], "a relay poll carried cookies")

    s.service("issue", {"collect_id": 9001, "n": 1})  # 121: two away
    wait_log(s, "编号快要到了", 1, 10)
    s.service("issue", {"collect_id": 9001, "n": 1})  # 122: the next copy is ours
    tried = wait_log(s, "尝试领取典藏卡", 20, 15)
    check(all(r["collect_id"] == 9001 and r["target_number"] == 123 for r in tried),
          "claim records: %r" % tried[:2])
    journal = s.journal()
    claims = [e for e in journal if e["path"] == DRAW_REWARD]
    check(len(claims) == 20, "expected a volley of 20 claims, got %d" % len(claims))
    check(all(len(e["cookies"]) == 5 and not e["via_relay"] for e in claims),
          "claims must carry the five cookies and go direct")
    keep = [e for e in journal if e["path"] == DRAW_ITEM]
    check(keep and all(not e["cookies"] for e in keep), "no cookie-less keep-alive was sent")
    # The card left the list with the volley: the polls stop.
    time.sleep(0.5)
    before = len([e for e in s.journal() if e["path"] == ASSET_BAG])
    time.sleep(0.6)
    after = len([e for e in s.journal() if e["path"] == ASSET_BAG])
    check(after == before, "polls went on after the volley (%d -> %d)" % (before, after))


if __name__ == "__main__":
    harness.run(test, emulator_args=("--socks", "--socks-port", "10808"))
