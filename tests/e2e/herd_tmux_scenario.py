#!/usr/bin/env python3
"""A person at `herd` in tmux, against the root agent that the calling
test started (herd-tmux-lib.sh: five clients 0-4 in the directories
$RIG_TMP/w0 ... w4, a relay above clients 0-3).

    herd_tmux_scenario.py MODE

MODE bash: the console's command language step by step with bash clients;
dash: its first and third steps with dash clients; gdb: a debugger
command; editor: line editing, history and completion, and the loss of
the root; piped: a console reading its commands from a pipe.  The pids of
the clients and consoles are appended to $RIG_TMP/$TMUX_NAME.pids.
"""
import os
import re
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.environ["RIG_DIR"])
from herd_parent import check, key_and_session, verdict  # noqa: E402
from herd_tmux import Timeout, Tmux, alive  # noqa: E402

KEY, SESSION = key_and_session()
TMP = os.environ["RIG_TMP"]
NAME = os.environ["TMUX_NAME"]
GREEN, PURPLE, BLUE = 32, 35, 36
DIRS = ["%s/w%d" % (TMP, i) for i in range(5)]
tmux = Tmux("%s/%s.tmux" % (TMP, NAME))


def gone(pids, seconds=10):
    """True once none of the processes is left (an exited client is reaped
    by its agent a moment later)."""
    end = time.time() + seconds
    while any(alive(p) for p in pids):
        if time.time() > end:
            return False
        time.sleep(0.1)
    return True


def record(*pids):
    with open("%s/%s.pids" % (TMP, NAME), "a") as f:
        for p in pids:
            f.write("%d\n" % p)


def record_agents_children():
    """The processes the session's agents run now: their clients."""
    with open("%s/%s.agents" % (TMP, NAME)) as f:
        agents = f.read().split()
    for a in agents:
        out = subprocess.run(["pgrep", "-P", a], stdout=subprocess.PIPE, text=True).stdout
        record(*[int(p) for p in out.split()])


def console(name, key=True):
    """A window whose shell runs `herd`; returns it at its first prompt."""
    w = tmux.window(name)
    if len(tmux.run("list-windows").splitlines()) == 1:
        record(tmux.server_pid())
    w.type("herd %d%s" % (SESSION, " -k %d" % KEY if key else ""))
    w.at = w.wait("(all) ", timeout=60)
    record(*w.children())
    return w


def command(w, line, prompt="(all) ", timeout=60):
    """Types a line at the prompt and waits for the next prompt; returns
    the text printed in between."""
    start = w.last_line()
    w.type(line)
    typed = w.wait(line, since=start)
    end = w.wait(prompt, since=typed + 1, timeout=timeout)
    w.at = end
    return "\n".join(w.lines()[typed + 1:end])


def client_pids(w):
    """The clients' process ids, by client id."""
    out = command(w, "echo pid=$$")
    pids = {}
    for x in out.split("\n"):
        if " |   pid=" in x:
            ids, pid = x.split(" |   pid=")
            pids[int(ids)] = int(pid)
    record(*pids.values())
    return [pids[i] for i in sorted(pids)]


def first_steps(w):
    """cd %dir, pwd, echo same in green."""
    command(w, "cd %dir")
    out = command(w, "pwd")
    check("pwd: one line per client", all("%d |   %s" % (i, d) in out for i, d in enumerate(DIRS)), out)
    out = command(w, "echo same")
    check("echo same: one line for all", "0:4 |   same" in out, out)
    check("... in green", w.colour_of("0:4 |   same") == GREEN, w.raw()[-400:])


def printed(out):
    """Per text of merged output, the number of clients that printed it."""
    counts = {}
    for line in out.split("\n"):
        ids, sep, text = line.partition(" |   ")
        if not sep or not re.fullmatch(r"[0-9: ]+", ids):
            continue
        for run in ids.split():
            first, _, last = run.partition(":")
            counts[text] = counts.get(text, 0) + int(last or first) - int(first) + 1
    return counts


