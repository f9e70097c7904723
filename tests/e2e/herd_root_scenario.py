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
from herd_peer import file_tag  # noqa: E402

key, session = key_and_session()
LOG = "/tmp/.herda.0.log.%d.%d" % (session, file_tag(key, session))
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


def drain(*consoles):
    """Every frame the consoles received so far, read away."""
    for c in consoles:
        c.quiet(0.3)


def r_order(frames, consoles):
    """The order in which those consoles' R frames came."""
    return [f[1] for f in frames if f[0] == "R" and f[1] in consoles]


def run_all_until(watch, consoles, timeout=30):
    """Frames that `watch` receives until every console in `consoles` has its R."""
    got, waiting = [], set(consoles)
    end = time.time() + timeout
    while waiting:
        f = watch.next(max(0.05, end - time.time()))
        if f is None:
            raise AssertionError("no R for %s; got %r" % (sorted(waiting), got))
        got.append(f)
        if f[0] == "R":
            waiting.discard(f[1])
    # The other consoles received the same frames: read them away.
    drain(*[c for c in (c0, c1, c2) if c is not watch])
    return got


def wait_log(text, since, timeout=10):
    end = time.time() + timeout
    while text not in log()[since:]:
        if time.time() > end:
            raise AssertionError("not in the root's log: %r" % text)
        time.sleep(0.05)


def queued(console, group, text):
    """Runs the command and waits until the root has queued it, so that the
    commands of several consoles queue in the order of the script."""
    mark = len(log())
    console.run(group, text)
    wait_log("Enque command '%s'" % text, mark)


drain(c0, c1, c2)
for c in (c0, c1, c2):
    c.group("low", [(0, 3)])
    c.group("high", [(3, 6)])

# --- the queue ----------------------------------------------------------------------
# Same group: the second waits and starts in the pass of the first's R.
mark = len(log())
queued(c0, "all", "sleep 1; echo first")
queued(c1, "all", "echo second")
frames = run_all_until(c2, [0, 1])
check("same group: the second command ends after the first", r_order(frames, [0, 1]) == [0, 1], frames)
check("same group: its output after the first's R",
      all(i > ends(frames, 0) for i, f in enumerate(frames) if f[0] == "D" and f[1] == 1), frames)
text = log()[mark:]
check("same group: the waiting command is logged busy",
      "Group 'all' is busy now, will try again after a while ..." in text, text)
after_r = text[text.index("Send ready signal to console 0."):]
check("same group: the second starts in the pass of the first's R",
      after_r.index("Deque command 'echo second'") < after_r.find("is busy now") or "is busy now" not in after_r,
      after_r)

# Disjoint groups run side by side.
queued(c0, "low", "sleep 2; echo slow")
queued(c1, "high", "echo quick")
frames = run_all_until(c2, [0, 1])
check("disjoint groups: the quick one ends first", r_order(frames, [0, 1]) == [1, 0], frames)

# "all" holds back a command on client 0.
queued(c0, "all", "sleep 1")
queued(c1, "0", "echo zero")
frames = run_all_until(c2, [0, 1])
check("a command on client 0 waits for one on all", r_order(frames, [0, 1]) == [0, 1], frames)
check("client 0's output", output(frames, 1) == {"zero\n": [0]}, frames)

# A waiting head holds back a free third.
queued(c0, "low", "sleep 1")
queued(c1, "low", "echo head")
queued(c2, "high", "echo third")
frames = run_all_until(c2, [0, 1, 2])
check("a waiting head holds back a free third", r_order(frames, [0, 1, 2])[0] == 0, frames)

# A line for the clients of a console's running command goes down at once.
mark = len(log())
c0.run("4", "read x; echo got $x")
time.sleep(1)
c0.line("4", "hello")
frames = c0.until_r(0, 20)
check("a secondary line reaches the running command", output(frames).get("got hello\n") == [4], frames)
check("a secondary line is not queued", "This is a secondary prompt command." in log()[mark:])
drain(c0, c1, c2)

# A command on a group that was emptied while it waited no longer waits,
# and finishes in the pass after it starts: L frames and R, no output.
c0.group("gone", [(5, 6)])
queued(c1, "all", "sleep 1")
queued(c0, "gone", "echo never")
c0.group("gone", [])
frames = run_all_until(c2, [0, 1])
mine = [f for f in frames if f[1] == 0]
check("an emptied group: L for every client, then R, nothing else",
      [f[0] for f in mine] == ["L"] * 6 + ["R"], mine)
drain(c0, c1, c2)

# --- "Z" --------------------------------------------------------------------------
def last_flags(frames):
    ls = [f for f in frames if f[0] == "L"][-6:]
    return [f[3] for f in ls]


