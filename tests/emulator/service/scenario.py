"""The scenario: what the emulated service knows about the account, its activities and orders.

A scenario is plain JSON (tests send one with the control command `scenario`). Times can be given
absolutely (`start_time`, Unix seconds) or relative to when the scenario is loaded (`start_in`,
seconds). Everything the service changes while it runs (coupons, draw counts, owned items,
claims, issued serial numbers, balances, orders) lives here as well, so `state` shows it whole.
"""

import copy
import random

ACCOUNT = {
    "mid": 1234567890123,
    "uname": "salvo-tester",
    "vip_label": "年度大会员",
    "bcoin_balance": 100.0,
    "logged_in": True,
    # The cookie and token values the service hands out at login and accepts afterwards.
    "cookies": {
        "SESSDATA": "emu-sessdata-7f3a%2C1767225600%2Cab12",
        "voro_jct": "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "DedeUserID": "1234567890123",
        "DedeUserID__ckMd5": "5d41402abc4b2a76",
        "sid": "emu-sid-1",
    },
    "access_token": "emu-access-token-0123456789abcdef",
    "refresh_token": "emu-refresh-token-fedcba9876543210",
}

CARD_ITEMS = [
    {"name": "初雪", "scarcity": 10, "weight": 60},
    {"name": "晴空", "scarcity": 10, "weight": 25},
    {"name": "流星", "scarcity": 20, "weight": 10},
    {"name": "极光", "scarcity": 30, "weight": 4},
    {"name": "星河", "scarcity": 40, "weight": 1},
]


def default_scenario():
    """A sale a minute ahead, one already open, the demonstration lottery, and both play
    activities; enough for every mode to find something to do."""
    return {
        "seed": 7,
        "account": copy.deepcopy(ACCOUNT),
        "coupons": {"usable": 5},
        "activities": [
            {
                "act_id": 100001,
                "act_title": "冬日典藏",
                "tag": "典藏",
                "spu_id": 300001,
                "total_book_cnt": 1520,
                "lotteries": [
                    {
                        "lottery_id": 200001,
                        "lottery_name": "第一弹",
                        "goods_id": 61255010259456,
                        "price": 9900,
                        "discount_price": 4900,
                        "start_in": 60,
                        "draw_cnt": 0,
                        "owned": 0,
                        "items": CARD_ITEMS,
                        "rewards": [
                            {"collect_id": 9001, "redeem_item_type": 1,
                             "redeem_item_name": "典藏卡·初雪", "require_item_amount": 3,
                             "issued": 120},
                            {"collect_id": 9002, "redeem_item_type": 1,
                             "redeem_item_name": "典藏卡·星河", "require_item_amount": 10,
                             "issued": 8},
                            {"collect_id": 9003, "redeem_item_type": 9,
                             "redeem_item_name": "头像框", "require_item_amount": 1,
                             "issued": 3000},
                            {"collect_id": 9004, "redeem_item_type": 2, "chain": True,
                             "redeem_item_name": "动态卡片", "require_item_amount": 5,
                             "issued": 400},
                        ],
                    },
                    {
                        "lottery_id": 200002,
                        "lottery_name": "第零弹",
                        "goods_id": 61255010259457,
                        "price": 9900,
                        "discount_price": 0,
                        "start_in": -86400,
                        "draw_cnt": 0,
                        "owned": 0,
                        "items": CARD_ITEMS,
                        "rewards": [],
                    },
                ],
            },
            {
                "act_id": 102319,
                "act_title": "演示活动",
                "tag": "",
                "spu_id": 300002,
                "total_book_cnt": 0,
                "lotteries": [
                    {
                        "lottery_id": 102320,
                        "lottery_name": "演示卡池",
                        "goods_id": 61255010259456,
                        "price": 9900,
                        "discount_price": 4900,
                        "start_in": 30,
                        "draw_cnt": 0,
                        "owned": 0,
                        "items": CARD_ITEMS,
                        "rewards": [],
                    },
                ],
            },
        ],
        "card_activity": {
            "activity_id": 434200710217808,
            "name": "新年小会",
            "start_in": 60,
            "spu_id": 500001,
            "balance": 30,
            "buy_detail": [
                {"name": "小会礼包", "goods_id": 600001, "price": 1990, "single_buy_limit": 5,
                 "package_id": 11},
                {"name": "小会大礼包", "goods_id": 600002, "price": 9900, "single_buy_limit": 1,
                 "package_id": 12},
            ],
            "items": CARD_ITEMS,
        },
        "monopoly": {
            "act_id": 436789125317055,
            "start_in": 60,
            "spu_id": 500002,
            "stamina": 0,
            "items": [
                {"name": "体力包", "goods_id": 700001, "price": 600, "single_buy_limit": 10,
                 "package_id": 21},
                {"name": "体力大包", "goods_id": 700002, "price": 3000, "single_buy_limit": 2,
                 "package_id": 22},
            ],
        },
        # Recent rank lists by item id: the latest serial numbers issued and their owners.
        "ranks": {
            "88001": [{"number": 1203, "nickname": "甲"}, {"number": 1204, "nickname": "乙"}],
        },
        # How many polls a login code needs before it is confirmed (the first one is "not
        # scanned", the ones after it "scanned, not confirmed").
        "login": {"confirm_after": 3},
        # How many order queries a recharge needs before it is paid (status 4).
        "recharge": {"paid_after": 2},
    }


