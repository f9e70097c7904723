#!/usr/bin/env python3
"""A relay between a child agent and its parent for the tests: it passes
every byte both ways, whatever the handshake, and once a trigger file
appears it adds the bytes written there (hex) towards the parent, between
two of the child's frames.

    herd_relay.py start COMMAND TRIGGER PIDFILE
        COMMAND is a child's remote command as the parent gives it to the
        remote shell; prints it with the parent's host and port replaced by
        the relay's (on 127.0.0.1), and leaves the relay running in the
        background (its pid in PIDFILE) until either side closes.
"""

import os
import re
import select
import socket
import sys
import time

# The words of the parent's address in a remote command: '-H' 'HOST' '-p' 'PORT'.
PARENT = re.compile(r"'-H' '([^']*)' '-p' '([0-9]+)'")
# The child's frames leave in one write each: a pause this long means that
# none is under way.
QUIET_SECONDS = 0.3
ACCEPT_SECONDS = 120


def relay(server, host, port, trigger):
    server.settimeout(ACCEPT_SECONDS)
    child, _ = server.accept()
    server.close()
    parent = socket.create_connection((host, port))
    last_up = time.time()
    injected = False
    while True:
        ready, _, _ = select.select([child, parent], [], [], 0.1)
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (parent if s is child else child).sendall(data)
            if s is child:
                last_up = time.time()
        if not injected and os.path.exists(trigger) and time.time() - last_up >= QUIET_SECONDS:
            parent.sendall(bytes.fromhex(open(trigger).read().strip()))
            injected = True


def start(command, trigger, pidfile):
    found = PARENT.search(command)
    if not found:
        print("herd_relay: no parent address in %r" % command, file=sys.stderr)
        return 1
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            with open(pidfile, "w") as f:
                f.write("%d\n" % os.getpid())
            try:
                relay(server, found.group(1), int(found.group(2)), trigger)
            finally:
                os._exit(0)
        os._exit(0)
    os.wait()
    server.close()
    print(command[:found.start()] + "'-H' '127.0.0.1' '-p' '%d'" % port + command[found.end():])
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "start":
        sys.exit(start(*sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
