"""End-to-end harness: salvo in tmux against the service emulator, both in a private network
namespace so that port 443 on the loopback addresses is ours alone.

A test script calls `start()` first thing: it re-runs the script under `unshare -n` (root) or
`unshare -rn` (an unprivileged user namespace) and brings the loopback interface up. Then
`Session` starts the emulator with its state in a temp directory and salvo with `-c` pointing
into that directory, next to the emulator's service.yaml, in a tmux pane of 120 x 40 cells.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

EMULATOR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "emulator",
                        "emulator.py")
PYTHON = "/usr/bin/python3"  # Debian's, with hypercorn and dnslib
MARK = "SALVO_E2E_IN_NETNS"


def start():
    """Returns the salvo binary path once inside a private network namespace."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s path/to/salvo" % sys.argv[0])
    if os.environ.get(MARK) != "1":
        env = dict(os.environ, **{MARK: "1"})
        flags = "-n" if os.geteuid() == 0 else "-rn"
        os.execvpe("unshare", ["unshare", flags, "--", PYTHON, os.path.abspath(sys.argv[0]),
                               *sys.argv[1:]], env)
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)
    return os.path.abspath(sys.argv[1])


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(screen, texts, timeout=20, absent=()):
    """Waits until every text shows on `screen()` (a pane's text) and none of `absent`; returns
    the screen. A failure lists the last screens seen on the way."""
    began = time.time()
    deadline = began + timeout
    shown = ""
    # The screens seen on the way, for a failure to tell what came and went.
    seen = []
    while time.time() < deadline:
        shown = screen()
        if all(t in shown for t in texts) and not any(t in shown for t in absent):
            return shown
        # Counting clocks change a screen's digits ten times a second: not a new screen.
        shape = re.sub(r"[0-9]", "", shown)
        if not seen or seen[-1][2] != shape:
            seen.append((time.time() - began, shown, shape))
        time.sleep(0.1)
    before = "".join("---- at %.1fs the screen showed:\n%s" % (at, text)
                     for at, text, _ in seen[-4:-1])
    raise Failure("waited %ss for %r (absent %r)\n%sthe screen shows:\n%s"
                  % (timeout, texts, absent, before, shown))


def packed(screen):
    """The screen's text without blanks and box lines: a line that a narrow box wrapped anywhere,
    even inside a word, reads as one ("Bought:2drawsof…")."""
    return re.sub(r"[\s\u2500-\u257f]", "", screen)