class State:
    """The running scenario. `now` is a function giving the emulator's Unix time in seconds."""

    def __init__(self, scenario, now):
        self.now = now
        self.data = copy.deepcopy(scenario)
        base = default_scenario()
        for key, value in base.items():
            self.data.setdefault(key, copy.deepcopy(value))
        loaded_at = now()
        for act in self.data["activities"]:
            for lot in act.get("lotteries", []):
                resolve_start(lot, loaded_at)
                lot.setdefault("draw_cnt", 0)
                lot.setdefault("owned", 0)
                lot.setdefault("stock", None)  # draws left to sell; None: no limit
                lot.setdefault("items", copy.deepcopy(CARD_ITEMS))
                lot.setdefault("rewards", [])
                lot.setdefault("serials", {})
                for r in lot["rewards"]:
                    prepare_reward(r, loaded_at)
        for play in ("card_activity", "monopoly"):
            resolve_start(self.data[play], loaded_at)
        self.data["card_activity"].setdefault("orders", 0)
        self.data["card_activity"].setdefault("prayed", 0)
        self.data["monopoly"].setdefault("orders", 0)
        for play in ("card_activity", "monopoly"):
            self.data[play].setdefault("stock", None)  # packages left to sell; None: no limit
        self.data.setdefault("booked", [])
        self.data.setdefault("used_coupons", [])
        self.data.setdefault("orders", [])
        self.rng = random.Random(self.data.get("seed", 7))
        self.next_card_id = 880000001
        self.login_codes = {}  # auth_code -> {"polls": n, "expired": bool}
        self.recharges = {}  # traceId -> order

    # ---- look-ups -------------------------------------------------------------------------

    @property
    def account(self):
        return self.data["account"]

    def activity(self, act_id):
        for act in self.data["activities"]:
            if str(act["act_id"]) == str(act_id):
                return act
        return None

    def lottery(self, act_id, lottery_id):
        act = self.activity(act_id)
        if act is None:
            return None, None
        for lot in act["lotteries"]:
            if str(lot["lottery_id"]) == str(lottery_id):
                return act, lot
        return act, None

    def rewards_shown(self, lot):
        """The rewards of a lottery that have appeared by now."""
        now = self.now()
        return [r for r in lot["rewards"] if reward_shown(r, now)]

    def reward(self, act_id, collect_id):
        act = self.activity(act_id)
        for lot in (act or {}).get("lotteries", []):
            for r in lot["rewards"]:
                if str(r["collect_id"]) == str(collect_id) and reward_shown(r, self.now()):
                    return lot, r
        return None, None

    # ---- changes --------------------------------------------------------------------------

    def draw_cards(self, items, n):
        """n cards picked by weight; serial numbers count per card name."""
        cards = []
        weights = [max(0, int(i.get("weight", 1))) for i in items] or [1]
        serials = self.data.setdefault("card_serials", {})
        for _ in range(n):
            item = self.rng.choices(items, weights=weights)[0] if items else {"name": "",
                                                                              "scarcity": 10}
            serials[item["name"]] = serials.get(item["name"], 0) + 1
            cards.append({
                "card_item": {
                    "card_type_info": {"name": item["name"], "scarcity": item["scarcity"]},
                    "card_info": {"card_id": self.next_card_id,
                                  "card_no": serials[item["name"]]},
                }
            })
            self.next_card_id += 1
        return cards


def prepare_reward(r, loaded_at):
    """Fills a reward's defaults; `appear_in` (seconds from now) becomes `appear_time`, before
    which the service neither lists the reward nor accepts claims of it."""
    r.setdefault("has_redeemed_cnt", 0)
    r.setdefault("issued", 0)
    if "appear_in" in r:
        r["appear_time"] = loaded_at + float(r.pop("appear_in"))


def reward_shown(r, now):
    return now >= r.get("appear_time", 0)


def resolve_start(obj, loaded_at):
    if "start_in" in obj:
        obj["start_time"] = int(loaded_at + float(obj.pop("start_in")))
    obj.setdefault("start_time", int(loaded_at))
    obj.setdefault("end_time", obj["start_time"] + 30 * 86400)
