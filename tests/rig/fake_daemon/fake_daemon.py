#!/usr/bin/env python3
"""A hostile daemon for tests: listens on ADDR PORT, takes one launcher
connection and answers it with the frames of MODE; writes READY once it
listens.  Frames: a 12-byte header (length incl. header, type, source,
destination as little-endian int32/int16/int16/int16, two pad bytes).

Modes:
  wrongtype   answers the start block with an unknown type
  hugelen     answers with a header claiming 2 GiB
  shortlen    answers with a header claiming 4 bytes
  badack      answers with an acknowledgement from a task id outside the job
  runloop     acknowledges, reports task 0 started, then sends the run loop
              output, an exit for an unknown task, an unknown type and
              finally a header claiming 2 GiB
  noattach    acknowledges, then holds back the attach data: writes READY.held
              once the launcher waits for it, and ends at the next frame,
              whose type it writes to READY.frames
  dropattach  acknowledges, then closes the connection instead of sending
              the attach data
  halfframe   acknowledges, reports task 0 started, then sends the first
              half of an output frame and stops there (writes READY.held);
              the type of every frame it gets afterwards is appended to
              READY.frames, until the launcher closes the connection
  sec-notroot plays the daemon's side of the cluster security exchange
              with a credential of its own user (run it as a non-root
              user): reconciled mechanisms "unix", then a credential made by
              the credential service for whoever runs it
  record      acknowledges as task 0, sends its attach data, and writes the
              type of every frame it gets to READY.frames, until a second
              after the go-ahead
  deaf        as record, but never answers anything after the attach data:
              records the frames until the launcher closes the connection
  chatty      as deaf, but answers the request for the stop report (50)
              with everything except that report: a heartbeat, and a stop
              report in the name of another task
The daemon serves task FAKE_TASK (environment; 0 by default) in halfframe.
"""
import os, socket, struct, subprocess, sys, time

mode, addr, port, ready = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
task = int(os.environ.get("FAKE_TASK", "0"))


def frame(t, src, dest, payload=b"", length=None):
    if length is None:
        length = 12 + len(payload)
    return struct.pack("<ihhh2x", length, t, src, dest) + payload


def read_frame(c):
    h = b""
    while len(h) < 12:
        b = c.recv(12 - len(h))
        if not b:
            return None
        h += b
    length, t, src, dest = struct.unpack("<ihhh2x", h)
    body = b""
    while len(body) < length - 12:
        b = c.recv(length - 12 - len(body))
        if not b:
            return None
        body += b
    return t, src, dest, body


s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port))
s.listen(4)
open(ready, "w").write("1")
s.settimeout(30)
c, _ = s.accept()
c.settimeout(30)
try:
    f = read_frame(c)  # the start block
    if mode == "wrongtype":
        c.sendall(frame(77, 0, -1, b"garbage"))
    elif mode == "hugelen":
        c.sendall(frame(3, 0, -1, b"2\n", length=0x7FFFFFFF))
    elif mode == "shortlen":
        c.sendall(frame(3, 0, -1, b"", length=4))
    elif mode == "badack":
        c.sendall(frame(3, 9999, -1, b"2\n"))
    elif mode == "runloop":
        c.sendall(frame(3, 0, -1, b"2\n"))
        while True:  # the command line, then the debugger choice
            f = read_frame(c)
            if f is None or f[0] in (45, 46):
                break
        c.sendall(frame(35, 0, -1, b"0\n4242\n4241\nprog\n\0"))
        time.sleep(0.5)
        c.sendall(frame(20, 0, -1, b"hello\n"))
        c.sendall(frame(1, 7, -1, b"0\0"))
        c.sendall(frame(99, 0, -1, b"zz"))
        c.sendall(frame(1, -300, -1, b"0\0"))
        time.sleep(0.5)
        c.sendall(frame(20, 0, -1, b"x", length=0x7FFFFFFF))
    elif mode == "sec-notroot":
        f = read_frame(c)  # the mechanism list
        c.sendall(frame(91, 0, -1, b"unix"))
        f = read_frame(c)  # the launcher's credential, which it cannot decode
        cred = subprocess.run(["munge", "-n"], capture_output=True, check=True).stdout.strip()
        c.sendall(frame(90, 0, -1, cred))
        while read_frame(c) is not None:
            pass
    elif mode == "noattach":
        c.sendall(frame(3, 0, -1, b"2\n"))
        while True:
            f = read_frame(c)
            if f is None or f[0] in (45, 46):
                break
        open(ready + ".held", "w").write("1")
        # Like a daemon that waits for the go-ahead: the first other frame
        # (its type goes to READY.frames) ends it.
        f = read_frame(c)
        open(ready + ".frames", "w").write("%d\n" % (f[0] if f else -1))
    elif mode == "dropattach":
        c.sendall(frame(3, 0, -1, b"2\n"))
        while True:
            f = read_frame(c)
            if f is None or f[0] in (45, 46):
                break
        c.close()
        sys.exit(0)
    elif mode == "halfframe":
        c.sendall(frame(3, task, -1, b"2\n"))
        while True:
            f = read_frame(c)
            if f is None or f[0] in (45, 46):
                break
        c.sendall(frame(35, task, -1, b"%d\n4242\n4241\nprog\n\0" % task))
        read_frame(c)  # the go-ahead
        whole = frame(20, task, -1, b"half of a line\n")
        c.sendall(whole[: len(whole) // 2])
        open(ready + ".held", "w").write("1")
        c.settimeout(60)
        while True:
            f = read_frame(c)
            if f is None:
                break
            with open(ready + ".frames", "a") as out:
                out.write("%d\n" % f[0])
    elif mode in ("record", "deaf", "chatty"):
        c.sendall(frame(3, 0, -1, b"2\n"))
        types = []

        def note(t):
            types.append(t)
            with open(ready + ".frames.tmp", "w") as out:
                out.write("".join("%d\n" % x for x in types))
            os.replace(ready + ".frames.tmp", ready + ".frames")

        while True:
            f = read_frame(c)
            if f is None:
                break
            note(f[0])
            if f[0] in (45, 46):
                c.sendall(frame(35, 0, -1, b"0\n4242\n4241\nprog\n\0"))
            if f[0] == 25 and mode == "record":
                c.settimeout(1)
            if f[0] == 25 and mode in ("deaf", "chatty"):
                c.settimeout(60)
            if f[0] == 50 and mode == "chatty":
                c.sendall(frame(34, 0, -1) + frame(49, 1, -1))
    time.sleep(3)
except Exception:
    pass
c.close()
