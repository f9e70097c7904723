#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal as its controlling terminal, the way
a user at a terminal would: pty_drive.py STEPS... -- COMMAND [ARG...]

Steps, in order:
  expect TEXT   waits (up to 30 s) until the output holds TEXT
  send TEXT     types TEXT (Python escapes: \\x03 is Ctrl-C, \\n Enter)
  signal NAME   sends signal NAME (INT, TERM, ...) to the command itself
What the command wrote goes to standard output; the exit status is the
command's (128 + N when killed by signal N), 124 when a step or the end
timed out.
"""
import os, pty, select, signal, sys, time

argv = sys.argv[1:]
cut = argv.index("--")
steps, command = argv[:cut], argv[cut + 1:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)

seen = b""


def pump(seconds):
    global seen
    r, _, _ = select.select([fd], [], [], seconds)
    if not r:
        return True
    try:
        data = os.read(fd, 4096)
    except OSError:
        return False
    if not data:
        return False
    seen += data
    return True


def finish(status):
    sys.stdout.write(seen.decode("utf-8", "replace"))
    sys.exit(status)


i = 0
while i < len(steps):
    what, arg = steps[i], steps[i + 1]
    i += 2
    if what == "expect":
        end = time.time() + 30
        want = arg.encode()
        while want not in seen:
            if time.time() > end or not pump(0.2):
                os.kill(pid, signal.SIGKILL)
                finish(124)
    elif what == "send":
        os.write(fd, arg.encode().decode("unicode_escape").encode())
    elif what == "signal":
        os.kill(pid, getattr(signal, "SIG" + arg))
end = time.time() + 30
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.time() > end:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        finish(124)
    pump(0.1)
while pump(0):
    pass
finish(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
