#!/usr/bin/env python3
"""Stand-in consoles against the root agent that herd_root.sh started: six
clients 0-5 (0, 3, 4 bash; 1, 2, 5 dash), a relay above the leaves of
clients 0-3, the leaf of clients 4 and 5 below the root."""
import os
import socket
import sys
import time

sys.path.insert(0, os.environ["RIG_DIR"])
from herd_consoles import Console, Lost, connect, output  # noqa: E402
from herd_parent import check, key_and_session, verdict  # noqa: E402

key, session = key_and_session()
LOG = "/tmp/.herda.0.log.%d.%d" % (session, key)
ALL = list(range(6))


def log():
    return open(LOG).read()


def closed_by_root(sock, timeout=10):
    sock.settimeout(timeout)
    try:
        while True:
            b = sock.recv(100)
            if not b:
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def ends(frames, console):
    """Index of that console's R in the frames."""
    return next(i for i, f in enumerate(frames) if f[:2] == ("R", console))


# --- handshake ----------------------------------------------------------------
c0 = Console(session, -1)
check("key -1: id 0, then the group of all six clients, byte for byte",
      c0.raw == bytes.fromhex("000000000a" "00000001" "00000000" "00000006" "0a"), c0.raw.hex())
wrong = Console(session, key + 1)
check("a wrong key gets -1 and a close", wrong.reply == -1 and closed_by_root(wrong.sock), wrong.reply)
c1 = Console(session, key)
c2 = Console(session, key)
check("the session key: the next ids", (c1.reply, c2.reply) == (1, 2), (c1.reply, c2.reply))

# --- one command, seen by every console -----------------------------------------
c0.run("all", "echo hi")
frames = c0.until_r(0, 60)
# The first output also holds the shells' start-up lines.
check("echo hi: every client's line", output(frames).get("hi\n") == ALL, frames)
last = [f for f in frames if f[0] == "L"][-6:]
check("the last dump: L for every client, all ready",
      [(f[2], f[3]) for f in last] == [(i, 1) for i in ALL], last)
seen = c1.until_r(0, 10)
check("another console receives the same frames", seen == frames, seen)
c2.until_r(0, 10)

# --- dumps at most once a second ------------------------------------------------
c1.run("all", "for i in 1 2 3 4 5; do echo $i; sleep 1; done")
frames = c1.until_r(1, 30)
timed = [(t, f) for t, f in c1.frames if f in frames][-len(frames):]
dumps = []  # (time, L frames, D frames) of every dump
for t, f in timed:
    if f[0] == "L" and f[2] == 0:  # every dump walks the clients from 0
        dumps.append((t, [], []))
    if f[0] == "L":
        dumps[-1][1].append(f)
    elif f[0] == "D":
        dumps[-1][2].append(f)
gaps = [round(b[0] - a[0], 2) for a, b in zip(dumps, dumps[1:-1])]
check("loop: several dumps while it runs", len(dumps) >= 4, len(dumps))
check("loop: no two dumps within a second", all(g >= 0.95 for g in gaps), gaps)
check("loop: every dump has an L for every client", all(len(d[1]) == 6 for d in dumps),
      [len(d[1]) for d in dumps])
check("loop: no D without output", all(e for d in dumps for f in d[2] for e in [f[2]]), dumps)
check("loop: every line of every client", output(frames) == {"%d\n" % i: ALL for i in range(1, 6)},
      output(frames))
for c in (c0, c2):
    c.until_r(1, 10)

sys.exit(verdict())
