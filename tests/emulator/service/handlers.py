"""Replies of the emulated service, one function per endpoint.

Each handler gets a Ctx (request, decoded query, cookies, scenario state) and returns
(status, body dict[, extra headers]). Codes are the service's: 0 success, -101 not logged in,
-111 csrf mismatch, -3 bad signature, -400 bad parameters, -404 nothing there; the sale codes
6017001 (not on sale yet) and 206101 (no draws left, or the lottery sold out) are the ones the
program treats as routine.
"""

import hashlib
import json
import secrets

NOT_LOGGED_IN = (-101, "账号未登录")
CSRF_FAILED = (-111, "csrf 校验失败")
BAD_SIGN = (-3, "API校验密匙错误")
BAD_PARAM = (-400, "请求错误")
NOT_FOUND = (-404, "啥都木有")
NOT_ON_SALE = (6017001, "还未开售哦~")
NO_DRAWS = (206101, "抽卡次数不足")
SOLD_OUT = (206101, "已售罄")
NO_COUPONS = (6017003, "通兑券数量不足")
NO_BALANCE = (800409, "B币余额不足")
PLAY_NOT_STARTED = (200000, "活动未开始")
NOT_CLAIMABLE = (6017101, "未满足领取条件")
ALREADY_CLAIMED = (6017102, "已经领取过了")
NO_POINTS = (200002, "积分不足")
NO_STAMINA = (200100, "体力不足")
PLAY_SOLD_OUT = (200009, "商品已售罄")

CPU = [("Cpu_usage", "23")]


def ok(data=None, headers=None):
    body = {"code": 0, "message": "0", "ttl": 1}
    if data is not None:
        body["data"] = data
    return 200, body, headers or []


def fail(code_message, status=200, headers=None, data=None):
    code, message = code_message
    body = {"code": code, "message": message, "ttl": 1}
    if data is not None:
        body["data"] = data
    return status, body, headers or []


def session_refused(c, headers=None):
    """The refusal of a request without a logged-in session or without its csrf, else None."""
    if not c.logged_in():
        return fail(NOT_LOGGED_IN, headers=headers)
    if not c.csrf_ok():
        return fail(CSRF_FAILED, headers=headers)
    return None


def md5(text):
    return hashlib.md5(text.encode("latin1")).hexdigest()


