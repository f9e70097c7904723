#!/usr/bin/env python3
"""A stand-in root agent for the console `herd`, with the protocol peer's
own encoder, and the console run on a pseudo-terminal.

    herd_console_peer.py HERD SESSION CASE

runs one case against the console program HERD (the cases are the
functions named case_*); prints "ok CASE" or the reason it failed and exits
1.  The stand-in root listens at /tmp/.herdsock.SESSION.
"""

import os
import pty
import pwd
import select
import signal
import socket
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from herd_peer import END_OF_LINE, Reader, Truncated, enc_char, enc_group, enc_int, enc_str  # noqa: E402

GREEN = "\x1b[1;32m"
RESET = "\x1b[00m"
HERD = SESSION = None
# Consoles started by this case; the ones still running are ended at its end.
STARTED = []


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


# --- frames of the root ------------------------------------------------------

def enc_aggregators(entries):
    """entries: (ids, text) pairs."""
    out = enc_int(len(entries))
    for ids, text in entries:
        out += enc_int(len(ids)) + b"".join(enc_int(i) for i in sorted(ids)) + enc_str(text)
    return out


def root_frame(console, kind, payload=b""):
    return enc_int(console) + enc_char(kind) + payload + END_OF_LINE


def data(console, entries):
    return root_frame(console, "D", enc_aggregators(entries))


def readylist(client, flag):
    return root_frame(-1, "L", enc_int(client) + enc_int(flag))


class FakeRoot:
    """Listens at the session's socket; serves one console."""

    def __init__(self, session, uid=None):
        self.path = "/tmp/.herdsock.%d" % session
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        os.fchmod(self.sock.fileno(), 0o600)
        self.sock.bind(self.path)
        if uid is not None:
            os.chown(self.path, uid, -1)
        self.sock.listen(4)
        self.conn = None
        self.pending = b""

    def accept(self, timeout=10):
        self.sock.settimeout(timeout)
        self.conn, _ = self.sock.accept()
        self.conn.settimeout(None)

    def handshake(self, reply=0, clients=((0, 5),)):
        """Reads the key; answers the console id, and the group "all" when
        the id is not negative.  Returns the key."""
        self.accept()
        key = struct.unpack(">i", self.take(4))[0]
        check(self.take(1) == END_OF_LINE, "end of the key message")
        out = enc_int(reply) + END_OF_LINE
        if reply >= 0:
            out += enc_group(list(clients)) + END_OF_LINE
        self.conn.sendall(out)
        return key

    def take(self, n, timeout=10):
        end = time.time() + timeout
        while len(self.pending) < n:
            left = end - time.time()
            check(left > 0, "the console sent %d of %d bytes" % (len(self.pending), n))
            r, _, _ = select.select([self.conn], [], [], left)
            if r:
                b = self.conn.recv(65536)
                check(b, "the console closed the connection")
                self.pending += b
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def frame(self):
        """One console frame: (group, console id, type, payload)."""
        group = self.take(struct.unpack(">i", self.take(4))[0])[:-1].decode()
        console = struct.unpack(">i", self.take(4))[0]
        kind = self.take(1).decode()
        payload = None
        if kind == ":":
            payload = self.take(struct.unpack(">i", self.take(4))[0])[:-1].decode()
        elif kind == "G":
            count = struct.unpack(">i", self.take(4))[0]
            payload = [struct.unpack(">ii", self.take(8)) for _ in range(count)]
        check(self.take(1) == END_OF_LINE, "end of a %s frame" % kind)
        return group, console, kind, payload

    def expect_command(self, text, group="all", console=0):
        check(self.frame() == (group, console, "Z", None), "a Z frame first")
        got = self.frame()
        check(got == (group, console, ":", text), "the command frame: %r" % (got,))

    def nothing_sent(self, seconds=0.5):
        r, _, _ = select.select([self.conn], [], [], seconds)
        check(not r and not self.pending, "the console sent more: %r" % self.pending)

    def send(self, *frames):
        self.conn.sendall(b"".join(frames))

    def close(self):
        if self.conn:
            self.conn.close()
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


