#!/usr/bin/python3
"""A run's notices at 80 x 24: when its first request goes out and when it ends, salvo rings the
bell and asks the terminal for a desktop notice (OSC 777 and OSC 9, through tmux's
pass-through), and POSTs a JSON summary to the settings' webhook, here a receiver on loopback.
The receiver drops the first POST: one warn record, and the run goes on to its summary, whose
first line says what was bought (the lottery by name) and what it cost."""

import http.server
import json
import os
import re
import threading

import harness
from harness import check
from test_run_status import open_lottery

PURCHASE = """purchase:
  count: 1
  coupon_use: {start: 0, end: 100, interval: 50, period_thread: 1}
  draw: {fixed_delay: "", stream_start: 0, stream_end: 0, stream_interval: 1,
         stream_period_thread: 1, lock_normal: false}
  collect: {mode: 1}
notify:
  webhook: "http://127.0.0.1:%d/salvo-topic"
"""


class Receiver(http.server.BaseHTTPRequestHandler):
    posts = []  # (path, headers, body) of every POST, the dropped one too

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Receiver.posts.append((self.path, dict(self.headers), body.decode()))
        if len(Receiver.posts) == 1:
            self.close_connection = True  # no answer at all: the connection just ends
            return
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test(s):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    s.log_in(PURCHASE % server.server_address[1])
    cookies = s.service("state")["state"]["account"]["cookies"]
    capture = os.path.join(s.dir, "terminal.bytes")
    s.start_salvo()
    s.tmux("pipe-pane", "-O", "-t", "salvo", "cat >> '%s'" % capture)
    s.wait_screen(["Home"], timeout=30)

    open_lottery(s, 20)
    shown = s.wait_screen(["Run Summary", "Home"], timeout=60)
    # The outcome is the summary's first line, on screen without scrolling.
    # A narrow box may wrap it anywhere: read without blanks, and written out again.
    m = re.search(r"Bought:(\d+)draws?of冬日典藏-第一弹for(\d+)coupons?", harness.packed(shown))
    check(m, "no outcome line on the summary at 80 x 24:\n" + shown)
    bought = int(m.group(1))
    outcome = "Bought: %d draw%s of 冬日典藏-第一弹 for %d coupon%s" % (
        bought, "" if bought == 1 else "s", int(m.group(2)), "" if int(m.group(2)) == 1 else "s")
    check(bought >= 1 and int(m.group(2)) == bought, "outcome %r:\n%s" % (outcome, shown))
    lines = shown.splitlines()
    outcome_row = next(i for i, l in enumerate(lines) if "Bought:" in l)
    sent_row = next((i for i, l in enumerate(lines) if "Requests sent" in l), len(lines))
    check(outcome_row < sent_row, "the outcome is not above the counts:\n" + shown)

    # Both notices on the terminal: a bell, and each sequence wrapped for tmux.
    with open(capture, "rb") as f:
        raw = f.read()
    what = outcome.encode()
    for part in (b"\x1bPtmux;\x1b\x1b]777;notify;salvo: firing;Firing: ",
                 b"\x1bPtmux;\x1b\x1b]9;Firing: ",
                 "go out for the sale of 冬日典藏-第一弹 at ".encode(),
                 b"\x1bPtmux;\x1b\x1b]777;notify;salvo: bought %d;%s" % (bought, what),
                 b"\x1bPtmux;\x1b\x1b]9;" + what):
        check(part in raw, "%r not in the terminal's bytes (%d captured)" % (part, len(raw)))
    check(raw.count(b"\a\x1bPtmux;") == 2, "not one bell before each notice: %d"
          % raw.count(b"\a\x1bPtmux;"))

    # Both POSTs arrived; the second is the run's end.
    check(len(Receiver.posts) == 2, "%d POSTs reached the receiver" % len(Receiver.posts))
    for path, headers, body in Receiver.posts:
        check(path == "/salvo-topic", "POST to %r" % path)
        check("Cookie" not in headers, "a Cookie header went to the webhook")
        for value in cookies.values():
            if len(str(value)) >= 6:
                check(str(value) not in body, "a cookie value in the webhook's body: " + body)
    fired = json.loads(Receiver.posts[0][2])
    check(fired["outcome"] == "firing" and fired["title"] == "salvo: firing", "fired: %r" % fired)
    ended = json.loads(Receiver.posts[1][2])
    check(list(ended) == ["title", "message", "run", "outcome", "accepted", "spent"],
          "keys %r" % list(ended))
    check(ended["outcome"] == "accepted" and ended["accepted"] == bought
          and ended["spent"] == "%d coupon%s" % (bought, "" if bought == 1 else "s")
          and ended["message"].startswith(outcome)
          and ended["run"].startswith("sale of 冬日典藏-第一弹 at "), "ended: %r" % ended)

    # The dropped POST: one warn record naming only the receiver's host, nothing sent again.
    warned = [r for r in s.log_records()
              if r.get("level") == "WARN" and "webhook" in r.get("msg", "")]
    check(len(warned) == 1 and warned[0]["msg"] == "webhook not reached; the run goes on"
          and warned[0]["webhook"] == "http://127.0.0.1:%d" % server.server_address[1],
          "webhook records: %r" % warned)
    server.shutdown()


if __name__ == "__main__":
    harness.run(test, size=(80, 24))
