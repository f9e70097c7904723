#!/usr/bin/env python3
"""Runs a command in the background of a terminal of its own, as a shell's
"cmd &" would, with terminal input pending: background.py OUTPUT -- COMMAND...

The command's standard input is the terminal, its standard output and
error go to OUTPUT.  Once OUTPUT holds a first line, "hello" is typed at
the terminal; the command's processor time over the next 2 seconds is
measured; then it is brought to the foreground ("fg": the terminal's
foreground group and SIGCONT), and Ctrl-D is typed once OUTPUT holds
"hello".  Prints "cpu_ms=N status=S" (S 124 when it did not end in time).
"""
import fcntl, os, pty, signal, sys, termios, time

out_path = sys.argv[1]
command = sys.argv[sys.argv.index("--") + 1:]
master, slave = pty.openpty()
leader = os.fork()
if leader == 0:
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    child = os.fork()
    if child == 0:
        os.setpgid(0, 0)
        out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(slave, 0)
        os.dup2(out, 1)
        os.dup2(out, 2)
        os.execvp(command[0], command)
    os.setpgid(child, child)

    def text():
        try:
            return open(out_path).read()
        except OSError:
            return ""

    def until(cond, seconds):
        end = time.time() + seconds
        while not cond() and time.time() < end:
            time.sleep(0.05)
        return cond()

    def cpu_ms():
        fields = open("/proc/%d/stat" % child).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")

    status = 124
    if until(lambda: "\n" in text(), 20):
        os.write(master, b"hello\n")
        time.sleep(0.5)
        before = cpu_ms()
        time.sleep(2)
        used = cpu_ms() - before
        os.tcsetpgrp(slave, child)
        os.killpg(child, signal.SIGCONT)
        until(lambda: "hello" in text(), 20)
        os.write(master, b"\x04")
        end = time.time() + 30
        while time.time() < end:
            done, st = os.waitpid(child, os.WNOHANG)
            if done:
                status = os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128 + os.WTERMSIG(st)
                break
            time.sleep(0.05)
        print("cpu_ms=%d status=%d" % (used, status), flush=True)
    if status == 124:
        os.killpg(child, signal.SIGKILL)
        print("cpu_ms=-1 status=124", flush=True)
    os._exit(0)
os.waitpid(leader, 0)
