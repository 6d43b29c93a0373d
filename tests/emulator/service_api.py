"""The service side of the emulator: scenario state and the replies of the API, passport and pay hosts.

The HTTP core (emulator.py) owns sockets, TLS, the journal and the control API; for every request
on a service host it calls Service.handle, and for every control command under /control/service/
it calls Service.control.

Control commands (POST /control/service/<command>, JSON payload):
    scenario        payload = a scenario (see service/scenario.py); top-level keys left out take
                    the default scenario's values. Times as start_time or start_in (seconds).
    state           the running scenario, with everything the service changed
    set_sale_time   {"lottery_id": id, "start_time": t | "start_in": s}; or {"play":
                    "card_activity" | "monopoly", ...} for the play activities
    set_coupons     {"usable": n}
    set_draw_cnt    {"lottery_id": id, "draw_cnt": n}
    set_stock       {"lottery_id": id, "stock": n | null}: draws left to sell (null: no limit);
                    coupon uses and B-coin orders beyond it get 206101
    set_owned       {"lottery_id": id, "owned": n}
    set_reward      {"collect_id": id, any of "has_redeemed_cnt", "issued", "require_item_amount"}
    add_reward      {"lottery_id": id, "reward": {...}}: a reward as in a scenario, `appear_in`
                    counted from now
    issue           {"collect_id": id, "n": 1}: n more copies issued to others (total_cnt rises)
    set_account     any of the account fields: logged_in, uname, vip_label, bcoin_balance, ...
    set_login       {"confirm_after": n} and/or {"expire": true} (expires every issued code)
    set_recharge    {"paid_after": n}
    push_rank       {"item_id": id, "number": n, "nickname": text}
    raise_rank      {"item_id": id, "n": k, "nickname": text}: k more serial numbers issued, each
                    one above the highest so far (from 1 on an empty list)
    set_rank        {"item_id": id, "ranks": [{"number": n, "nickname": text}, ...]}
    set_play        {"play": "card_activity" | "monopoly", any of its keys}: e.g. "stock" (None:
                    no limit; orders beyond it get 200009), "balance", "stamina",
                    "pray_list_at_top" (a won pray's list beside `code` instead of under `data`)
    override        {"path": p, "status": 200, "body": {...} | "text", "headers": [[k, v]],
                     "count": 1}: canned replies for the next `count` requests on that path
"""

import json
import sys
from dataclasses import dataclass, field

from service import handlers
from service.scenario import State, default_scenario, prepare_reward


@dataclass
class Req:
    host: str  # the Host / :authority name, without port
    method: str
    path: str
    raw_query: bytes  # the query exactly as received, without "?"
    query: list  # [(name, value)] decoded, in order
    headers: list  # [(lower-case name, value)] in order
    body: bytes
    local_addr: str  # the loopback address that received it
    http_version: str  # "1.1" or "2"
    conn_id: str


@dataclass
class Reply:
    status: int = 200
    headers: list = field(default_factory=lambda: [("content-type", "application/json")])
    body: bytes = b""


def json_reply(status, body, headers=()):
    text = body if isinstance(body, str) else json.dumps(body, ensure_ascii=False,
                                                          separators=(",", ":"))
    return Reply(status, [("content-type", "application/json; charset=utf-8"), *headers],
                 text.encode("utf-8"))


