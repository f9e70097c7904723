#!/usr/bin/env python3
"""A second local user's attacks on a session of the shell, with what such a
user can read: the process list, /proc/net/tcp and the names under /tmp.

    herd_attacker.py scan
        reads the key from standard input; prints every other process whose
        arguments hold it and every name under /tmp that holds it
    herd_attacker.py children UID SILENT
        against every port that the user UID listens on: SILENT connections
        that never send a byte (half of them send a piece of a handshake),
        and a child's handshake for ids 1 to 8, once the old way (id and a
        guessed key) and once with a proof made from a guessed key; prints
        "ready", then, once every connection has ended or after a minute,
        one line per connection kind: "KIND open N bytes B" with the number
        of connections still open and the bytes they received in all (for
        the proofs: after the challenge), and "challenged C", the number of
        proof connections that received a challenge
    herd_attacker.py parent MARKER
        listens on a port of 127.0.0.1 (printed) and answers the first two
        agents that connect as their parent: the first with a subtree, a
        configuration whose client creates MARKER, and a command, sent at
        once; the second with the handshake's challenge and a proof made
        from a guessed key, then the same frames; prints "done" and closes
"""

import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from herd_peer import (CHALLENGE_SIZE, END_OF_LINE, HELLO_SIZE, NONCE_BYTES, PROOF_SIZE,  # noqa: E402
                       enc_char, enc_config, enc_hex, enc_int, enc_layout, enc_str, proof,
                       session_secret)


def scan():
    key = sys.stdin.read().strip()
    me = os.getpid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        try:
            args = open("/proc/%s/cmdline" % pid, "rb").read().decode("utf-8", "replace")
        except OSError:
            continue
        if key in args:
            print("process %s: %s" % (pid, args.replace("\0", " ")))
    for top, dirs, files in os.walk("/tmp", onerror=lambda e: None):
        for name in dirs + files:
            if key in name:
                print("name %s" % os.path.join(top, name))


def listening_ports(uid):
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "0A" and int(f[7]) == uid:
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


def children(uid, silent):
    conns = []
    challenged = 0
    for port in listening_ports(uid):
        for i in range(silent):
            s = socket.create_connection(("127.0.0.1", port))
            if i % 2:
                s.sendall(enc_int(1) + enc_int(33))  # a piece of a hello
            conns.append(("silent", s))
        guess = session_secret(12345, 1)
        for agent_id in range(1, 9):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(enc_int(agent_id) + enc_int(12345) + END_OF_LINE)
            conns.append(("old", s))
            s = socket.create_connection(("127.0.0.1", port))
            nonce = os.urandom(NONCE_BYTES)
            s.sendall(enc_int(agent_id) + enc_hex(nonce) + END_OF_LINE)
            s.settimeout(5)
            try:
                challenge = s.recv(CHALLENGE_SIZE, socket.MSG_WAITALL)
                if len(challenge) < CHALLENGE_SIZE:
                    raise ValueError("no challenge")
                parent_nonce = bytes.fromhex(challenge[4:4 + 2 * NONCE_BYTES].decode())
                challenged += 1
                s.sendall(enc_hex(proof(guess, b"child", agent_id, nonce, parent_nonce)) + END_OF_LINE)
            except (OSError, ValueError):
                pass
            conns.append(("proof", s))
    print("ready", flush=True)
    received = {}
    open_ = {c: True for c in conns}
    end = time.time() + 60
    while any(open_.values()) and time.time() < end:
        live = [c for c in conns if open_[c]]
        ready, _, _ = select.select([c[1] for c in live], [], [], 1)
        for kind, s in live:
            if s not in ready:
                continue
            try:
                b = s.recv(65536)
            except OSError:
                b = b""
            if not b:
                open_[(kind, s)] = False
            received[kind] = received.get(kind, 0) + len(b)
    for kind in ("silent", "old", "proof"):
        n = sum(1 for c in conns if c[0] == kind and open_[c])
        print("%s open %d bytes %d" % (kind, n, received.get(kind, 0)), flush=True)
    print("challenged %d" % challenged, flush=True)


def frames(marker):
    layout = enc_layout([(0, -1, [{"id": "0", "agent_id": "1", "host": "herd-h1"}])])
    config = {"client": "touch " + marker, "client_prompt": "$"}
    return (layout + END_OF_LINE + enc_int(1) + END_OF_LINE +
            enc_str("all") + enc_int(0) + enc_char("C") + enc_config(config) + END_OF_LINE +
            enc_str("all") + enc_int(0) + enc_char(":") + enc_str("touch " + marker) + END_OF_LINE)


def parent(marker):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    server.settimeout(60)
    conn, _ = server.accept()
    conn.settimeout(5)
    try:
        conn.recv(HELLO_SIZE, socket.MSG_WAITALL)
        conn.sendall(frames(marker))
    except OSError:
        pass
    conn.close()
    conn, _ = server.accept()
    conn.settimeout(5)
    try:
        conn.recv(HELLO_SIZE, socket.MSG_WAITALL)
        conn.sendall(enc_hex(os.urandom(NONCE_BYTES)) + END_OF_LINE)
        conn.recv(PROOF_SIZE, socket.MSG_WAITALL)
        conn.sendall(enc_hex(os.urandom(32)) + END_OF_LINE + frames(marker))
    except OSError:
        pass
    conn.close()
    server.close()
    print("done", flush=True)


def main(argv):
    if argv == ["scan"]:
        scan()
    elif argv[:1] == ["children"] and len(argv) == 3:
        children(int(argv[1]), int(argv[2]))
    elif argv[:1] == ["parent"] and len(argv) == 2:
        parent(argv[1])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