def output_steps(w):
    """Output on the prompt's line after it, a line that stops elsewhere
    without a newline, and output in many pieces: each shown in full, and
    all of it before the next prompt."""
    out = printed(command(w, "printf 'HERD> tail\\n'"))
    check("more output after a prompt on its line", out.get("tail") == 5, out)
    out = printed(command(w, "printf partial; sleep 2; echo done"))
    check("a line that stops elsewhere is a line after the wait",
          out.get("partial") == 5 and out.get("done") == 5, out)
    out = printed(command(w, "for i in $(seq 1 30); do echo piece$i; sleep 0.1; done"))
    check("30 pieces of each client before the prompt", out == {"piece%d" % i: 5 for i in range(1, 31)}, out)


def interrupt_steps(w):
    """sleep 30 and C-c, 503, interrupt; read x, C-c, send hello."""
    start = w.last_line()
    w.type("sleep 30")
    time.sleep(1)
    began = time.time()
    w.keys("C-c")
    w.wait("(all:int) ", since=start)
    out = command(w, "ls", prompt="(all:int) ")
    check("a client command in the interrupt state: 503",
          "5270-503  Use 'send ls' to send secondary prompt messages." in out, out)
    start = w.last_line()
    w.type("interrupt")
    w.wait("(all) ", since=start + 1, timeout=25)
    check("interrupt: the prompt back well before 30 s", time.time() - began < 15, time.time() - began)
    start = w.last_line()
    w.type("read x")
    time.sleep(1)
    w.keys("C-c")
    w.wait("(all:int) ", since=start)
    start = w.last_line()
    w.type("send hello")
    w.wait("(all) ", since=start + 1)
    out = command(w, "echo got $x")
    check("send hello completed the read", "0:4 |   got hello" in out, out)


