#!/usr/bin/python3
"""Pasting through the terminal (tmux's bracketed paste): 100 000 characters into a field that
holds them arrive whole and the screen goes on answering keys; the same paste into a field that
cannot hold them is refused with a line that says why, the field as it was; a Ctrl+C inside a
paste is text, not the end of the program. How long a paste takes is measured by
bench/paste_input.cpp, not here."""

import os

import yaml

import harness
from harness import check

from test_run_status import PURCHASE


def paste(s, text):
    path = os.path.join(s.dir, "paste.txt")
    with open(path, "w") as f:
        f.write(text)
    s.tmux("load-buffer", "-b", "p", path)
    s.tmux("paste-buffer", "-p", "-d", "-b", "p", "-t", "salvo")


def test(s):
    # A stream period thread of 0, which Save stores as 1 and says so.
    s.log_in(PURCHASE.replace("stream_period_thread: 1", "stream_period_thread: 0"))
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home", "(0) purchase"], timeout=30)
    s.keys("0")
    s.wait_screen(["Mode Guide"])
    s.keys("0")
    s.wait_screen(["Coupon Use Start", "Fixed Draw Delay"])

    # "Count" holds 256 characters: the paste is refused whole, and said.
    paste(s, "7" * 100000)
    shown = s.wait_screen(["Count holds at most 256 characters: the 100000 entered were refused"],
                          timeout=60)
    print(shown)

    # The fixed draw delays hold them: 9 900 delays of 9 characters and their blanks, 98 999 in all.
    for _ in range(5):
        s.keys("Tab")
    delays = " ".join(["-86399999"] * 9900)
    paste(s, delays)
    # A Ctrl+C inside a paste is text (left out of a one-line field), not the end.
    paste(s, "\x03")
    for _ in range(11):
        s.keys("Tab")
    s.keys("Enter")  # Save
    # The settings hold a stream period thread of 0, which is stored as 1 and said; the form
    # stays, showing it, and the next Save goes on.
    shown = s.wait_screen(['"Stream Draw Period Thread" 0 became 1', "Save again to go on."])
    print(shown)
    s.keys("Enter")
    s.wait_screen(["Activity Selection"], timeout=60)
    check(not os.path.exists(s.status_path), "salvo ended on a pasted Ctrl+C")
    settings = yaml.safe_load(s.read_settings())
    stored = settings["purchase"]["draw"]["fixed_delay"]
    check(stored == delays, "fixed_delay holds %d characters, want %d" % (len(stored), len(delays)))


if __name__ == "__main__":
    harness.run(test)
