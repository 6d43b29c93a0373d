#!/usr/bin/python3
"""Ended from outside: a SIGTERM during a run and a SIGHUP when the terminal closes each leave a
record that names the signal and what was running, and salvo still ends by that signal with the
terminal given back. Started with -c naming the service profile, salvo refuses with status 2 and
a message naming the file, and the profile is kept as it was."""

import os
import signal
import subprocess
import time

import harness
from harness import check
from test_run_status import PURCHASE, open_lottery


def salvo_pid(s):
    """The salvo process: the child of the pane's shell."""
    pane = s.tmux("display-message", "-p", "-t", "salvo", "#{pane_pid}").stdout.strip()
    deadline = time.time() + 5
    while time.time() < deadline:
        out = subprocess.run(["pgrep", "-P", pane], capture_output=True, text=True).stdout.split()
        if out:
            return int(out[0])
        time.sleep(0.05)
    raise harness.Failure("no salvo process under the pane's shell %s" % pane)


def ended_by(s, name, timeout=10):
    """The record of `name` ending salvo, waited for."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = [r for r in s.log_records() if r.get("msg") == "ended by " + name]
        if found:
            return found
        time.sleep(0.05)
    raise harness.Failure("no record of %s in the log:\n%s" % (name, s.log_text()[-2000:]))


def close_terminal(s):
    """Ends the tmux server, its pane and the terminal salvo runs in, and waits until it is gone:
    a new session started meanwhile would meet the dying server."""
    s.tmux("kill-server", check_rc=False)
    deadline = time.time() + 5
    while s.tmux("list-sessions", check_rc=False).returncode == 0 and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)


def test(s):
    # ---- SIGTERM while a run chooses its address
    s.log_in(PURCHASE)
    s.start_salvo(keep_pane=True)
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)
    open_lottery(s, 90)
    s.wait_screen(["choosing address"], timeout=15)
    os.kill(salvo_pid(s), signal.SIGTERM)
    status = s.wait_exit(timeout=5)
    check(status == 128 + signal.SIGTERM, "exit status %r, want death by SIGTERM" % status)
    records = ended_by(s, "SIGTERM")
    check(len(records) == 1, "records: %r" % records)
    record = records[0]
    check(record["level"] == "WARN" and record["signal"] == "SIGTERM", "record: %r" % record)
    check(record["run"].startswith("choosing address") and record["tasks"] > 0,
          "what was running: %r" % record)
    check(s.log_records()[-1] == record, "records after the signal's: %r" % s.log_records()[-3:])
    problems = s.terminal_problems()
    check(not problems, "the terminal was not given back: %s" % "; ".join(problems))

    # ---- SIGHUP: the terminal closes under salvo
    close_terminal(s)
    s.start_salvo()
    s.wait_screen(["帐号: salvo-tester", "Home"], timeout=30)
    pid = salvo_pid(s)
    close_terminal(s)
    record = ended_by(s, "SIGHUP")[0]
    check(record["run"] == "none", "what was running: %r" % record)
    deadline = time.time() + 5
    while os.path.exists("/proc/%d" % pid) and time.time() < deadline:
        time.sleep(0.05)
    check(not os.path.exists("/proc/%d" % pid), "salvo still runs after SIGHUP")

    # ---- -c naming the service profile
    profile = os.path.join(s.dir, "service.yaml")
    with open(profile, "rb") as f:
        before = f.read()
    s.settings = profile
    close_terminal(s)
    s.start_salvo()
    status = s.wait_exit(timeout=10)
    check(status == 2, "exit status %r, want 2" % status)
    err = s.stderr_text()
    check(profile + ": is a service profile, not a settings file" in err, "stderr: %r" % err)
    with open(profile, "rb") as f:
        check(f.read() == before, "the profile was changed")


if __name__ == "__main__":
    harness.run(test)