def bash_scenario():
    w1 = console("c1")
    first_steps(w1)
    clients = client_pids(w1)
    check("five clients", len(clients) == 5, clients)
    output_steps(w1)

    # Groups and on.
    out = command(w1, "group odd = 1 3")
    check("group odd = 1 3", "odd:  1 3" in out, out)
    command(w1, "on odd", prompt="(odd) ")
    out = command(w1, "echo x", prompt="(odd) ")
    check("echo x on odd", "1 3 |   x" in out and "0 |" not in out, out)
    out = command(w1, "group odd - 1 3")
    check("group odd - 1 3: 600, back to all", "5270-600  Group odd is empty and deleted." in out, out)
    command(w1, "group a =")
    command(w1, "on a", prompt="(a) ")
    out = command(w1, "echo lost", prompt="(a) ", timeout=5)
    check("a command on an empty group: a note, no hang", "has no clients: the command is not sent" in out, out)
    command(w1, "on all")
    errors = [
        ("group a = 5:2", "516  Reversed range. Error near: 2<END>"),
        ("group a = 1:", "518  Invalid open range. Error near: :<END>"),
        ("group a = :3", "517  Invalid symbol. Error near: :3<END>"),
        ("group a = 1,2", "517  Invalid symbol. Error near: ,2<END>"),
        ("group a = 99", "515  Invalid client ID. Error near: <END>"),
        ("group a = nosuch", "511  Group not found. Error near: nosuch<END>"),
        ("group 3 = 1", "512  Cannot create or change a number-named group. Error near: 3 = 1<END>"),
        ("group all = 1", "513  Cannot change a predefined group. Error near: all = 1<END>"),
        ("group a * 1", "514  Invalid group operation. Error near: * 1<END>"),
        ("group = 1", "510  Invalid group name. Error near: = 1<END>"),
        ("on nosuch", "550  Must specify an existing group. Error near: nosuch<END>"),
    ]
    for line, error in errors:
        out = command(w1, line)
        check("%s: 5270-%s" % (line, error), "CONSOLE 0: 5270-" + error in out, out)
    out = command(w1, "group")
    check("the errors changed nothing", out.strip().split("\n") == ["a: ", "all:  0:4"], out)

    interrupt_steps(w1)

    # Filters.
    out = command(w1, "echo %dir | match 'w[13]'")
    check("echo %dir | match 'w[13]': two lines",
          "1 |   %s" % DIRS[1] in out and "3 |   %s" % DIRS[3] in out and DIRS[0] not in out, out)
    out = command(w1, "match")
    check("match: the whole last output", all("%d |   %s" % (i, d) in out for i, d in enumerate(DIRS)), out)
    out = command(w1, "match 'x' | foo")
    check("a bad filter: the help of match",
          "Filter client command outputs with regular expression" in out and "cascade style." in out, out)

    # A second console, without key, in broadcast mode.
    w2 = console("c2", key=False)
    out = command(w2, "toggle broadcast")
    check("toggle broadcast", "broadcast mode On ." in out, out)
    command(w1, "echo again")
    w2.wait("0:4 |   again", since=w2.at)
    check("the first console's output in the second, in purple", w2.colour_of("0:4 |   again") == PURPLE,
          w2.raw()[-300:])
    out = command(w1, "toggle color blue")
    check("toggle color blue", "color is set to blue." in out, out)
    command(w1, "echo in-blue")
    check("own output in blue", w1.colour_of("0:4 |   in-blue") == BLUE, w1.raw()[-300:])
    out = command(w1, "toggle interval 0")
    check("toggle interval 0: no message", out.strip() == "", out)
    out = command(w1, "toggle interval 31")
    check("toggle interval 31: the toggle help", "toggle interval <second> -- set the message flush interval." in out,
          out)

    # A client that exits.
    command(w1, "on 4", prompt="(4) ")
    start1, start2 = w1.last_line(), w2.last_line()
    w1.type(":exit")
    lost = "The connection to client 4 was broken ."
    w1.wait(lost, since=start1)
    w2.wait(lost, since=start2)
    w1.at = w1.wait("(all) ", since=w1.wait(lost, since=start1))
    w2.at = w2.wait("(all) ", since=w2.wait(lost, since=start2))
    check("client 4 gone: both consoles told, both at (all)", True)
    check("client 4's process ended", gone([clients[4]]), clients[4])

    # Help, and what goes to the clients instead.
    for line, shown in (("help", "Commands:"), ("help g", "group -- show all groups."),
                        ("help ge", "HERD provides an interactive control center"),
                        ("help r", "HERD relies on a predefined prompt"), ("h", "Topics:"),
                        ("he", "All commands can be abbreviated by their prefixes.")):
        out = command(w1, line)
        check("%s shows help" % line, shown in out, out)
    out = command(w1, "helpme")
    check("helpme goes to the clients", "0:3 |   bash: helpme: command not found" in out, out)
    out = command(w1, ":help")
    check(":help goes to the clients", "0:3 |   " in out and "Commands:" not in out, out)

    # exit and kquit.
    start = w1.last_line()
    w1.type("exit")
    w1.wait("Really want to quit (current console only)? (y/n) ", since=start)
    w1.type("n")
    w1.wait("(all) ", since=start + 1)
    out = command(w1, "echo still")
    check("exit answered n changed nothing", "0:3 |   still" in out, out)
    w3 = console("c3")
    herd3 = w3.children()
    start = w3.last_line()
    w3.type("exit")
    w3.wait("(y/n) ", since=start)
    w3.type("y")
    w3.wait("$ ", since=start + 1)
    check("exit answered y ended that console", gone(herd3), herd3)
    out = command(w2, "echo second")
    check("the other consoles go on", "0:3 |   second" in out, out)
    record_agents_children()
    consoles = w1.children() + w2.children()
    start1, start2 = w1.last_line(), w2.last_line()
    w1.type("kquit")
    w1.wait("Really want to quit (all processes)? (y/n) ", since=start1)
    w1.type("Y")
    w1.wait("$ ", since=start1 + 1)
    w2.wait("$ ", since=start2 + 1)
    check("kquit ended every console", gone(consoles), consoles)
    check("kquit ended every client", gone(clients), clients)


