#!/usr/bin/env python3
"""Stand-in consoles for the root agent's tests, built on the encoder of
herd_peer.py: each one connects to the session's Unix-domain socket, sends
its key, and then sends console frames and collects the root's frames.

    c = Console(session, key)        connects and does the handshake;
                                     c.reply is the id the root gave (or
                                     -1/-2), c.all the ranges of "all",
                                     c.raw the bytes of the reply
    c.run(group, text)               "Z" then ":" on the group
    c.group(name, ranges); c.interrupt(group); c.quit(); c.send(...)
    c.next(timeout)                  the next root frame:
        ("L", console, client, flag)  ("D", console, [(ids, text), ...])
        ("R", console)  ("B", console, ranges)  ("E", console, text, errno)
        ("Q", console)
    c.until_r(console, timeout)      frames up to that console's "R"
    c.closed(timeout)                frames until the root closes
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from herd_peer import (END_OF_LINE, FrameSource, Lost, Reader, Truncated, enc_char,  # noqa: E402,F401
                       enc_group, enc_int, enc_str, output)


def sock_path(session):
    return "/tmp/.herdsock.%d" % session


def connect(session, timeout=10):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(sock_path(session))
    return s


class Console(FrameSource):
    def __init__(self, session, key=-1, handshake=True, timeout=10):
        self.sock = connect(session, timeout)
        self.buf = b""
        self.frames = []
        self.reply = None
        self.all = None
        self.raw = b""
        if handshake:
            self.handshake(key, timeout)

    def handshake(self, key, timeout=10):
        self.sock.sendall(enc_int(key) + END_OF_LINE)
        self.raw = self._take(5, timeout)
        r = Reader(self.raw)
        self.reply = r.int()
        r.endl()
        if self.reply < 0:
            return
        self.id = self.reply
        head = self._take(4, timeout)
        n = Reader(head).int()
        rest = self._take(8 * n + 1, timeout)
        self.raw += head + rest
        r = Reader(head + rest)
        self.all = [(r.int(), r.int()) for _ in range(r.int())]
        r.endl()

    def _take(self, n, timeout):
        end = time.time() + timeout
        while len(self.buf) < n:
            self._fill(end - time.time())
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _fill(self, left):
        if left <= 0:
            raise socket.timeout()
        self.sock.settimeout(left)
        try:
            b = self.sock.recv(65536)
        except socket.timeout:
            raise
        except OSError:
            b = b""
        if not b:
            raise Lost("connection closed")
        self.buf += b

    # --- console frames -------------------------------------------------------

    def send(self, group, kind, payload=b"", console=None):
        c = self.id if console is None else console
        self.sock.sendall(enc_str(group) + enc_int(c) + enc_char(kind) + payload + END_OF_LINE)

    def run(self, group, text):
        self.send(group, "Z")
        self.send(group, ":", enc_str(text))

    def line(self, group, text):
        self.send(group, ":", enc_str(text))

    def group(self, name, ranges):
        self.send(name, "G", enc_group(ranges))

    def interrupt(self, group="all"):
        self.send(group, "I")

    def quit(self):
        self.send("all", "Q")

    def close(self):
        self.sock.close()

    # --- root frames ----------------------------------------------------------

    def _parse(self):
        r = Reader(self.buf)
        console, kind = r.int(), r.char()
        if kind == "L":
            frame = ("L", console, r.int(), r.int())
        elif kind == "D":
            entries = []
            for _ in range(r.int()):
                ids = [r.int() for _ in range(r.int())]
                entries.append((ids, r.str()))
            frame = ("D", console, entries)
        elif kind in "RQ":
            frame = (kind, console)
        elif kind == "B":
            frame = ("B", console, [(r.int(), r.int()) for _ in range(r.int())])
        elif kind == "E":
            frame = ("E", console, r.str(), r.int())
        else:
            raise ValueError("unknown root frame %r" % kind)
        r.endl()
        self.buf = self.buf[r.pos:]
        return frame

    def next(self, timeout=30):
        """The next root frame with its arrival time in self.times, or None
        after timeout; Lost when the root closed."""
        end = time.time() + timeout
        while True:
            if self.buf:
                try:
                    frame = self._parse()
                    self.frames.append((time.time(), frame))
                    return frame
                except Truncated:
                    pass
            try:
                self._fill(end - time.time())
            except socket.timeout:
                return None

    def until_r(self, console=None, timeout=30):
        """Frames up to the "R" of that console (default: this one)."""
        c = self.id if console is None else console
        got = []
        end = time.time() + timeout
        while True:
            frame = self.next(max(0.05, end - time.time()))
            if frame is None:
                raise AssertionError("no R for console %d; got %r" % (c, got))
            got.append(frame)
            if frame[0] == "R" and frame[1] == c:
                return got

    def quiet(self, seconds):
        """Frames that arrive within that time."""
        got = []
        end = time.time() + seconds
        while time.time() < end:
            frame = self.next(max(0.01, end - time.time()))
            if frame is not None:
                got.append(frame)
        return got


def wait_for_socket(session, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        try:
            connect(session, 2).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False
