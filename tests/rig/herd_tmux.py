#!/usr/bin/env python3
"""Consoles in tmux for the shell's end-to-end tests.

    t = Tmux(socket_path)             a private tmux server (started by the
                                      first window)
    w = t.window("c1")                a window running a plain shell
    w.type("herd 7")                  keys, then Enter
    at = w.wait("(all) ", since=at)   waits for a text in the lines from
                                      line `since` on; returns its line
    w.colour_of("0:4 |   same")       the foreground colour code (30-38) the
                                      last such text was printed in

Texts are searched in the pane's whole history with the colour sequences
removed; colour_of reads the sequences that tmux reports (capture-pane -e).
"""

import os
import re
import subprocess
import time

SGR = re.compile(r"\x1b\[([0-9;]*)m")


class Timeout(Exception):
    pass


class Tmux:
    def __init__(self, path, session="herd"):
        self.path = path
        self.session = session
        self.started = False

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.path] + list(args), check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout

    def window(self, name, env=None):
        shell = ["env", "PS1=$ "] + ["%s=%s" % kv for kv in (env or {}).items()] + \
                ["bash", "--norc", "--noprofile"]
        if not self.started:
            self.run("new-session", "-d", "-x", "200", "-y", "50", "-s", self.session, "-n", name, *shell)
            self.run("set-option", "-g", "history-limit", "50000")
            self.started = True
        else:
            self.run("new-window", "-d", "-t", self.session, "-n", name, *shell)
        w = Window(self, "%s:%s" % (self.session, name))
        w.wait("$ ")
        return w

    def server_pid(self):
        return int(self.run("display-message", "-p", "-t", self.session, "#{pid}").strip())

    def kill(self):
        if self.started:
            self.run("kill-server", check=False)


class Window:
    def __init__(self, tmux, target):
        self.tmux = tmux
        self.target = target

    def type(self, text, enter=True):
        if text:
            self.tmux.run("send-keys", "-t", self.target, "-l", text)
        if enter:
            self.tmux.run("send-keys", "-t", self.target, "Enter")

    def keys(self, *names):
        self.tmux.run("send-keys", "-t", self.target, *names)

    def raw(self):
        return self.tmux.run("capture-pane", "-p", "-e", "-J", "-S", "-", "-E", "-", "-t", self.target)

    def lines(self):
        return SGR.sub("", self.raw()).split("\n")

    def text(self, since=0):
        return "\n".join(self.lines()[since:])

    def last_line(self):
        """The index of the last line that is not empty."""
        lines = self.lines()
        n = len(lines) - 1
        while n > 0 and not lines[n].strip():
            n -= 1
        return n

    def wait(self, text, since=0, timeout=20):
        """The index of the first line at or after `since` where text is."""
        end = time.time() + timeout
        while True:
            lines = self.lines()
            joined = "\n".join(lines[since:])
            at = joined.find(text)
            if at >= 0:
                return since + joined.count("\n", 0, at)
            if time.time() > end:
                raise Timeout("no %r after line %d in %s:\n%s" % (text, since, self.target,
                                                                    "\n".join(lines[since:])[-3000:]))
            time.sleep(0.1)

    def absent(self, text, since=0, seconds=1.0):
        time.sleep(seconds)
        return text not in self.text(since)

    def colour_of(self, text):
        """The foreground colour (30-38, or 39 for none) in force where text
        was last printed."""
        raw = self.raw()
        plain_at = raw.rfind(text)
        if plain_at < 0:
            return None
        colour = 39
        for m in SGR.finditer(raw, 0, plain_at):
            for p in (m.group(1) or "0").split(";"):
                n = int(p or "0")
                if n in (0, 39):
                    colour = 39
                elif 30 <= n <= 38:
                    colour = n
        return colour

    def pane_pid(self):
        return int(self.tmux.run("display-message", "-p", "-t", self.target, "#{pane_pid}").strip())

    def children(self):
        """Pids of the processes the window's shell started."""
        out = subprocess.run(["pgrep", "-P", str(self.pane_pid())], stdout=subprocess.PIPE, text=True).stdout
        return [int(p) for p in out.split()]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
