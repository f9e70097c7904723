#!/usr/bin/env python3
"""A protocol peer of the distributed shell for the tests, with an encoder of
its own (not the programs' stream class), so that a fault shared by both
directions of the programs' codec still shows.

    herd_peer.py selftest
        checks the encoder against the protocol's byte examples
    herd_peer.py tag KEY SESSION
        prints the number that stands for the key in the session's file names
    herd_peer.py child HOST PORT ID KEY SESSION [--silent SECONDS] [--close]
                 [--timeout SECONDS] [--then HEX]
        connects as child agent ID and goes through the handshake with the
        key; prints "challenge" when the parent sent its nonce, "parent
        proof ok" or "parent proof wrong" when it sent its proof, then
        "bytes N" with the hex of every byte received after that (after the
        hello when no challenge came) until the connection closed or
        --timeout passed (--silent: wait that long before sending anything;
        --close: close right after connecting; --then: send these bytes
        right after the handshake), then the decoded reply: "layout"
        records, "flag", and the frames that followed ("frame GROUP CONSOLE
        TYPE ..." with a "C" frame's variables as NAME=VALUE words).
"""

import hashlib
import hmac
import os
import socket
import struct
import sys
import time

END_OF_LINE = b"\n"


# --- the session key's proofs (scrypt and HMAC-SHA256, as the agents) -------

NONCE_BYTES = 16
HELLO_SIZE = 4 + 4 + 2 * NONCE_BYTES + 1 + 1
CHALLENGE_SIZE = 4 + 2 * NONCE_BYTES + 1 + 1
PROOF_SIZE = 4 + 64 + 1 + 1


def session_secret(key, session):
    return hashlib.scrypt(str(key).encode(), salt=b"herd session %d" % session, n=16384, r=8,
                          p=1, dklen=32)


def file_tag(key, session):
    digest = hmac.new(session_secret(key, session), b"file names", hashlib.sha256).digest()
    return struct.unpack(">I", digest[:4])[0] & 0x7FFFFFFF


def proof(secret, role, agent_id, child_nonce, parent_nonce):
    data = role + b"\0" + struct.pack(">i", agent_id) + child_nonce + parent_nonce
    return hmac.new(secret, data, hashlib.sha256).digest()


def enc_hex(data):
    return enc_str(data.hex())


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        b = sock.recv(n - len(data))
        if not b:
            raise Lost("handshake")
        data += b
    return data


def parent_handshake(conn, secret, agent_id):
    """The parent's side: the child must prove the key for agent_id."""
    r = Reader(recv_exactly(conn, HELLO_SIZE))
    got_id, child_nonce = r.int(), bytes.fromhex(r.str())
    r.endl()
    assert got_id == agent_id, got_id
    parent_nonce = os.urandom(NONCE_BYTES)
    conn.sendall(enc_hex(parent_nonce) + END_OF_LINE)
    r = Reader(recv_exactly(conn, PROOF_SIZE))
    got = bytes.fromhex(r.str())
    r.endl()
    assert got == proof(secret, b"child", agent_id, child_nonce, parent_nonce), "child's proof"
    conn.sendall(enc_hex(proof(secret, b"parent", agent_id, child_nonce, parent_nonce)) +
                 END_OF_LINE)


# --- encoder -----------------------------------------------------------------

def enc_int(v):
    return struct.pack(">i", v)


def enc_char(c):
    return c.encode("latin-1")


def enc_str(s):
    b = s.encode("utf-8")
    return enc_int(len(b) + 1) + b + b"\0"


def enc_config(config):
    out = enc_int(len(config))
    for name in sorted(config):
        out += enc_str(name) + enc_str(config[name])
    return out


def enc_configlist(lst):
    return enc_int(len(lst)) + b"".join(enc_config(c) for c in lst)


def enc_layout(records):
    """records: (index, parent index, ConfigList) in pre-order."""
    out = b""
    for index, parent, data in records:
        out += enc_int(index) + enc_int(parent) + enc_configlist(data)
    return out + enc_int(-1) + enc_int(-1)


def enc_group(ranges):
    return enc_int(len(ranges)) + b"".join(enc_int(a) + enc_int(b) for a, b in ranges)


# --- decoder -----------------------------------------------------------------

