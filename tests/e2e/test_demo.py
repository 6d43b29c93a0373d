#!/usr/bin/python3
"""scripts/demo MODE: the guide names the keys, and the form they lead to saves the rehearsal's
settings as they stand (the next screen follows, no "Saved with changes"), for the modes whose
forms are bound to the settings. Runs the script past its set-up (already inside the private
network namespace, on the salvo under test).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import harness
from harness import check

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# mode, the keys the guide must name, what the screen after Save shows
CASES = [
    ("flexible", "0 0", ["Activity Selection", "冬日典藏-第一弹"]),
    ("bcoin", "0 1", ["Activity Selection", "冬日典藏-第一弹"]),
    ("card", "0 6", ["新年小会", "小会礼包"]),
    ("monopoly", "0 9", ["体力包"]),
]


class Pane:
    def __init__(self, work, mode, salvo):
        self.sock = os.path.join(work, "tmux.sock")
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", SALVO_DEMO_IN_NETNS="1",
                   SALVO_BUILD_DIR=os.path.dirname(salvo), TMPDIR=work)
        env.pop("TMUX", None)
        subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "-u", "new-session", "-d",
                        "-s", "demo", "-x", "120", "-y", "40",
                        "%s %s; sleep 600" % (os.path.join(TOP, "scripts", "demo"), mode)],
                       check=True, env=env)

    def screen(self):
        return subprocess.run(["tmux", "-S", self.sock, "capture-pane", "-p", "-t", "demo"],
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        subprocess.run(["tmux", "-S", self.sock, "send-keys", "-t", "demo", *keys], check=True)

    def wait(self, texts, timeout=30, absent=()):
        return harness.wait_for(self.screen, texts, timeout, absent)

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)


def rehearse(salvo, mode, keys, after):
    work = tempfile.mkdtemp(prefix="salvo-demo-test-")
    pane = Pane(work, mode, salvo)
    try:
        guide = pane.wait(["Rehearsal of " + mode, "Press Enter to start salvo"])
        check("In salvo press %s, then:" % keys in guide, "%s: the guide:\n%s" % (mode, guide))
        pane.keys("Enter")
        pane.wait(["帐号: salvo-tester", "Home"])
        for key in keys.split():
            pane.keys(key)
            time.sleep(0.3)
        pane.wait(["Save", "Cancel"])
        # From the first field back over Cancel to Save.
        pane.keys("BTab")
        pane.keys("BTab")
        pane.keys("Enter")
        shown = pane.wait(after, absent=["Saved with changes"])
        check("Saved with changes" not in shown, "%s:\n%s" % (mode, shown))
        pane.keys("C-c")
        pane.wait(["salvo's log is kept in"], timeout=10)
    finally:
        pane.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    salvo = harness.start()
    try:
        for mode, keys, after in CASES:
            rehearse(salvo, mode, keys, after)
            print("rehearsed", mode)
    except harness.Failure as e:
        print("FAILED:", e)
        sys.exit(1)
    print("PASSED")


if __name__ == "__main__":
    main()
