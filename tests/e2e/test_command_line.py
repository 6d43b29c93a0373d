#!/usr/bin/python3
"""The command line: what is refused (with the usage line, status 2, before any file is made),
--version and --help, and the reason salvo gives when its log cannot be opened. None of these
reaches the screen or the network, so salvo runs here without a terminal or the emulator.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAILED = []


def check(condition, message):
    if not condition:
        FAILED.append(message)
        print("FAILED:", message)


def run(salvo, args, cwd, user=None):
    command = [salvo, *args]
    if user:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                   "--", *command]
    r = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=30,
                       stdin=subprocess.DEVNULL, env=dict(os.environ, LANG="C.UTF-8"))
    return r.returncode, r.stdout, r.stderr


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        return re.search(r"project\(salvo VERSION (\S+)", f.read()).group(1)


def refusals(salvo):
    # (arguments, what the reason line must name)
    cases = [
        (["mine.yaml"], ['"mine.yaml"', "salvo -c mine.yaml"]),
        (["-c", ""], ["-c: the settings file name is empty"]),
        (["--bogus"], ["--bogus"]),
        (["-c"], ["-c"]),
        (["--", "mine.yaml"], ['"mine.yaml"']),
    ]
    for args, names in cases:
        d = tempfile.mkdtemp(prefix="salvo-cli-")
        try:
            status, out, err = run(salvo, args, d)
            where = "salvo %r" % args
            check(status == 2, "%s: status %d, want 2" % (where, status))
            lines = err.strip().splitlines()
            check(len(lines) == 2 and lines[0].startswith("salvo: ")
                  and lines[1].startswith("Usage: salvo [-c "),
                  "%s: standard error is not a reason and the usage line:\n%s" % (where, err))
            for name in names:
                check(name in err, "%s: %r not named in %r" % (where, name, err))
            check(out == "", "%s: standard output %r" % (where, out))
            # Refused before anything: no settings file made, no log directory.
            check(os.listdir(d) == [], "%s left %r behind" % (where, os.listdir(d)))
        finally:
            shutil.rmtree(d, ignore_errors=True)


def version_and_help(salvo):
    d = tempfile.mkdtemp(prefix="salvo-cli-")
    try:
        status, out, err = run(salvo, ["--version"], d)
        check(status == 0 and out.strip() == "salvo " + project_version() and err == "",
              "--version: status %d, %r %r (want salvo %s)" % (status, out, err,
                                                               project_version()))
        status, out, err = run(salvo, ["--help"], d)
        check(status == 0 and err == "", "--help: status %d, %r" % (status, err))
        for text in ("Usage: salvo", "-c FILE", "config.yaml", "--version", "service.yaml",
                     "app_key", "log/card.log", "(now %s/log)" % os.path.realpath(d)):
            check(text in out, "--help does not say %r:\n%s" % (text, out))
        check(os.listdir(d) == [], "--help left %r behind" % os.listdir(d))
    finally:
        shutil.rmtree(d, ignore_errors=True)


def log_reasons(salvo):
    """A log that cannot be opened: the reason names the file in full and what went wrong. salvo
    is given service.yaml as its settings, which it refuses (status 2) after the log is made."""
    def log_is_a_file(d):
        with open(os.path.join(d, "log"), "w") as f:
            f.write("not a directory\n")
        return "cannot open %s/log/card.log: Not a directory" % d

    def log_file_is_a_directory(d):
        os.makedirs(os.path.join(d, "log", "card.log"))
        return "cannot open %s/log/card.log: Is a directory" % d

    def directory_not_writable(d):
        os.chmod(d, 0o555)
        return "cannot make the directory %s/log: Permission denied" % d

    for make in (log_is_a_file, log_file_is_a_directory, directory_not_writable):
        d = os.path.realpath(tempfile.mkdtemp(prefix="salvo-cli-"))
        try:
            binary, user = salvo, None
            if make is directory_not_writable and os.geteuid() == 0:
                # root writes anywhere: this case runs as nobody, on a copy it may execute.
                if not shutil.which("setpriv"):
                    print("skipped %s: no setpriv to run it as an ordinary user" % make.__name__)
                    continue
                os.chmod(d, 0o755)
                binary = os.path.join(d, "salvo")
                shutil.copy(salvo, binary)
                user = 65534
            with open(os.path.join(d, "service.yaml"), "w") as f:
                f.write("app_key: x\n")
            want = make(d)
            status, out, err = run(binary, ["-c", os.path.join(d, "service.yaml")], d, user)
            check(status == 2, "%s: status %d (%s)" % (make.__name__, status, err))
            check("salvo: no log is kept: " + want in err,
                  "%s: standard error does not say %r:\n%s" % (make.__name__, want, err))
        finally:
            os.chmod(d, 0o755)
            shutil.rmtree(d, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: %s path/to/salvo" % sys.argv[0])
    salvo = os.path.abspath(sys.argv[1])
    refusals(salvo)
    version_and_help(salvo)
    log_reasons(salvo)
    if FAILED:
        sys.exit(1)
    print("PASSED")


if __name__ == "__main__":
    main()