class Session:
    def __init__(self, salvo, width=120, height=40):
        self.salvo = salvo
        self.dir = tempfile.mkdtemp(prefix="salvo-e2e-")
        self.settings = os.path.join(self.dir, "config.yaml")
        self.log_path = os.path.join(self.dir, "log", "card.log")
        self.status_path = os.path.join(self.dir, "exit-status")
        self.sock = os.path.join(self.dir, "tmux.sock")
        self.stderr_path = os.path.join(self.dir, "salvo.stderr")
        self.width, self.height = width, height
        self.emulator = None
        self.control_port = 0

    # ---- emulator

    def start_emulator(self, extra_args=()):
        ready = os.path.join(self.dir, "ready.json")
        self.emulator = subprocess.Popen(
            [PYTHON, EMULATOR, "--state-dir", self.dir, "--ready-file", ready, *extra_args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.dir, "emulator.log"), "w"))
        deadline = time.time() + 30
        while not os.path.exists(ready):
            if self.emulator.poll() is not None:
                raise Failure("emulator exited:\n" + self.emulator_log())
            if time.time() > deadline:
                raise Failure("emulator not ready after 30 s:\n" + self.emulator_log())
            time.sleep(0.05)
        with open(ready) as f:
            self.info = json.load(f)
        self.control_port = self.info["control_port"]

    def emulator_log(self):
        try:
            with open(os.path.join(self.dir, "emulator.log")) as f:
                return f.read()
        except OSError:
            return ""

    def control(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path),
                                     data=data, method=method)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as r:
            return json.loads(r.read())

    def service(self, command, payload=None):
        return self.control("POST", "/control/service/" + command, payload or {})

    def journal(self):
        return self.control("GET", "/control/journal")["entries"]

    # ---- salvo in tmux

    def tmux(self, *args, check_rc=True):
        return subprocess.run(["tmux", "-S", self.sock, *args], check=check_rc,
                              capture_output=True, text=True)

    def start_salvo(self, keep_pane=False):
        """Starts salvo in a new tmux session. With `keep_pane` the terminal's modes are saved
        before salvo starts and after it ends (`terminal_problems` compares them), and the pane
        stays open afterwards so that its state can be read."""
        for path in (self.status_path, self.stty_path("before"), self.stty_path("after")):
            if os.path.exists(path):
                os.remove(path)
        # Standard error goes to a file: the terminal belongs to the interface.
        script = 'cd "$1" && "$2" -c "$3" 2>"$5"; echo $? > "$4"'
        if keep_pane:
            script = ('cd "$1" && stty -g > "$6.before" && { "$2" -c "$3" 2>"$5"; s=$?; '
                      'stty -g > "$6.after"; echo $s > "$4"; exec sleep 600; }')
        command = "sh -c '%s' sh %s %s %s %s %s %s" % (
            script, self.dir, self.salvo, self.settings, self.status_path, self.stderr_path,
            os.path.join(self.dir, "stty"))
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        env.pop("TMUX", None)
        subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "-u", "new-session", "-d",
                        "-s", "salvo", "-x", str(self.width), "-y", str(self.height), command],
                       check=True, env=env)

    def screen(self, colours=False):
        args = ["capture-pane", "-p", "-t", "salvo"]
        if colours:
            args.insert(1, "-e")
        r = self.tmux(*args, check_rc=False)
        return r.stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "salvo", *keys)

    def wait_screen(self, texts, timeout=20, absent=()):
        """Waits until every text shows (and none of `absent`); returns the screen."""
        return wait_for(self.screen, texts, timeout, absent)

    def wait_exit(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.status_path):
                with open(self.status_path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.02)
        raise Failure("salvo did not end within %ss; the screen shows:\n%s"
                      % (timeout, self.screen()))

    def stty_path(self, when):
        return os.path.join(self.dir, "stty." + when)

    def terminal_problems(self):
        """What salvo left changed in the pane of `start_salvo(keep_pane=True)` after it ended:
        terminal modes (stty), the alternate screen, a hidden cursor, mouse reporting."""
        problems = []
        with open(self.stty_path("before")) as f:
            before = f.read().strip()
        with open(self.stty_path("after")) as f:
            after = f.read().strip()
        if before != after:
            problems.append("terminal modes %s, were %s" % (after, before))
        flags = self.tmux("display-message", "-p", "-t", "salvo",
                          "#{alternate_on} #{cursor_flag} #{mouse_any_flag} "
                          "#{mouse_button_flag} #{mouse_standard_flag} #{mouse_sgr_flag}").stdout
        alternate, cursor, *mouse = flags.split()
        if alternate != "0":
            problems.append("still on the alternate screen")
        if cursor != "1":
            problems.append("the cursor is hidden")
        if any(m != "0" for m in mouse):
            problems.append("mouse reporting is still on (%s)" % " ".join(mouse))
        return problems

    def stderr_text(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def log_records(self):
        return [json.loads(line) for line in self.log_text().splitlines() if line.strip()]

    def log_in(self, purchase=""):
        """Writes the emulator's account into the settings file (0600), with `purchase`, a YAML
        `purchase:` section, after it."""
        cookies = self.service("state")["state"]["account"]["cookies"]
        text = ('version: 1\naccount:\n  cookies:\n'
                '    SESSDATA: "%(SESSDATA)s"\n    VoroJct: "%(voro_jct)s"\n'
                '    DedeUserID: "%(DedeUserID)s"\n    DedeUserIDCkMd5: "%(DedeUserID__ckMd5)s"\n'
                '    Sid: "%(sid)s"\n' % cookies) + purchase
        with open(self.settings, "w") as f:
            f.write(text)
        os.chmod(self.settings, 0o600)

    def read_settings(self):
        with open(self.settings, "rb") as f:
            return f.read()

    def close(self):
        self.tmux("kill-server", check_rc=False)
        if self.emulator and self.emulator.poll() is None:
            self.emulator.terminate()
            try:
                self.emulator.wait(10)
            except subprocess.TimeoutExpired:
                self.emulator.kill()
        if not os.environ.get("SALVO_KEEP_E2E_DIR"):
            shutil.rmtree(self.dir, ignore_errors=True)


def run(test, emulator_args=(), size=(120, 40)):
    """Runs `test(session)` with a fresh emulator (started with `emulator_args`) and salvo in a
    pane of `size` (width, height), and reports the outcome as the exit status."""
    salvo = start()
    session = Session(salvo, *size)
    try:
        session.start_emulator(emulator_args)
        test(session)
    except Failure as e:
        print("FAILED:", e)
        log = session.log_text()
        if log:
            print("---- salvo log (last lines)\n" + "\n".join(log.splitlines()[-20:]))
        err = session.stderr_text()
        if err:
            print("---- salvo standard error\n" + err)
        sys.exit(1)
    finally:
        session.close()
    print("PASSED")