def dash_scenario():
    w = console("c1")
    first_steps(w)
    client_pids(w)
    interrupt_steps(w)
    kquit(w)


def gdb_scenario():
    w = console("c1")
    out = command(w, "print 1+1")
    check("print 1+1", "0:4 |   $1 = 2" in out, out)
    kquit(w)


def kquit(w):
    record_agents_children()
    consoles = w.children()
    start = w.last_line()
    w.type("kquit")
    w.wait("(y/n) ", since=start)
    w.type("y")
    w.wait("$ ", since=start + 1)
    check("kquit ended the console", gone(consoles), consoles)


def stty_sane(w):
    start = w.last_line()
    w.type("stty -a")
    w.wait("$ ", since=start + 1)
    words = w.text(start).replace("\n", " ").split()
    return "icanon" in words and "echo" in words


def editor_scenario():
    w = console("c1")
    command(w, "cd %dir")
    out = command(w, "pwd")
    check("pwd after cd %dir: one line per client", all("%d |   %s" % (i, d) in out for i, d in enumerate(DIRS)),
          out)
    out = command(w, "echo same")
    check("echo same: one green line", "0:4 |   same" in out and w.colour_of("0:4 |   same") == GREEN, out)
    client_pids(w)
    # Up recalls the last line; Up Up the one before it.
    start = w.last_line()
    w.keys("Up", "Up")
    w.wait("(all) echo same", since=start)
    w.keys("Enter")
    w.at = w.wait("(all) ", since=start + 1)
    check("Up Up recalled echo same", "0:4 |   same" in w.text(start), w.text(start))
    # Tab completes a word of the last output.
    word = "zebra%d" % os.getpid()
    command(w, "echo " + word)
    start = w.last_line()
    w.type("echo zeb", enter=False)
    w.keys("Tab")
    w.wait("(all) echo " + word, since=start)
    w.keys("Enter")
    w.wait("0:4 |   " + word, since=start + 1)
    w.at = w.wait("(all) ", since=start + 1)
    check("Tab completed a word of the last output", True)
    # Ctrl-C while a command runs.
    start = w.last_line()
    w.type("sleep 30")
    time.sleep(1)
    w.keys("C-c")
    w.wait("(all:int) ", since=start)
    check("C-c during sleep 30: the interrupt state", True)
    # The root goes away: the console ends at once, the terminal sane.
    record_agents_children()
    herd = w.children()
    began = time.time()
    os.kill(int(os.environ["ROOT_PID"]), signal.SIGKILL)
    w.wait("$ ", since=start + 1, timeout=10)
    check("the root killed: the console ended at once", time.time() - began < 3, time.time() - began)
    check("... its process is gone", gone(herd), herd)
    check("... and the terminal is sane", stty_sane(w), w.text(start))


def piped_scenario():
    p = subprocess.Popen(["herd", str(SESSION), "-k", str(KEY)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    record(p.pid)
    p.stdin.write(b"echo hi\n")
    p.stdin.flush()
    out = b""
    end = time.time() + 60
    while b"0:4 |   hi\n" not in out and time.time() < end:
        if not select.select([p.stdout], [], [], 1)[0]:
            continue
        b = os.read(p.stdout.fileno(), 4096)
        if not b:
            break
        out += b
    record_agents_children()
    p.stdin.close()
    rest = p.stdout.read()
    p.wait(timeout=60)
    text = (out + rest).decode(errors="replace")
    check("piped: echo hi printed", "0:4 |   hi\n" in text, text)
    check("piped: the console ended with its input", p.returncode == 0, p.returncode)


def main(mode):
    try:
        {"bash": bash_scenario, "dash": dash_scenario, "gdb": gdb_scenario, "editor": editor_scenario,
         "piped": piped_scenario}[mode]()
    except Timeout as e:
        check("scenario %s went on" % mode, False, str(e))
    finally:
        tmux.kill()
    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
