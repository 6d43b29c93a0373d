#!/usr/bin/python3
"""Redemption mode through its screens: the option form, the details screen with the rewards that
exist already, and the claim of the reward the service adds at the start time. The reward that
existed before stays unclaimed although the account could claim it."""

import time

import harness
from harness import check

DRAW_REWARD = "/x/vas/dlc_act/collect_redeem/draw_reward"


def test(s):
    s.log_in()
    s.service("set_owned", {"lottery_id": 200001, "owned": 5})
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)

    s.keys("0")
    s.wait_screen(["Mode Guide", "item Collection"])
    s.keys("2")
    s.wait_screen(["Collect Draw Option", "Act ID", "Start Time"])
    # A bad start time is refused on the form.
    s.keys("100001", "Tab", "soon", "Tab", "Enter")
    s.wait_screen(['"Start Time"', "not a whole number", "Collect Draw Option"])

    start = int(time.time()) + 4
    s.service("add_reward", {"lottery_id": 200001, "reward": {
        "collect_id": 9100, "redeem_item_type": 1, "redeem_item_name": "典藏卡·新年",
        "require_item_amount": 5, "issued": 0, "appear_in": start - time.time() + 0.5}})
    # The refusal put the cursor on the start time.
    s.keys("End", "BSpace", "BSpace", "BSpace", "BSpace", str(start), "Tab", "Enter")
    shown = s.wait_screen(["Collect Draw", "Collect_0", "典藏卡·初雪 (5/3)", "Collect_1",
                           "典藏卡·星河 (5/10)", "冬日典藏", "第一弹"])
    check("Collect_2" not in shown and "Collect_3" not in shown,
          "rewards of other kinds are listed:\n" + shown)

    deadline = time.time() + 20
    while time.time() < deadline:
        if any(r["msg"] == "尝试领取典藏卡成功" for r in s.log_records()):
            break
        time.sleep(0.2)
    records = s.log_records()
    added = [r for r in records if r["msg"] == "新增典藏卡"]
    check(len(added) == 1 and added[0]["collect_id"] == 9100,
          "expected one new reward 9100, got %r" % added)
    check(any(r["msg"] == "尝试领取典藏卡成功" and r["collect_id"] == 9100 for r in records),
          "the new reward was not claimed")
    claims = [e for e in s.journal() if e["path"] == DRAW_REWARD]
    check(claims and all("collect_id=9100" in e["body"] for e in claims),
          "claims of other rewards: %r" % [e["body"] for e in claims])
    rewards = {r["collect_id"]: r for l in s.service("state")["state"]["activities"][0]["lotteries"]
               for r in l["rewards"]}
    check(rewards[9001]["has_redeemed_cnt"] == 0, "the reward that existed before was claimed")
    check("典藏卡兑换结束" not in [r["msg"] for r in records], "polling ran to the window's end")


if __name__ == "__main__":
    harness.run(test)