# --- the console on a pseudo-terminal ------------------------------------------

class Console:
    def __init__(self, *args, env=None):
        environment = dict(os.environ, HERD_S_WAIT_PERCENT="5")
        environment.update(env or {})
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(HERD, [HERD] + [str(a) for a in args], environment)
            finally:
                os._exit(127)
        self.out = b""
        self.status = None
        STARTED.append(self)

    def read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            b = os.read(self.fd, 65536)
        except OSError:
            b = b""
        if not b:
            return None
        self.out += b.replace(b"\r\n", b"\n")  # the terminal's newline translation
        return True

    def expect(self, text, timeout=10, since=0):
        """Waits for text in the output after offset `since`; returns the
        offset after it."""
        want = text.encode() if isinstance(text, str) else text
        end = time.time() + timeout
        while True:
            at = self.out.find(want, since)
            if at >= 0:
                return at + len(want)
            left = end - time.time()
            if left <= 0 or self.read(left) is None:
                raise Failed("no %r in the output: %r" % (want, self.out[since:]))

    def absent(self, text, seconds, since=0):
        end = time.time() + seconds
        while time.time() < end:
            self.read(end - time.time())
        check(text.encode() not in self.out[since:], "%r printed too early: %r" % (text, self.out[since:]))

    def type(self, text):
        os.write(self.fd, text.encode())

    def termios_flags(self):
        return termios.tcgetattr(self.fd)[3]

    def wait(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
                while self.read(0.05):
                    pass
                return self.status
            self.read(0.05)
        raise Failed("the console did not end: %r" % self.out[-300:])

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass


def session(reply=0, clients=((0, 5),), args=()):
    root = FakeRoot(SESSION)
    con = Console(SESSION, *args)
    key = root.handshake(reply, clients)
    return root, con, key


def sane(con):
    flags = con.termios_flags()
    check(flags & termios.ICANON and flags & termios.ECHO, "terminal left without icanon/echo")


# --- cases -------------------------------------------------------------------

def case_bad_session():
    con = Console("7x")
    check(con.wait() == 1, "exit status %s" % con.status)
    con.expect("session number must be all digits")


def case_usage():
    con = Console()
    check(con.wait() == 0, "exit status %s" % con.status)
    con.expect("Usage: ")
    con.expect("<session number>")


def case_no_root():
    con = Console(SESSION)
    check(con.wait() == 1, "exit status %s" % con.status)
    con.expect("5270-130  Connection time-out after 1 seconds.")


def case_interrupt_while_connecting():
    """Ctrl-C while the console waits for a root agent ends it in order."""
    con = Console(SESSION, env={"HERD_S_WAIT_PERCENT": "100"})
    time.sleep(0.5)
    con.type("\x03")
    started = time.time()
    con.wait(timeout=5)
    check(time.time() - started < 2, "the console took %.1f s to end" % (time.time() - started))
    sane(con)


def case_wrong_key():
    root, con, key = session(reply=-1, args=("-k", "4711"))
    check(key == 4711, "key sent %d" % key)
    check(con.wait() == 1, "exit status %s" % con.status)
    con.expect("5270-220  The new connection attempt has a wrong session key 4711")
    sane(con)
    root.close()


def case_connection_limit():
    root, con, key = session(reply=-2)
    check(key == -1, "key sent without -k: %d" % key)
    check(con.wait() == 1, "exit status %s" % con.status)
    con.expect("5270-221  The herd root agent has reached its connection limit.")
    root.close()


def case_foreign_socket():
    """A socket served by another user (not root) gets no key byte."""
    if os.geteuid() != 0:
        print("skipped: needs root")
        return
    uid = pwd.getpwnam("jobtest").pw_uid
    path = "/tmp/.herdsock.%d" % SESSION
    if os.path.exists(path):
        os.unlink(path)
    ready_r, ready_w = os.pipe()
    report_r, report_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.setgid(pwd.getpwnam("jobtest").pw_gid)
        os.setuid(uid)
        root = FakeRoot(SESSION)
        os.write(ready_w, b"1")
        root.accept()
        got = b""
        root.conn.settimeout(3)
        try:
            while True:
                b = root.conn.recv(100)
                if not b:
                    break
                got += b
        except socket.timeout:
            pass
        os.write(report_w, b"%d" % len(got))
        root.close()
        os._exit(0)
    os.read(ready_r, 1)
    con = Console(SESSION)
    check(con.wait() == 1, "exit status %s" % con.status)
    con.expect("is served by user id %d, not by this user or root" % uid)
    got = int(os.read(report_r, 16))
    os.waitpid(child, 0)
    check(got == 0, "the foreign root received %d bytes" % got)


def case_prompt_and_output():
    """The prompt, the command's frames, output at the interval and at once
    when the command is ready, in colour."""
    root, con, _ = session()
    at = con.expect("(all) ")
    check(con.out.endswith(b"(all) "), "prompt last: %r" % con.out[-40:])
    con.type("echo text | match 'te'\r")
    root.expect_command("echo text ")
    root.send(data(0, [([0, 1, 2, 4], "text\n")]))
    at = con.expect(GREEN + "0:2 4 |   text\n" + RESET, timeout=5, since=at)
    root.send(data(0, [([3], "test second\n")]))
    started = time.time()
    con.absent("second", 2, since=at)
    at = con.expect("3 |   test second\n", timeout=3, since=at)
    check(time.time() - started > 2.5, "printed before the interval")
    # The filter holds for the output that comes with the command's end.
    root.send(data(0, [([0, 1, 2, 3, 4], "the latest\n"), ([0], "dropped\n")]), root_frame(0, "R"))
    started = time.time()
    at = con.expect(GREEN + "0:4 |   the latest\n" + RESET, timeout=2, since=at)
    check(time.time() - started < 1.5, "the ready output waited for the interval")
    at = con.expect("(all) ", since=at)
    check(b"dropped" not in con.out, "the filter let a line through")
    # Output of other consoles' commands is dropped without broadcast mode.
    con.type("ls\r")
    root.expect_command("ls")
    root.send(data(3, [([0], "other console\n")]), data(0, [([1], "mine\n")]), root_frame(0, "R"))
    at = con.expect("1 |   mine\n", since=at)
    at = con.expect("(all) ", since=at)
    check(b"other console" not in con.out, "another console's output printed")
    con.type("\x1b[A\r")  # Up recalls ls
    root.expect_command("ls")
    root.send(root_frame(0, "R"))
    at = con.expect("(all) ", since=at)
    con.type("echo lat\t\r")  # Tab completes a word of the last output
    root.expect_command("echo latest")
    root.send(root_frame(0, "R"))
    con.expect("(all) ", since=at)
    root.close()
    check(con.wait() == 0, "exit status %s" % con.status)
    sane(con)


def case_interrupt():
    """Ctrl-C while a command runs; output is held in the interrupt state; R
    keeps it there; the L that completes the group returns to Normal."""
    root, con, _ = session(clients=((0, 2),))
    at = con.expect("(all) ")
    con.absent("(all:int)", 0.3)  # Ctrl-C at the prompt changes nothing
    con.type("\x03")
    con.type("sleep 30\r")
    root.expect_command("sleep 30")
    time.sleep(0.2)
    con.type("\x03")
    at = con.expect("(all:int) ", since=at)
    root.send(data(0, [([0, 1], "held\n")]), root_frame(0, "R"))
    con.absent("held", 1, since=at)
    con.type("y\r")
    at = con.expect("5270-503  Use 'send y' to send secondary prompt messages.", since=at)
    at = con.expect("(all:int) ", since=at)
    root.send(readylist(0, 1), readylist(1, 1))
    at = con.expect(GREEN + "0:1 |   held\n" + RESET, since=at)
    con.type("pwd\r")  # parsed in Normal: sent
    root.expect_command("pwd")
    root.send(root_frame(0, "R"))
    con.expect("(all) ", since=at)
    root.close()
    check(con.wait() == 0, "exit status %s" % con.status)


def case_broken_clients():
    """B for two clients prints two 804 lines and the prompt again, and
    leaves a group the user made empty; B for the rest gives 803 and ends
    the console."""
    root, con, _ = session()
    at = con.expect("(all) ")
    con.type("group e =\r")
    check(root.frame() == ("e", 0, "G", []), "the empty group sent")
    root.send(root_frame(-1, "B", enc_group([(2, 4)])))
    at = con.expect("CONSOLE 0: 5270-804  The connection to client 2 was broken .\n", since=at)
    at = con.expect("CONSOLE 0: 5270-804  The connection to client 3 was broken .\n", since=at)
    at = con.expect("(all) ", since=at)
    con.type("on e\r")
    at = con.expect("(e) ", since=at)
    con.type("on all\r")
    at = con.expect("(all) ", since=at)
    root.send(root_frame(-1, "B", enc_group([(0, 2), (4, 5)])))
    con.expect("CONSOLE 0: 5270-803  The connections to all clients were broken.", since=at)
    check(con.wait() == 0, "exit status %s" % con.status)
    sane(con)
    root.close()


def case_quit_frame():
    """Errors of the own console show, those of none are dropped without
    broadcast mode; Q ends the console."""
    root, con, _ = session()
    at = con.expect("(all) ")
    root.send(root_frame(-1, "E", enc_str("agent error for nobody") + enc_int(0)),
              root_frame(0, "E", enc_str("5270-141  Failed launching client 'x'.\n") + enc_int(2)))
    con.expect("5270-141  Failed launching client 'x'.\n [errno = 2]\n", since=at)
    root.send(root_frame(-1, "Q"))
    check(con.wait() == 0, "exit status %s" % con.status)
    check(b"nobody" not in con.out, "an error of no console was shown")
    sane(con)
    root.close()


def case_root_gone_while_running():
    """The root goes away while a command runs: the console ends at once."""
    root, con, _ = session()
    con.expect("(all) ")
    con.type("sleep 30\r")
    root.expect_command("sleep 30")
    started = time.time()
    root.close()
    con.wait(timeout=3)
    check(time.time() - started < 1, "the console took %.1f s to end" % (time.time() - started))
    check(con.status == 0 and b"CONSOLE 0: " not in con.out, "%s %r" % (con.status, con.out))
    sane(con)


def case_prompt_after_end():
    """The prompt follows the output that comes with the command's end,
    however late that is after the L frames that make the group ready;
    Ctrl-C while it waits gives the interrupt state, and leaving that
    gives the prompt."""
    root, con, _ = session(clients=((0, 2),))
    at = con.expect("(all) ")
    con.type("ls\r")
    root.expect_command("ls")
    root.send(readylist(0, 1), readylist(1, 1))
    con.absent("(all) ", 1.5, since=at)
    root.send(*[data(0, [([i % 2], "piece %d\n" % i)]) for i in range(20)])
    root.send(data(0, [([0, 1], "last words\n")]), root_frame(0, "R"))
    last = con.expect(GREEN, since=at)
    last = con.expect("0:1 |   last words\n" + RESET, since=last)
    check(all(b"piece %d\n" % i in con.out[at:last] for i in range(20)), "pieces: %r" % con.out[at:])
    at = con.expect("(all) ", since=last)
    check(con.out.count(b"(all) ") == 2, "one prompt per command: %r" % con.out)
    con.type("ls\r")
    root.expect_command("ls")
    root.send(readylist(0, 1), readylist(1, 1))
    con.absent("(all) ", 0.5, since=at)
    con.type("\x03")
    at = con.expect("(all:int) ", since=at)
    con.type("leave\r")
    at = con.expect("(all) ", since=at)
    root.send(root_frame(0, "R"))
    root.close()
    check(con.wait() == 0, "exit status %s" % con.status)
    sane(con)


def case_stalled_root():
    """A root that stops in the middle of a frame: Enter still gives the
    prompt, commands still go out, Ctrl-C still interrupts a command, and
    SIGTERM ends the console with the terminal sane."""
    root, con, _ = session()
    at = con.expect("(all) ")
    root.send(enc_int(0) + enc_char("D") + enc_int(1) + enc_int(2) + enc_int(0))
    con.absent("(all) ", 0.3, since=at)  # the message thread has the half frame
    con.type("\r")
    at = con.expect("(all) ", timeout=3, since=at)
    con.type("group x = 1\r")
    at = con.expect("x:  1\n", timeout=3, since=at)
    check(root.frame() == ("x", 0, "G", [(1, 2)]), "the G frame of x")
    con.type("sleep 30\r")
    root.expect_command("sleep 30")
    con.type("\x03")
    at = con.expect("(all:int) ", timeout=3, since=at)
    os.kill(con.pid, signal.SIGTERM)
    con.wait(timeout=5)
    sane(con)
    root.close()


def case_signal_at_prompt():
    """SIGTERM and SIGHUP at the prompt end the console at once, with the
    terminal's settings restored."""
    for sig in (signal.SIGTERM, signal.SIGHUP):
        root, con, _ = session()
        con.expect("(all) ")
        con.type("half a li")
        con.expect("half a li")
        os.kill(con.pid, sig)
        con.wait(timeout=3)
        sane(con)
        root.close()


def case_unknown_frame():
    """A frame of unknown type, or one that does not read, ends the console
    in order with an error."""
    for frame, text in ((enc_int(0) + b"X" + END_OF_LINE, "Unknown message type 88 from the root agent."),
                        (root_frame(-1, "B", enc_group([(5, 2)])), "a message that cannot be read"),
                        (enc_int(0) + b"L" + enc_int(1) + enc_int(1) + b"?", "a message that cannot be read")):
        root, con, _ = session()
        con.expect("(all) ")
        root.send(frame)
        check(con.wait(timeout=3) == 1, "exit status %s" % con.status)
        con.expect(text)
        check(con.out.count(b"CONSOLE 0: ") == 1, "one message: %r" % con.out)
        sane(con)
        root.close()


def case_groups_and_on():
    """group sends its changes, on changes the prompt and the group of the
    frames; a command on an empty group is not sent; errors change nothing;
    a lost client of the current group brings the prompt back to all."""
    root, con, _ = session(clients=((0, 5),))
    at = con.expect("(all) ")
    con.type("group odd = 1 3\r")
    at = con.expect("odd:  1 3\n", since=at)
    check(root.frame() == ("odd", 0, "G", [(1, 2), (3, 4)]), "the G frame of odd")
    con.type("on odd\r")
    at = con.expect("(odd) ", since=at)
    con.type("echo x\r")
    root.expect_command("echo x", group="odd")
    root.send(data(0, [([1, 3], "x\n")]), root_frame(0, "R"))
    at = con.expect(GREEN + "1 3 |   x\n" + RESET, since=at)
    at = con.expect("(odd) ", since=at)
    con.type("group a = 5:2\r")
    at = con.expect("CONSOLE 0: 5270-516  Reversed range. Error near: 2<END>\n", since=at)
    at = con.expect("(odd) ", since=at)
    con.type("group odd - 1 3\r")
    at = con.expect("CONSOLE 0: 5270-600  Group odd is empty and deleted.\n", since=at)
    check(root.frame() == ("odd", 0, "G", []), "the emptied group sent")
    at = con.expect("(all) ", since=at)
    con.type("group e =\r")
    check(root.frame() == ("e", 0, "G", []), "the empty group sent")
    con.type("on e\r")
    at = con.expect("(e) ", since=at)
    con.type("ls\r")
    at = con.expect("Group e has no clients: the command is not sent.", since=at)
    at = con.expect("(e) ", since=at)
    root.nothing_sent()
    con.type("group four = 4\r")
    root.frame()
    con.type("on four\r")
    at = con.expect("(four) ", since=at)
    root.send(root_frame(-1, "B", enc_group([(4, 5)])))
    at = con.expect("5270-804  The connection to client 4 was broken .\n", since=at)
    at = con.expect("(all) ", since=at)
    con.type("pwd\r")
    root.expect_command("pwd")
    root.send(root_frame(0, "R"))
    con.expect("(all) ", since=at)
    root.close()
    check(con.wait() == 0, "exit status %s" % con.status)


def case_interrupt_commands():
    """In the interrupt state send gives its word without a Z, interrupt
    sends I; the prompt comes back when the clients are ready."""
    root, con, _ = session(clients=((0, 2),))
    at = con.expect("(all) ")
    con.type("read x\r")
    root.expect_command("read x")
    time.sleep(0.2)
    con.type("\x03")
    at = con.expect("(all:int) ", since=at)
    con.type("send hello there\r")
    check(root.frame() == ("all", 0, ":", "hello"), "send's one word")
    root.send(readylist(0, 1), readylist(1, 1), root_frame(0, "R"))
    at = con.expect("(all) ", since=at)
    con.type("sleep 30\r")
    root.expect_command("sleep 30")
    time.sleep(0.2)
    con.type("\x03")
    at = con.expect("(all:int) ", since=at)
    con.type("interrupt\r")
    check(root.frame() == ("all", 0, "I", None), "the I frame")
    root.nothing_sent()
    root.send(root_frame(0, "R"))
    at = con.expect("(all) ", since=at)
    root.close()
    check(con.wait() == 0, "exit status %s" % con.status)


def case_exit_and_kquit():
    """exit answered n changes nothing, y ends the console without a frame;
    kquit answered Y sends Q and ends it."""
    root, con, _ = session()
    at = con.expect("(all) ")
    con.type("exit\r")
    at = con.expect("Really want to quit (current console only)? (y/n) ", since=at)
    con.type("n\r")
    at = con.expect("(all) ", since=at)
    con.type("exit\r")
    at = con.expect("(y/n) ", since=at)
    con.type("y\r")
    check(con.wait() == 0, "exit status %s" % con.status)
    root.conn.settimeout(2)
    check(root.conn.recv(100) == b"", "exit sent a frame")
    sane(con)
    root.close()
    root, con, _ = session()
    at = con.expect("(all) ")
    con.type("kquit\r")
    at = con.expect("Really want to quit (all processes)? (y/n) ", since=at)
    con.type("Y\r")
    check(root.frame() == ("all", 0, "Q", None), "the Q frame")
    check(con.wait() == 0, "exit status %s" % con.status)
    sane(con)
    root.close()


def case_piped_input():
    """Lines from a pipe: the command runs, its output prints, and the end
    of input ends the console."""
    root = FakeRoot(SESSION)
    r, w = os.pipe()
    os.write(w, b"echo hi\n")
    os.close(w)
    out_r, out_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(r, 0)
        os.dup2(out_w, 1)
        os.dup2(out_w, 2)
        os.execve(HERD, [HERD, str(SESSION)], dict(os.environ, HERD_S_WAIT_PERCENT="5"))
    os.close(out_w)
    root.handshake()
    root.expect_command("echo hi")
    root.send(data(0, [([0, 1, 2, 3, 4], "hi\n")]), root_frame(0, "R"))
    out = b""
    while True:
        b = os.read(out_r, 4096)
        if not b:
            break
        out += b
    _, st = os.waitpid(pid, 0)
    check(os.waitstatus_to_exitcode(st) == 0, "exit status %d" % st)
    check(b"0:4 |   hi\n" in out, "output: %r" % out)
    check(b"exit" not in out, "output: %r" % out)
    # The console closed its connection without sending anything more.
    root.conn.settimeout(2)
    check(root.conn.recv(100) == b"", "more frames after the end of input")
    root.close()


def main(argv):
    global HERD, SESSION
    HERD, SESSION, name = argv[0], int(argv[1]), argv[2]
    try:
        globals()["case_" + name]()
    except (Failed, Truncated, OSError) as e:
        print("FAIL %s: %s" % (name, e))
        return 1
    finally:
        for con in STARTED:
            con.kill()
    print("ok %s" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