class Service:
    def __init__(self, emulator):
        # emulator.now_ns() is the emulator's wall clock in ns (the truth tests compare against).
        self.emulator = emulator
        self.state = State(default_scenario(), self.now)
        self.overrides = []

    def now(self):
        return self.emulator.now_ns() / 1e9

    def _core(self, name, default):
        """A value the HTTP core defines at module level (hosts, signing keys)."""
        module = sys.modules.get(type(self.emulator).__module__)
        return getattr(module, name, default)

    def keys(self):
        return dict(self._core("KEYS", {}))

    def role(self, host):
        roles = {self._core("API_HOST", "api.salvo.test"): "api",
                 self._core("PASSPORT_HOST", "passport.salvo.test"): "passport",
                 self._core("PAY_HOST", "pay.salvo.test"): "pay"}
        return roles.get(host, "")

    async def handle(self, req: Req) -> Reply:
        for o in self.overrides:
            if o["count"] > 0 and req.path == o["path"]:
                o["count"] -= 1
                self.overrides = [x for x in self.overrides if x["count"] > 0]
                return json_reply(o.get("status", 200), o.get("body", {}),
                                  [tuple(h) for h in o.get("headers", [])])
        role = self.role(req.host)
        handler = handlers.ROUTES.get((role, req.method, req.path))
        if handler is None:
            if any(r == role and p == req.path for r, _, p in handlers.ROUTES):
                return json_reply(405, {"code": -405, "message": "请求方法不支持", "ttl": 1})
            return json_reply(404, {"code": -404, "message": "啥都木有", "ttl": 1})
        status, body, headers = handler(handlers.Ctx(self, req))
        return json_reply(status, body, headers)

    def control(self, command: str, payload: dict) -> dict:
        fn = getattr(self, "_control_" + command, None)
        if fn is None:
            return {"error": f"unknown command {command}"}
        return fn(payload or {})

    # ---- control commands -----------------------------------------------------------------

    def _control_scenario(self, p):
        self.state = State(p, self.now)
        self.overrides = []
        return {"ok": True, "state": self.state.data}

    def _control_state(self, p):
        return {"ok": True, "state": self.state.data,
                "login_codes": self.state.login_codes, "recharges": self.state.recharges}

    def _find_lottery(self, lottery_id):
        for act in self.state.data["activities"]:
            for lot in act["lotteries"]:
                if str(lot["lottery_id"]) == str(lottery_id):
                    return lot
        raise KeyError(f"no lottery {lottery_id}")

    def _control_set_sale_time(self, p):
        target = self.state.data[p["play"]] if "play" in p else self._find_lottery(p["lottery_id"])
        target["start_time"] = int(p["start_time"]) if "start_time" in p else \
            int(self.now() + float(p["start_in"]))
        return {"ok": True, "start_time": target["start_time"]}

    def _control_set_coupons(self, p):
        self.state.data["coupons"]["usable"] = int(p["usable"])
        return {"ok": True}

    def _control_set_draw_cnt(self, p):
        self._find_lottery(p["lottery_id"])["draw_cnt"] = int(p["draw_cnt"])
        return {"ok": True}

    def _control_set_stock(self, p):
        stock = p.get("stock")
        self._find_lottery(p["lottery_id"])["stock"] = None if stock is None else int(stock)
        return {"ok": True}

    def _control_set_owned(self, p):
        self._find_lottery(p["lottery_id"])["owned"] = int(p["owned"])
        return {"ok": True}

    def _control_set_reward(self, p):
        for act in self.state.data["activities"]:
            for lot in act["lotteries"]:
                for r in lot["rewards"]:
                    if str(r["collect_id"]) == str(p["collect_id"]):
                        for k in ("has_redeemed_cnt", "issued", "require_item_amount"):
                            if k in p:
                                r[k] = int(p[k])
                        return {"ok": True}
        raise KeyError(f"no reward {p['collect_id']}")

    def _control_add_reward(self, p):
        reward = dict(p["reward"])
        prepare_reward(reward, self.now())
        self._find_lottery(p["lottery_id"])["rewards"].append(reward)
        return {"ok": True}

    def _control_issue(self, p):
        for act in self.state.data["activities"]:
            for lot in act["lotteries"]:
                for r in lot["rewards"]:
                    if str(r["collect_id"]) == str(p["collect_id"]):
                        r["issued"] += int(p.get("n", 1))
                        return {"ok": True, "issued": r["issued"]}
        raise KeyError(f"no reward {p['collect_id']}")

    def _control_set_account(self, p):
        self.state.account.update(p)
        return {"ok": True}

    def _control_set_login(self, p):
        if "confirm_after" in p:
            self.state.data["login"]["confirm_after"] = int(p["confirm_after"])
        if p.get("expire"):
            for entry in self.state.login_codes.values():
                entry["expired"] = True
        return {"ok": True}

    def _control_set_recharge(self, p):
        self.state.data["recharge"]["paid_after"] = int(p["paid_after"])
        return {"ok": True}

    def _control_push_rank(self, p):
        ranks = self.state.data["ranks"].setdefault(str(p["item_id"]), [])
        ranks.append({"number": int(p["number"]), "nickname": str(p.get("nickname", ""))})
        return {"ok": True}

    def _control_raise_rank(self, p):
        ranks = self.state.data["ranks"].setdefault(str(p["item_id"]), [])
        top = max((r["number"] for r in ranks), default=0)
        for i in range(int(p.get("n", 1))):
            ranks.append({"number": top + i + 1, "nickname": str(p.get("nickname", "路人"))})
        return {"ok": True, "highest": top + int(p.get("n", 1))}

    def _control_set_rank(self, p):
        self.state.data["ranks"][str(p["item_id"])] = [
            {"number": int(r["number"]), "nickname": str(r.get("nickname", ""))}
            for r in p.get("ranks", [])]
        return {"ok": True}

    def _control_set_play(self, p):
        play = self.state.data[p["play"]]
        for k, v in p.items():
            if k != "play":
                play[k] = v
        return {"ok": True}

    def _control_override(self, p):
        self.overrides.append({"path": p["path"], "status": int(p.get("status", 200)),
                               "body": p.get("body", {}), "headers": p.get("headers", []),
                               "count": int(p.get("count", 1))})
        return {"ok": True}