class Truncated(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Truncated()
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def char(self):
        return self.take(1).decode("latin-1")

    def str(self):
        n = self.int()
        b = self.take(n)
        return b[:-1].split(b"\0")[0].decode("utf-8", "replace")

    def endl(self):
        if self.take(1) != END_OF_LINE:
            raise ValueError("end of message expected at byte %d" % (self.pos - 1))

    def config(self):
        return dict((self.str(), self.str()) for _ in range(self.int()))

    def configlist(self):
        return [self.config() for _ in range(self.int())]

    def layout(self):
        records = []
        while True:
            index, parent = self.int(), self.int()
            if index == -1 and parent == -1:
                return records
            records.append((index, parent, self.configlist()))

    def done(self):
        return self.pos >= len(self.data)


def words(config):
    return " ".join("%s=%s" % (k, config[k]) for k in sorted(config))


# --- self test ---------------------------------------------------------------

def selftest():
    ls = enc_str("all") + enc_int(0) + enc_char(":") + enc_str("ls") + END_OF_LINE
    assert ls == bytes([0, 0, 0, 4]) + b"all\0" + bytes(4) + b":" + bytes([0, 0, 0, 3]) + b"ls\0\n", ls
    assert len(ls) == 21
    assert enc_int(-1) + END_OF_LINE == b"\xff\xff\xff\xff\n"
    reply = enc_int(0) + END_OF_LINE + enc_group([(0, 4)]) + END_OF_LINE
    assert reply == bytes(4) + b"\n" + bytes([0, 0, 0, 1]) + bytes(4) + bytes([0, 0, 0, 4]) + b"\n"
    assert enc_str("") == bytes([0, 0, 0, 1, 0])
    lay = enc_layout([(0, -1, []), (1, 0, []), (2, 0, [])])
    assert lay == (enc_int(0) + enc_int(-1) + enc_int(0) + enc_int(1) + enc_int(0) + enc_int(0) +
                   enc_int(2) + enc_int(0) + enc_int(0) + b"\xff" * 8)
    r = Reader(enc_layout([(0, -1, [{"host": "vm", "agent_id": "0"}])]) + END_OF_LINE)
    assert r.layout() == [(0, -1, [{"agent_id": "0", "host": "vm"}])]
    r.endl()
    assert r.done()
    print("selftest ok")


# --- fake child --------------------------------------------------------------

def child(host, port, agent_id, key, session, silent=0.0, close=False, timeout=5.0, then=b""):
    sock = socket.create_connection((host, port), timeout=10)
    if close:
        sock.close()
        print("closed")
        return
    if silent:
        time.sleep(silent)
    secret = session_secret(key, session)
    child_nonce = os.urandom(NONCE_BYTES)
    end = time.time() + timeout
    try:
        sock.sendall(enc_int(agent_id) + enc_hex(child_nonce) + END_OF_LINE)
        sock.settimeout(timeout)
        r = Reader(recv_exactly(sock, CHALLENGE_SIZE))
        parent_nonce = bytes.fromhex(r.str())
        print("challenge")
        sock.sendall(enc_hex(proof(secret, b"child", agent_id, child_nonce, parent_nonce)) +
                     END_OF_LINE)
        r = Reader(recv_exactly(sock, PROOF_SIZE))
        ok = bytes.fromhex(r.str()) == proof(secret, b"parent", agent_id, child_nonce, parent_nonce)
        print("parent proof %s" % ("ok" if ok else "wrong"))
    except (OSError, Lost):
        pass
    data = b""
    sock.settimeout(0.2)
    while time.time() < end:
        try:
            b = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not b:
            break
        data += b
        # The frame of --then goes up once the clients' configuration is in,
        # as a real child's frames would.
        if then and has_config(data):
            sock.sendall(then)
            then = b""
    sock.close()
    print("bytes %d %s" % (len(data), data.hex()))
    r = Reader(data)
    try:
        if r.done():
            return
        for index, parent, data_list in r.layout():
            print("layout %d %d %s" % (index, parent, " | ".join(words(c) for c in data_list)))
        r.endl()
        print("flag %d" % r.int())
        r.endl()
        while not r.done():
            group, console, kind = r.str(), r.int(), r.char()
            if kind == "C":
                print("frame %s %d C %s" % (group, console, words(r.config())))
            else:
                print("frame %s %d %s" % (group, console, kind))
            r.endl()
    except Truncated:
        print("truncated")


def has_config(data):
    """True when DATA holds the subtree, the flag and then a whole "C" frame."""
    r = Reader(data)
    try:
        r.layout()
        r.endl()
        r.int()
        r.endl()
        r.str(), r.int()
        if r.char() == "C":
            r.config()
            r.endl()
            return True
    except (Truncated, ValueError):
        pass
    return False


class Lost(Exception):
    """The peer closed the connection."""


class FrameSource:
    """What the stand-in parent and consoles share: a subclass gives next()."""

    def closed(self, timeout=30):
        """Frames until the peer closes the connection; None on time-out."""
        got = []
        try:
            while True:
                frame = self.next(timeout)
                if frame is None:
                    return None
                got.append(frame)
        except Lost:
            return got


def output(frames, console=None):
    """The merged output of "D" frames: {text: sorted ids}."""
    merged = {}
    for f in frames:
        if f[0] == "D" and (console is None or f[1] == console):
            for ids, text in f[2]:
                merged.setdefault(text, set()).update(ids)
    return {t: sorted(v) for t, v in merged.items()}


def main(argv):
    if argv[:1] == ["selftest"]:
        selftest()
        return 0
    if argv[:1] == ["tag"] and len(argv) == 3:
        print(file_tag(int(argv[1]), int(argv[2])))
        return 0
    if argv[:1] == ["child"] and len(argv) >= 6:
        opts = argv[6:]
        silent = float(opts[opts.index("--silent") + 1]) if "--silent" in opts else 0.0
        timeout = float(opts[opts.index("--timeout") + 1]) if "--timeout" in opts else 5.0
        then = bytes.fromhex(opts[opts.index("--then") + 1]) if "--then" in opts else b""
        child(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), int(argv[5]), silent,
              "--close" in opts, timeout, then)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
