#!/usr/bin/env python3
"""A stand-in parent agent for the shell's tests, built on the encoder of
herd_peer.py: it accepts real child agents, hands them their subtrees,
sends downward frames and collects the upward ones.

    p = Parent(key)                 listens on 127.0.0.1, port in p.port (the
                                    session number from HERD_SESSION)
    p.accept(agent_id, records)     one child's handshake and its subtree
    p.config({...}); p.command(console, group, text); p.group(...)
    p.until_ready(console, ids)     frames up to the last "R" of those ids
Every upward frame is a tuple: ("S", id), ("R", id), ("D", console,
[(ids, text), ...]), ("B", [(first, last), ...]), ("E", text, errno).

Scenario scripts take the key and session number from key_and_session(),
print each finding with check(name, ok, detail) and end with
sys.exit(verdict()).
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from herd_peer import (END_OF_LINE, FrameSource, Lost, Reader, Truncated, enc_char,  # noqa: E402,F401
                       enc_config, enc_group, enc_int, enc_layout, enc_str, output,
                       parent_handshake, session_secret)


class Parent(FrameSource):
    def __init__(self, key, host="127.0.0.1", session=None, port=0):
        self.key = key
        self.secret = session_secret(key, session if session is not None
                                     else int(os.environ["HERD_SESSION"]))
        self.host = host
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((host, port))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self.buf = b""
        self.frames = []

    def accept(self, agent_id, records, flag=1, timeout=60):
        self.server.settimeout(timeout)
        conn, _ = self.server.accept()
        conn.settimeout(timeout)
        parent_handshake(conn, self.secret, agent_id)
        conn.sendall(enc_layout(records) + END_OF_LINE + enc_int(flag) + END_OF_LINE)
        self.conn = conn

    def send(self, group, console, kind, payload=b""):
        self.conn.sendall(enc_str(group) + enc_int(console) + enc_char(kind) + payload +
                          END_OF_LINE)

    def config(self, variables):
        self.send("all", 0, "C", enc_config(variables))

    def command(self, console, group, text, kind=":"):
        self.send(group, console, kind, enc_str(text))

    def group(self, console, name, ranges):
        self.send(name, console, "G", enc_group(ranges))

    def interrupt(self, console, group):
        self.send(group, console, "I")

    def quit(self):
        self.send("all", 0, "Q")

    # --- upward frames -------------------------------------------------------

    def _parse(self):
        r = Reader(self.buf)
        kind = r.char()
        if kind in "SR":
            frame = (kind, r.int())
        elif kind == "D":
            console = r.int()
            entries = []
            for _ in range(r.int()):
                ids = [r.int() for _ in range(r.int())]
                entries.append((ids, r.str()))
            frame = ("D", console, entries)
        elif kind == "B":
            frame = ("B", [(r.int(), r.int()) for _ in range(r.int())])
        elif kind == "E":
            frame = ("E", r.str(), r.int())
        else:
            raise ValueError("unknown upward frame %r" % kind)
        r.endl()
        self.buf = self.buf[r.pos:]
        return frame

    def next(self, timeout=30):
        """The next upward frame, or None after timeout; Lost at the end."""
        end = time.time() + timeout
        while True:
            if self.buf:
                try:
                    frame = self._parse()
                    self.frames.append(frame)
                    return frame
                except Truncated:
                    pass
            left = end - time.time()
            if left <= 0:
                return None
            self.conn.settimeout(left)
            try:
                b = self.conn.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                b = b""
            if not b:
                raise Lost("connection closed")
            self.buf += b

    def until_ready(self, ids, timeout=30):
        """Frames until every id has sent "R"; fails after timeout."""
        waiting, got = set(ids), []
        end = time.time() + timeout
        while waiting:
            frame = self.next(max(0.1, end - time.time()))
            if frame is None:
                raise AssertionError("no R from %s; got %r" % (sorted(waiting), got))
            got.append(frame)
            if frame[0] == "R":
                waiting.discard(frame[1])
        return got


def clients(agent_id, host, first, last, **columns):
    """A leaf node's client records."""
    out = []
    for i in range(first, last + 1):
        c = {"id": str(i), "agent_id": str(agent_id), "host": host}
        for k, v in columns.items():
            c[k] = v(i) if callable(v) else v
        out.append(c)
    return out


def node(agent_id, host):
    return [{"agent_id": str(agent_id), "host": host}]


# ---- the scenario scripts' findings -------------------------------------------
_checks = []


def key_and_session():
    """The key and the session number the test gave the scenario."""
    return int(os.environ["HERD_KEY"]), int(os.environ["HERD_SESSION"])


def check(name, ok, detail=""):
    _checks.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + repr(detail)), flush=True)


def verdict():
    """The scenario's exit status: 0 when every check held."""
    return 0 if all(_checks) else 1