class Ctx:
    def __init__(self, svc, req):
        self.svc = svc
        self.req = req
        self.state = svc.state
        self.q = {}
        for name, value in req.query:
            self.q[name] = value
        self.cookies = {}
        for name, value in req.headers:
            if name == "cookie":
                for part in value.split(";"):
                    k, _, v = part.strip().partition("=")
                    if k:
                        self.cookies[k] = v

    def now(self):
        return self.state.now()

    def logged_in(self):
        acc = self.state.account
        return bool(acc.get("logged_in")) and self.cookies.get("SESSDATA") == acc["cookies"]["SESSDATA"]

    def token_ok(self):
        acc = self.state.account
        return bool(acc.get("logged_in")) and self.q.get("access_key") == acc["access_token"] and \
            self.q.get("access_key", "") != ""

    def csrf_ok(self):
        return self.q.get("csrf") == self.state.account["cookies"]["voro_jct"]

    def sign_ok(self):
        """The last parameter is sign = md5(everything before "&sign=" + secret), as received."""
        keys = self.svc.keys()
        if not keys.get("app_secret"):
            return True  # no keys known: nothing to check against
        raw = self.req.raw_query.decode("latin1")
        at = raw.rfind("&sign=")
        if at < 0 or self.q.get("appkey") != keys.get("app_key"):
            return False
        return raw[at + len("&sign="):] == md5(raw[:at] + keys["app_secret"])

    def int_param(self, name, default=None):
        try:
            return int(self.q.get(name, ""))
        except ValueError:
            return default

    def form(self):
        out = {}
        import urllib.parse
        for k, v in urllib.parse.parse_qsl(self.req.body.decode("latin1"), keep_blank_values=True):
            out[k] = v
        return out

    def json_body(self):
        try:
            return json.loads(self.req.body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return None


# ---- account ----------------------------------------------------------------------------

def nav(c):
    if not c.logged_in():
        return fail(NOT_LOGGED_IN, data={"isLogin": False})
    acc = c.state.account
    return ok({
        "isLogin": True,
        "mid": acc["mid"],
        "uname": acc["uname"],
        "vip_label": {"text": acc.get("vip_label", ""), "label_theme": "annual_vip"},
        "vipStatus": 1 if acc.get("vip_label") else 0,
        "wallet": {"mid": acc["mid"], "bcoin_balance": acc["bcoin_balance"], "coupon_balance": 0},
    })


# ---- collection activities --------------------------------------------------------------

def act_list(c):
    site = c.int_param("site", 0) or 0
    page_size = 20
    acts = c.state.data["activities"]
    page = acts[site:site + page_size]
    return ok({
        "list": [{"act_id": a["act_id"], "act_title": a["act_title"], "tag": a.get("tag", ""),
                  "act_square_img": ""} for a in page],
        "site": site + len(page),
        "has_more": site + page_size < len(acts),
    })


def lottery_view(lot, logged_in):
    return {
        "lottery_id": lot["lottery_id"],
        "lottery_name": lot["lottery_name"],
        "goods_id": lot["goods_id"],
        "start_time": lot["start_time"],
        "end_time": lot["end_time"],
        "price": lot["price"],
        "discount": {"price": lot.get("discount_price", 0)},
        "draw_cnt": lot["draw_cnt"] if logged_in else 0,
    }


def act_basic(c):
    act = c.state.activity(c.q.get("act_id"))
    if act is None:
        return fail(NOT_FOUND)
    logged_in = c.logged_in()
    return ok({
        "act_id": act["act_id"],
        "act_title": act["act_title"],
        "total_book_cnt": act.get("total_book_cnt", 0),
        "cur_time": int(c.now()),
        "lottery_list": [lottery_view(l, logged_in) for l in act["lotteries"]],
    })


def reward_entry(lot, r, logged_in):
    return {
        "collect_id": r["collect_id"],
        "redeem_item_type": r["redeem_item_type"],
        "redeem_item_name": r["redeem_item_name"],
        "require_item_amount": r["require_item_amount"],
        "owned_item_amount": lot["owned"] if logged_in else 0,
        "has_redeemed_cnt": r["has_redeemed_cnt"] if logged_in else 0,
        "redeem_cond_type": "owned_item_amount",
        "card_item": {"card_asset_info": {"card_item": {
            "card_name": r["redeem_item_name"], "total_cnt": r["issued"]}}},
    }


def home_detail(c):
    act, lot = c.state.lottery(c.q.get("act_id"), c.q.get("lottery_id"))
    if lot is None:
        return fail(NOT_FOUND)
    logged_in = c.logged_in()
    shown = c.state.rewards_shown(lot)
    infos = [reward_entry(lot, r, logged_in) for r in shown if not r.get("chain")]
    chain = [reward_entry(lot, r, logged_in) for r in shown if r.get("chain")]
    return ok({
        "act_id": act["act_id"],
        "lottery_id": lot["lottery_id"],
        "name": lot["lottery_name"],
        "total_book_cnt": act.get("total_book_cnt", 0),
        "item_list": [{"card_type_info": {"name": i["name"], "scarcity": i["scarcity"]}}
                      for i in lot["items"]],
        "collect_list": {"collect_infos": infos, "collect_chain": chain},
    })


def asset_bag(c):
    act = c.state.activity(c.q.get("act_id"))
    if act is None:
        return fail(NOT_FOUND)
    logged_in = c.logged_in()
    collect = []
    for lot in act["lotteries"]:
        collect += [reward_entry(lot, r, logged_in) for r in c.state.rewards_shown(lot)]
    return ok({
        "collect_list": collect,
        "lottery_simple_list": [{"lottery_id": l["lottery_id"], "lottery_name": l["lottery_name"]}
                                for l in act["lotteries"]],
    })


def draw_item(c):
    if refused := session_refused(c, CPU):
        return refused
    _, lot = c.state.lottery(c.q.get("act_id"), c.q.get("lottery_id"))
    num = c.int_param("lottery_num")
    if lot is None or num is None or num < 1:
        return fail(BAD_PARAM, headers=CPU)
    if lot["draw_cnt"] <= 0:
        return fail(NO_DRAWS, headers=CPU)
    n = min(num, lot["draw_cnt"])
    lot["draw_cnt"] -= n
    lot["owned"] += n
    cards = c.state.draw_cards(lot["items"], n)
    return ok({"item_list": cards, "left_draw_cnt": lot["draw_cnt"]}, headers=CPU)


def draw_reward(c):
    if refused := session_refused(c):
        return refused
    form = c.form()
    lot, r = c.state.reward(form.get("act_id"), form.get("collect_id"))
    if r is None:
        return fail(BAD_PARAM)
    if r["has_redeemed_cnt"] > 0:
        return fail(ALREADY_CLAIMED)
    if lot["owned"] < r["require_item_amount"]:
        return fail(NOT_CLAIMABLE)
    r["has_redeemed_cnt"] += 1
    r["issued"] += 1
    return ok({"collect_id": r["collect_id"], "card_no": r["issued"],
               "redeem_item_name": r["redeem_item_name"]})


def in_stock(lot, n):
    """A lottery without `stock` never sells out."""
    return lot.get("stock") is None or lot["stock"] >= n


def take_stock(lot, n):
    if lot.get("stock") is not None:
        lot["stock"] -= n


def coupon_use(c):
    if not c.sign_ok():
        return fail(BAD_SIGN, headers=CPU)
    by_token = c.q.get("access_key", "") != ""
    if by_token:
        if not c.token_ok():
            return fail(NOT_LOGGED_IN, headers=CPU)
    else:
        if refused := session_refused(c, CPU):
            return refused
    _, lot = c.state.lottery(c.q.get("act_id"), c.q.get("lottery_id"))
    num = c.int_param("num")
    if lot is None or num is None or num < 1:
        return fail(BAD_PARAM, headers=CPU)
    if c.now() < lot["start_time"]:
        return fail(NOT_ON_SALE, headers=CPU)
    if not in_stock(lot, num):
        return fail(SOLD_OUT, headers=CPU)
    coupons = c.state.data["coupons"]
    if coupons["usable"] < num:
        return fail(NO_COUPONS, headers=CPU)
    coupons["usable"] -= num
    take_stock(lot, num)
    lot["draw_cnt"] += num
    c.state.data["used_coupons"].append({"lottery_id": lot["lottery_id"], "num": num,
                                         "time": int(c.now())})
    return ok({"lottery_id": lot["lottery_id"], "num": num}, headers=CPU)


def coupon_usable(c):
    if not c.logged_in():
        return fail(NOT_LOGGED_IN)
    return ok({"usable_num": c.state.data["coupons"]["usable"]})


def coupon_list(c):
    if not c.logged_in():
        return fail(NOT_LOGGED_IN)
    page = max(1, c.int_param("page", 1) or 1)
    size = max(1, c.int_param("page_size", 10) or 10)
    if c.q.get("query_type") == "used":
        items = [{"coupon_id": 50000 + i, "status": 2, "use_time": u["time"],
                  "lottery_id": u["lottery_id"], "num": u["num"]}
                 for i, u in enumerate(c.state.data["used_coupons"])]
    else:
        items = [{"coupon_id": 10000 + i, "status": 1, "name": "通兑券"}
                 for i in range(c.state.data["coupons"]["usable"])]
    return ok({"list": items[(page - 1) * size:page * size], "total": len(items), "page": page})


def act_book(c):
    if refused := session_refused(c):
        return refused
    act = c.state.activity(c.q.get("act_id"))
    if act is None:
        return fail(NOT_FOUND)
    if act["act_id"] not in c.state.data["booked"]:
        c.state.data["booked"].append(act["act_id"])
        act["total_book_cnt"] = act.get("total_book_cnt", 0) + 1
    return ok({"book_status": 1})


def pay_panel(c):
    if not c.logged_in():
        return fail(NOT_LOGGED_IN)
    act = c.state.activity(c.q.get("act_id"))
    if act is None:
        return fail(NOT_FOUND)
    return ok({"act_info": {"act_id": act["act_id"], "spu_id": act.get("spu_id", 0)},
               "bp_balance": c.state.account["bcoin_balance"]})


def rank_recent(c):
    ranks = c.state.data["ranks"].get(str(c.q.get("item_id", "")), [])
    return ok({"rank": ranks, "item_id": c.int_param("item_id", 0)})


# ---- orders -----------------------------------------------------------------------------

def order_common(c):
    """Checks shared by every order; returns (error reply or None, body)."""
    if not c.logged_in():
        return fail(NOT_LOGGED_IN, headers=CPU), None
    body = c.json_body()
    if not isinstance(body, dict) or not c.csrf_ok() or body.get("csrf") != c.q.get("csrf"):
        return (fail(CSRF_FAILED, headers=CPU) if isinstance(body, dict) else
                fail(BAD_PARAM, headers=CPU)), None
    return None, body


def biz_data(body):
    try:
        data = json.loads(body.get("biz_data", ""))
        return data if isinstance(data, dict) else {}
    except (ValueError, TypeError):
        return {}


def charge(c, units):
    """Takes `units` B-coins from the wallet; False when it does not hold that much."""
    acc = c.state.account
    if acc["bcoin_balance"] + 1e-9 < units:
        return False
    acc["bcoin_balance"] = round(acc["bcoin_balance"] - units, 2)
    return True


def order_id(c):
    c.state.data.setdefault("next_order", 1)
    n = c.state.data["next_order"]
    c.state.data["next_order"] += 1
    return f"{int(c.now())}{n:06d}"


def bp_order_create(c):
    err, body = order_common(c)
    if err:
        return err
    goods = body.get("goods") or {}
    if body.get("biz_id") == 10004:
        return play_order(c, body, goods, c.state.data["card_activity"], "activity_id")
    bd = biz_data(body)
    act, lot = c.state.lottery(bd.get("activity_id"), bd.get("lottery_id"))
    if lot is None or goods.get("sku_id") != lot["goods_id"]:
        return fail(BAD_PARAM, headers=CPU)
    if c.now() < lot["start_time"]:
        return fail(NOT_ON_SALE, headers=CPU)
    buy = int(goods.get("buy_num", 0))
    if buy < 1:
        return fail(BAD_PARAM, headers=CPU)
    if not in_stock(lot, buy):
        return fail(SOLD_OUT, headers=CPU)
    # Lottery prices are thousandths of a B-coin.
    if not charge(c, int(goods.get("total_price", 0)) / 1000):
        return fail(NO_BALANCE, headers=CPU)
    take_stock(lot, buy)
    lot["draw_cnt"] += buy
    oid = order_id(c)
    c.state.data["orders"].append({"order_id": oid, "kind": "lottery", "lottery_id": lot["lottery_id"],
                                   "buy_num": buy, "total_price": goods.get("total_price")})
    return ok({"order_id": oid, "state": 2, "pay_data": ""}, headers=CPU)


def play_order(c, body, goods, play, id_key):
    bd = biz_data(body)
    if str(bd.get("activity_id")) != str(play[id_key]):
        return fail(BAD_PARAM, headers=CPU)
    packages = play.get("buy_detail") or play.get("items") or []
    pkg = next((p for p in packages if p["goods_id"] == goods.get("sku_id")), None)
    if pkg is None or goods.get("spu_id") != play["spu_id"]:
        return fail(BAD_PARAM, headers=CPU)
    if c.now() < play["start_time"]:
        return fail(PLAY_NOT_STARTED, headers=CPU)
    buy = int(goods.get("buy_num", 0))
    if buy < 1 or buy > pkg["single_buy_limit"] or goods.get("total_price") != pkg["price"] * buy:
        return fail(BAD_PARAM, headers=CPU)
    # Play prices are hundredths of a B-coin.
    if play.get("stock") is not None and play["stock"] < buy:
        return fail(PLAY_SOLD_OUT, headers=CPU)
    if not charge(c, pkg["price"] * buy / 100):
        return fail(NO_BALANCE, headers=CPU)
    if play.get("stock") is not None:
        play["stock"] -= buy
    play["orders"] = play.get("orders", 0) + buy
    if "stamina" in play:
        play["stamina"] += 10 * buy
    oid = order_id(c)
    c.state.data["orders"].append({"order_id": oid, "kind": id_key, "goods_id": pkg["goods_id"],
                                   "buy_num": buy})
    return ok({"order_id": oid, "state": 2}, headers=CPU)


def monopoly_order_create(c):
    err, body = order_common(c)
    if err:
        return err
    return play_order(c, body, body.get("goods") or {}, c.state.data["monopoly"], "act_id")


# ---- play activities --------------------------------------------------------------------

def card_detail(c):
    ca = c.state.data["card_activity"]
    if str(c.q.get("activity_id")) != str(ca["activity_id"]):
        return fail(NOT_FOUND)
    return ok({
        "activity_id": ca["activity_id"],
        "name": ca["name"],
        "start_time": ca["start_time"],
        "end_time": ca["end_time"],
        "spu_id": ca["spu_id"],
        "buy_detail": ca["buy_detail"],
        "draw_module": {"balance": ca["balance"] if c.logged_in() else 0},
    })


def card_draw(c):
    if refused := session_refused(c):
        return refused
    ca = c.state.data["card_activity"]
    num = c.int_param("num")
    if str(c.q.get("activity_id")) != str(ca["activity_id"]) or num is None or num < 1:
        return fail(BAD_PARAM)
    if ca["balance"] < num:
        return fail(NO_POINTS)
    ca["balance"] -= num
    return ok({"item_list": c.state.draw_cards(ca["items"], num), "balance": ca["balance"]})


def card_order_create_page(c):
    # The activity's own order page; the program only warms its connection with it.
    if not c.logged_in():
        return fail(NOT_LOGGED_IN)
    return fail(BAD_PARAM)


def do_pray(c):
    if refused := session_refused(c):
        return refused
    ca = c.state.data["card_activity"]
    if str(c.q.get("act_id")) != str(ca["activity_id"]):
        return fail(BAD_PARAM)
    # Each package bought grants one successful pray; the rest come back empty.
    if ca.get("prayed", 0) < ca.get("orders", 0):
        ca["prayed"] = ca.get("prayed", 0) + 1
        won = [{"pray_id": c.int_param("pray_id", 0), "reward_name": "祈愿奖励",
                "reward_id": 31000 + ca["prayed"]}]
        # The service has answered both ways: the list under data, or beside code.
        if ca.get("pray_list_at_top"):
            return 200, {"code": 0, "message": "0", "ttl": 1, "list": won, "data": {}}, []
        return ok({"list": won})
    return ok({"list": []})


def monopoly_home(c):
    mo = c.state.data["monopoly"]
    if str(c.q.get("act_id")) != str(mo["act_id"]):
        return fail(NOT_FOUND)
    return ok({"act_info": {"act_id": mo["act_id"], "start_time": mo["start_time"],
                            "end_time": mo["end_time"], "spu_id": mo["spu_id"]},
               "stamina": mo["stamina"] if c.logged_in() else 0})


def monopoly_shop(c):
    mo = c.state.data["monopoly"]
    if str(c.q.get("act_id")) != str(mo["act_id"]):
        return fail(NOT_FOUND)
    return ok({"items": mo["items"]})


def monopoly_sweep(c):
    if refused := session_refused(c):
        return refused
    mo = c.state.data["monopoly"]
    if str(c.q.get("act_id")) != str(mo["act_id"]) or c.q.get("map_type") != "2":
        return fail(BAD_PARAM)
    if mo["stamina"] <= 0:
        return fail(NO_STAMINA)
    mo["stamina"] -= 1
    mo["swept"] = mo.get("swept", 0) + 1
    return ok({"stamina": mo["stamina"], "reward_list": [{"name": "金币", "num": 100}]})


# ---- passport ---------------------------------------------------------------------------

def auth_code(c):
    if not c.sign_ok():
        return fail(BAD_SIGN)
    code = secrets.token_hex(16)
    c.state.login_codes[code] = {"polls": 0, "expired": False}
    return ok({"url": f"https://passport.salvo.test/x/passport-tv-login/h5/qrcode/auth?auth_code={code}",
               "auth_code": code})


def qrcode_poll(c):
    if not c.sign_ok():
        return fail(BAD_SIGN)
    entry = c.state.login_codes.get(c.q.get("auth_code", ""))
    if entry is None or entry["expired"]:
        return fail((86038, "二维码已失效"))
    entry["polls"] += 1
    confirm_after = int(c.state.data["login"].get("confirm_after", 3))
    if entry["polls"] < confirm_after:
        return fail((86039, "二维码尚未确认") if entry["polls"] == 1 else (86090, "二维码已扫码未确认"))
    acc = c.state.account
    acc["logged_in"] = True
    expires = int(c.now()) + 180 * 86400
    cookies = [{"name": k, "value": v, "http_only": 1 if k == "SESSDATA" else 0, "expires": expires,
                "secure": 0} for k, v in acc["cookies"].items()]
    cookies.append({"name": "buvid3", "value": "emu-buvid3", "http_only": 0, "expires": expires,
                    "secure": 0})
    token = {"mid": acc["mid"], "access_token": acc["access_token"],
             "refresh_token": acc["refresh_token"], "expires_in": 15552000}
    return ok({"is_new": False, **token, "token_info": token,
               "cookie_info": {"cookies": cookies, "domains": [".salvo.test"]},
               "sso": ["https://passport.salvo.test/api/v2/sso"]})


# ---- pay --------------------------------------------------------------------------------

def request_recharge(c):
    if not c.logged_in():
        return fail(NOT_LOGGED_IN)
    body = c.json_body()
    if not isinstance(body, dict) or not isinstance(body.get("bp"), int) or body["bp"] < 1 \
            or body.get("feeType") != "CNY":
        return fail(BAD_PARAM)
    trace = secrets.token_hex(8)
    acc = c.state.account
    ts = int(c.now() * 1000)
    sign = md5(f"{acc['mid']}{trace}{ts}")
    c.state.recharges[trace] = {"bp": body["bp"], "queries": 0, "paid": False, "sign": sign}
    return ok({
        "code": {"codeUrl": f"https://qr.pay.salvo.test/pay?trace={trace}"},
        "queryOrderParam": {"customerId": 10017, "mid": acc["mid"], "sign": sign, "timestamp": ts,
                            "traceId": trace, "wxId": f"wx{trace}"},
    })


def query_order(c):
    order = c.state.recharges.get(c.q.get("traceId", ""))
    if order is None or c.q.get("sign") != order["sign"]:
        return fail(BAD_PARAM, data={"status": 0})
    order["queries"] += 1
    if not order["paid"] and order["queries"] >= int(c.state.data["recharge"].get("paid_after", 2)):
        order["paid"] = True
        acc = c.state.account
        acc["bcoin_balance"] = round(acc["bcoin_balance"] + order["bp"], 2)
    return ok({"status": 4 if order["paid"] else 1, "bp": order["bp"]})


# role, method, path -> handler. Paths carrying two operations decide by what arrives.
ROUTES = {
    ("api", "GET", "/x/web-interface/nav"): nav,
    ("api", "GET", "/x/vas/dlc_act/act/list"): act_list,
    ("api", "GET", "/x/vas/dlc_act/act/basic"): act_basic,
    ("api", "POST", "/x/vas/dlc_act/lottery/draw_item"): draw_item,
    ("api", "GET", "/x/vas/dlc_act/lottery_home_detail"): home_detail,
    ("api", "GET", "/x/vas/dlc_act/asset_bag"): asset_bag,
    ("api", "POST", "/x/vas/dlc_act/collect_redeem/draw_reward"): draw_reward,
    ("api", "POST", "/x/vas/dlc_act/coupon/use"): coupon_use,
    ("api", "GET", "/x/vas/dlc_act/coupon/usable"): coupon_usable,
    ("api", "GET", "/x/vas/dlc_act/coupon/list"): coupon_list,
    ("api", "POST", "/x/vas/dlc_act/act/book"): act_book,
    ("api", "GET", "/x/vas/dlc_act/payPanel"): pay_panel,
    ("api", "GET", "/x/garb/rank/fan/recent"): rank_recent,
    ("api", "POST", "/x/vip_order/order/BpOrderCreate"): bp_order_create,
    ("api", "POST", "/x/vip_order/order/OrderCreate"): monopoly_order_create,
    ("api", "GET", "/x/vas/xactivity-play/new-year-2024/detail"): card_detail,
    ("api", "POST", "/x/vas/xactivity-play/new-year-2024/lottery/draw"): card_draw,
    ("api", "POST", "/x/vas/xactivity-play/new-year-2024/order/create"): card_order_create_page,
    ("api", "POST", "/x/vas/xactivity_play/pack/do_pray"): do_pray,
    ("api", "GET", "/x/vas/xactivity-play/monopoly/home"): monopoly_home,
    ("api", "GET", "/x/vas/xactivity-play/monopoly/stamina/shop"): monopoly_shop,
    ("api", "POST", "/x/vas/xactivity-play/monopoly/sweep"): monopoly_sweep,
    ("passport", "POST", "/x/passport-tv-login/qrcode/auth_code"): auth_code,
    ("passport", "POST", "/x/passport-tv-login/qrcode/poll"): qrcode_poll,
    ("pay", "POST", "/paywallet/recharge/requestRecharge"): request_recharge,
    ("pay", "GET", "/paywallet/recharge/queryOrderV2"): query_order,
}