c0.send("nosuch", "Z")
c1.run("0", "true")
check("Z for an unknown group changes no flag", last_flags(c1.until_r(1)) == [1] * 6)
c0.send("high", "Z")
c1.run("0", "true")
check("Z marks the group's clients not ready", last_flags(c1.until_r(1)) == [1, 1, 1, 0, 0, 0])
c0.run("high", "true")
c0.until_r(0)
# Clients 0-4 are back at once, client 5 after two seconds: a Z from
# another console meanwhile must not hold the finished ones.
c0.run("all", "[ %id = 5 ] && sleep 2; echo z")
time.sleep(1)
c1.send("all", "Z")
frames = c0.until_r(0, 20)
check("Z on another console's running command: it still finishes", output(frames).get("z\n") == ALL,
      frames)
drain(c0, c1, c2)

# --- the race over the middle level -----------------------------------------------
queued(c0, "all", "sleep 1; echo a")
queued(c1, "all", "sleep 1; echo b")
frames = run_all_until(c2, [0, 1])
check("two consoles over the relay: the second's R after all of its output",
      output(frames[:ends(frames, 1)], 1).get("b\n") == ALL, frames)
drain(c0, c1, c2)

# --- broken consoles, the root serving the others throughout ----------------------
def served(c):
    c.run("all", "echo served")
    return output(c.until_r(c.id, 20)).get("served\n") == ALL


early = connect(session)
early.close()
check("a console that hangs up before its key: the others are served", served(c0))
silent = connect(session)
silent.sendall(b"\xff\xff")
start = time.time()
c3 = Console(session, key)
check("a console behind a silent one gets its id at once", c3.reply == 3 and time.time() - start < 0.8, c3.reply)
check("the silent console is closed after the handshake limit", closed_by_root(silent, 10))
c3.send("all", "X")
check("a console that sends an unknown type is closed", closed_by_root(c3.sock))
check("... and the others are served", served(c1))
drain(c0, c1, c2)

# --- a departed console's id while its command runs ------------------------------
gone = Console(session, key)
mark = len(log())
gone.run("4", "sleep 2")
wait_log("Deque command 'sleep 2'", mark)
gone.close()
later = Console(session, key)
check("a departed console's id is not given out while its command runs",
      (gone.reply, later.reply) == (3, 4), (gone.reply, later.reply))
wait_log("The command from 3 was finished.", mark)
last = Console(session, key)
check("... and is free again once it has finished", last.reply == 3, last.reply)
later.close()
last.close()
time.sleep(0.5)
drain(c0, c1, c2)

# --- 64 consoles ------------------------------------------------------------------
more = [Console(session, key) for _ in range(61)]
check("64 consoles: ids 3 to 63", [c.reply for c in more] == list(range(3, 64)), [c.reply for c in more])
extra = Console(session, key)
check("the 65th console gets -2 and a close", extra.reply == -2 and closed_by_root(extra.sock), extra.reply)
more[7].close()  # id 10
time.sleep(0.5)
again = Console(session, -1)
check("the next console takes the lowest free id", again.reply == 10, again.reply)
for c in more + [again]:
    c.close()
time.sleep(0.5)
check("... and the first consoles are served", served(c2))
drain(c0, c1, c2)

# --- a lost leaf ---------------------------------------------------------------------
import subprocess  # noqa: E402
leaf = subprocess.run(["pgrep", "-f", "herda .*-a 4 -K -s %d( |$)" % session],
                      capture_output=True, text=True).stdout.split()
check("the leaf of clients 4 and 5 runs", len(leaf) == 1, leaf)
# A stopped leaf never starts the command on clients 4 and 5: however long
# the others have been done, nothing reaches the consoles.
os.kill(int(leaf[0]), 19)
c0.run("all", "echo held")
held = c0.quiet(3)
check("nothing reaches the consoles before every client started", held == [], held)
os.kill(int(leaf[0]), 18)
check("... and everything once they have", output(c0.until_r(0, 20)).get("held\n") == ALL)
drain(c0, c1, c2)
os.kill(int(leaf[0]), 9)
for c in (c0, c1, c2):
    f = c.next(20)
    while f is not None and f[0] != "B":
        f = c.next(20)
    check("console %d: B with clients 4 and 5" % c.id, f == ("B", -1, [(4, 6)]), f)
c0.run("all", "echo left")
frames = c0.until_r(0, 20)
check("after the loss: the others answer", output(frames) == {"left\n": [0, 1, 2, 3]}, frames)
check("after the loss: the lost clients show ready", last_flags(frames) == [1] * 6, frames)

# --- the last child lost ends the root ------------------------------------------------
relay = subprocess.run(["pgrep", "-f", "herda .*-a 1 -K -s %d( |$)" % session],
                       capture_output=True, text=True).stdout.split()
check("the relay runs", len(relay) == 1, relay)
os.kill(int(relay[0]), 9)
rest = c0.closed(20)
check("the last child lost: B with its clients, Q, and the close",
      rest is not None and [f for f in rest if f[0] in "BQ"] == [("B", -1, [(0, 4)]), ("Q", -1)], rest)

sys.exit(verdict())
