#!/usr/bin/env python3
"""Measurements of the distributed shell's benchmark (bench/herd.sh runs it).

    herd-bench.py measure --work DIR --size N --reps R --start-reps S
                          --label TEXT --out FILE [--no-herd]
        Runs as the benchmark user.  With N bash clients spread over the 8
        loopback hosts: S session start-ups (a fresh root agent each, timed
        from its start until the first command's output and prompt in a real
        console on a pseudo-terminal); then, on the last session (warm: its
        clients were started by that first command), R repetitions of each
        command, in turn through the console, `clush -b`, `pdsh | dshbak -c`
        and the floor (N bash processes started at once).  Writes the
        samples, in seconds, as JSON to FILE.
    herd-bench.py table FILE...
        Prints the table of medians and 95th percentiles, and the ratios,
        from the files of `measure`.

DIR holds bin/herda, bin/herd, bin/herd-rsh, bin/forkexec, herd.cfg and
ssh_config (the loopback host aliases); bench/herd.sh prepares it.
"""
import argparse
import fcntl
import json
import math
import os
import pty
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import termios
import time

COMMANDS = ["uname -s", "echo $$"]
HOSTS = 8
COMMAND_LIMIT = 120.0  # seconds; a command that takes longer is a failure
START_LIMIT = 120.0

now = time.monotonic


class Failure(Exception):
    pass


# --- the environment of everything the benchmark starts ----------------------

def base_env(work):
    env = {
        "HOME": os.environ.get("HOME", work),
        "USER": os.environ.get("USER", ""),
        "LOGNAME": os.environ.get("LOGNAME", ""),
        "PATH": f"{work}/bin:/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "TERM": "xterm",
        "HERD_BENCH_SSH_CONFIG": f"{work}/ssh_config",
    }
    return env


# --- merged output as the console prints it ----------------------------------

ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
# "0:3 5 |   text": the client ids (runs a:b), the separator, the text.
MERGED = re.compile(r"((?:\d+(?::\d+)?\s)+)\s*\|   ([^\r\n]*)")


def id_count(ids):
    count = 0
    for run in ids.split():
        first, _, last = run.partition(":")
        count += int(last or first) - int(first) + 1
    return count


def covered(text, command):
    """Clients whose expected output the printed text holds, and where the
    last such line ends."""
    count, end = 0, -1
    for m in MERGED.finditer(text):
        line = m.group(2).strip()
        if (command == "uname -s" and line == "Linux") or (command == "echo $$" and line.isdigit()):
            count += id_count(m.group(1))
            end = m.end()
    return count, end


class Console:
    """A real `herd` on a pseudo-terminal that is its controlling terminal."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        self.seen = b""

    def pump(self, seconds):
        """Reads what is there within SECONDS; False at the end of output."""
        r, _, _ = select.select([self.fd], [], [], max(0.0, seconds))
        if not r:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        if not data:
            return False
        self.seen += data
        return True

    def text(self, start=0):
        return ESCAPE.sub("", self.seen[start:].decode("utf-8", "replace"))

    def expect(self, want, seconds, start=0):
        end = now() + seconds
        while want not in self.text(start):
            if now() > end or not self.pump(end - now()):
                raise Failure(f"console: no {want!r} within {seconds} s; it printed: "
                              f"{self.text(start)[-400:]!r}")
        return now()

    def send(self, text):
        os.write(self.fd, text.encode())

    def run(self, command, clients):
        """Types COMMAND, then times Enter: until the output of all clients
        is printed, and until the prompt is back."""
        mark = len(self.seen)
        self.send(command)
        self.expect(command, 10, mark)
        mark = len(self.seen)
        start = now()
        self.send("\r")
        end = start + COMMAND_LIMIT
        out = None
        while True:
            text = self.text(mark)
            if out is None:
                count, last = covered(text, command)
                if count >= clients:
                    out = now() - start
            if out is not None and "(all) " in text[last:]:
                return out, now() - start
            if now() > end or not self.pump(end - now()):
                raise Failure(f"console: {command!r} did not finish; it printed: {text[-400:]!r}")

    def alive(self):
        if self.pid and os.waitpid(self.pid, os.WNOHANG)[0]:
            self.pid = 0
        return self.pid != 0

    def close(self):
        """Waits for the console's end (killed after 10 s); True when it ended
        by itself."""
        end = now() + 10
        while now() < end and self.alive():
            self.pump(0.05)
        ended = not self.alive()
        if not ended:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.pid = 0
        os.close(self.fd)
        return ended


# --- the session's processes ------------------------------------------------

def own_processes():
    uid = os.getuid()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.stat(f"/proc/{name}").st_uid == uid:
                    yield int(name)
            except OSError:
                pass


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [w.decode("utf-8", "replace") for w in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def option(words, name):
    return words[words.index(name) + 1] if name in words[:-1] else None


def session_agents(session):
    """The agents of this session: herda with its session number (children
    get the key on their input, so it is in no argument list)."""
    found = []
    for pid in own_processes():
        words = cmdline(pid)
        if words and os.path.basename(words[0]) == "herda" and option(words, "-s") == str(session):
            found.append(pid)
    return found


def children_of(pids):
    pids = set(pids)
    return [p for p in own_processes() if parent(p) in pids]


def cpu_seconds(pids):
    """CPU time of the processes so far, all their threads."""
    total = 0.0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/sched") as f:
                    for line in f:
                        if line.startswith("se.sum_exec_runtime"):
                            total += float(line.split(":")[1]) / 1000.0
                            break
            except OSError:
                pass
    return total


def running(pids):
    """Those of the processes that still run (a zombie has ended)."""
    left = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    left.append(pid)
        except (OSError, IndexError):
            pass
    return left


class Session:
    """A root agent over N clients, started by the benchmark user."""

    def __init__(self, args, session, key):
        self.args, self.session, self.key = args, session, key
        self.env = base_env(args.work)
        self.socket = f"/tmp/.herdsock.{session}"
        self.console = None
        self.processes = []
        self.notes = []

    def start(self):
        """Times the start: root agent until the first command's output and prompt."""
        a = self.args
        if os.path.exists(self.socket):
            raise Failure(f"{self.socket} exists already")
        out = open(f"{a.work}/root.{self.session}.out", "wb")
        start = now()
        self.root = subprocess.Popen(
            [f"{a.work}/bin/herda", "-a", "0", "-c", "herd.cfg", "-I", f"instances.{a.size}",
             "-s", str(self.session), "-k", str(self.key), "-r", f"{a.work}/bin/herd-rsh"],
            cwd=a.work, env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
            start_new_session=True)
        out.close()
        end = start + START_LIMIT
        while not os.path.exists(self.socket):
            if self.root.poll() is not None:
                raise Failure(f"the root agent ended ({self.root.returncode}) before its socket was there")
            if now() > end:
                raise Failure("no console socket")
            time.sleep(0.002)
        self.console = Console([f"{a.work}/bin/herd", str(self.session), "-k", str(self.key)], self.env)
        self.console.expect("(all) ", START_LIMIT)
        handshake = now() - start
        out, prompt = self.console.run(COMMANDS[0], a.size)
        self.agents = session_agents(self.session)
        self.processes = self.agents + children_of(self.agents)
        return handshake, handshake + out, handshake + prompt

    def stop(self):
        """kquit, answered yes; without that command, the last console's end
        ends the session.  Every process of the session must end."""
        c = self.console
        if c is not None and c.alive():
            mark = len(c.seen)
            c.send("kquit\r")
            end = now() + 10
            while "(y/n)" not in c.text(mark) and "(all) " not in c.text(mark):
                if now() > end or not c.pump(end - now()):
                    break
            if "(y/n)" in c.text(mark):
                c.send("y\r")
            else:
                self.notes.append("no kquit in the console: the session ends with its console")
                os.kill(c.pid, signal.SIGHUP)
            if not c.close():
                self.notes.append("the console did not end by itself: killed")
        end = now() + 15
        while now() < end and (self.root.poll() is None or running(self.processes)):
            time.sleep(0.05)
        left = running(self.processes)
        if self.root.poll() is None:
            left.append(self.root.pid)
        if left:
            self.notes.append(f"processes left after kquit, killed: {left}")
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.root.wait()
        if os.path.exists(self.socket):
            self.notes.append(f"{self.socket} left after the session")


# --- the other tools ---------------------------------------------------------

def timed(argvs, env, check):
    """Runs a pipeline of the commands ARGVS; seconds from its start until
    every process ended and its output was read, and the CPU time of the
    processes and of all they waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = now()
    procs, stdin = [], subprocess.DEVNULL
    for i, argv in enumerate(argvs):
        p = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE if i == len(argvs) - 1 else None)
        if stdin is not subprocess.DEVNULL:
            stdin.close()
        stdin = p.stdout
        procs.append(p)
    try:
        output, errors = procs[-1].communicate(timeout=COMMAND_LIMIT)
    except subprocess.TimeoutExpired:
        for p in procs:
            p.kill()
        raise Failure(f"{argvs[0][0]}: no end within {COMMAND_LIMIT} s")
    codes = [p.wait() for p in procs]
    elapsed = now() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    text = output.decode("utf-8", "replace")
    if any(codes) or not check(text):
        raise Failure(f"{argvs[0][0]}: exit {codes}, output {text[-300:]!r}, errors {errors[-300:]!r}")
    return elapsed, cpu


def output_check(command, clients):
    def check(text):
        lines = [line.strip() for line in text.splitlines()]
        if command == "uname -s":
            return "Linux" in lines
        return len({line for line in lines if line.isdigit()}) == clients
    return check


def tools(args, command):
    n, work = args.size, args.work
    nodes = f"herdb-[1-{n}]"
    env = base_env(work)
    check = output_check(command, n)
    pdsh_env = dict(env, PDSH_SSH_ARGS_APPEND=f"-F {work}/ssh_config")
    return {
        "clush": lambda: timed([["clush", "-b", "-f", str(n), "-w", nodes, "-o", f"-F {work}/ssh_config",
                                 command]], env, check),
        "pdsh": lambda: timed([["pdsh", "-R", "ssh", "-f", str(n), "-w", nodes, command],
                               ["dshbak", "-c"]], pdsh_env, check),
        "floor": lambda: timed([[f"{work}/bin/forkexec", str(n), "/bin/bash", "--norc", "--noprofile",
                                 "-c", command]], env, check),
    }


# --- measure -----------------------------------------------------------------

def measure(args):
    samples = {}
    failures = {}
    notes = []

    def add(name, value):
        samples.setdefault(name, []).append(value)

    def attempt(name, what):
        try:
            return what()
        except Failure as e:
            failures[name] = failures.get(name, 0) + 1
            notes.append(f"{name}: {e}")
            return None

    key = int.from_bytes(os.urandom(3), "big") + 1
    session = args.session
    warm = None
    if not args.no_herd:
        for r in range(args.start_reps):
            s = Session(args, session + r, key)
            try:
                handshake, out, prompt = s.start()
                add("start handshake", handshake)
                add("start out", out)
                add("start prompt", prompt)
            except Failure as e:
                failures["start"] = failures.get("start", 0) + 1
                notes.append(f"start: {e}")
                s.stop()
                notes.extend(s.notes)
                continue
            if r < args.start_reps - 1:
                s.stop()
                notes.extend(s.notes)
            else:
                warm = s
        if warm is None:
            notes.append("no session started: no console measurements")

    for r in range(args.reps):
        for command in COMMANDS:
            if warm is not None:
                before = cpu_seconds(warm.agents)
                result = attempt(f"herd {command}", lambda: warm.console.run(command, args.size))
                if result:
                    add(f"herd out {command}", result[0])
                    add(f"herd prompt {command}", result[1])
                    add(f"herd cpu {command}", cpu_seconds(warm.agents) - before)
            for name, run in tools(args, command).items():
                result = attempt(f"{name} {command}", run)
                if result:
                    add(f"{name} {command}", result[0])
                    add(f"{name} cpu {command}", result[1])
    if warm is not None:
        warm.stop()
        notes.extend(warm.notes)
    with open(args.out, "w") as f:
        json.dump({"label": args.label, "size": args.size, "reps": args.reps,
                   "start_reps": args.start_reps, "samples": samples,
                   "failures": failures, "notes": notes}, f, indent=1)


# --- table -------------------------------------------------------------------

def median(values):
    v = sorted(values)
    if not v:
        return None
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


def p95(values):
    v = sorted(values)
    return v[max(0, math.ceil(0.95 * len(v)) - 1)] if v else None


def cell(values):
    if not values:
        return "-"
    return f"{median(values) * 1000:.0f}/{p95(values) * 1000:.0f}"


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return "-"
    return f"{a / b:.2f}"


def ms0(value):
    return "-" if value is None else f"{value * 1000:.0f}"


def table(files):
    results = [json.load(open(f)) for f in files]
    if not results:
        return
    reps = sorted({r["reps"] for r in results})
    start_reps = sorted({r["start_reps"] for r in results})
    print(f"distributed shell: milliseconds, median/95th percentile of {'/'.join(map(str, reps))} runs "
          f"({'/'.join(map(str, start_reps))} for the start-up); N bash clients over {HOSTS} loopback hosts;")
    print("herd: a real console on a pseudo-terminal, from Enter until the merged output is printed (out)")
    print("and until the prompt is back (prompt); start-up: from the root agent's start until the first")
    print("command's output and prompt; clush -b -f N and pdsh -R ssh -f N | dshbak -c over N ssh")
    print("connections; floor: N bash --norc --noprofile -c CMD at once; ratios of medians;")
    print("cl clush, pd pdsh|dshbak, prm herd prompt, fl floor; last columns: CPU milliseconds per command,")
    print("median: herd = all of the session's agents, clush and pdsh with their ssh clients;")
    print("run: the run's label (bench/herd.sh: BENCH_HERD_LABEL, by default the commit)")
    fmt = ("{:<8} {:>4} {:<8} {:>10} {:>11} {:>10} {:>11} {:>7} |" + " {:>6}" * 8 + " | {:>6} {:>6} {:>6}")
    print(fmt.format("run", "N", "command", "herd out", "herd prompt", "clush -b", "pdsh|dshbak", "floor",
                     "cl/out", "pd/out", "cl/prm", "pd/prm", "out/fl", "prm/fl", "cl/fl", "pd/fl",
                     "herd", "clush", "pdsh"))
    for r in results:
        s = r["samples"]
        g = lambda name: s.get(name, [])
        m = lambda name: median(g(name))
        print(fmt.format(r["label"], r["size"], "start-up", cell(g("start out")), cell(g("start prompt")),
                         *[""] * 14))
        for c in COMMANDS:
            out, prompt = m(f"herd out {c}"), m(f"herd prompt {c}")
            clush, pdsh, floor = m(f"clush {c}"), m(f"pdsh {c}"), m(f"floor {c}")
            print(fmt.format("", "", c, cell(g(f"herd out {c}")), cell(g(f"herd prompt {c}")),
                             cell(g(f"clush {c}")), cell(g(f"pdsh {c}")), cell(g(f"floor {c}")),
                             ratio(clush, out), ratio(pdsh, out), ratio(clush, prompt), ratio(pdsh, prompt),
                             ratio(out, floor), ratio(prompt, floor), ratio(clush, floor), ratio(pdsh, floor),
                             *(ms0(m(f"{t} cpu {c}")) for t in ("herd", "clush", "pdsh"))))
    print("start-up, from the root agent's start until the console's first prompt: " + ", ".join(
        f"{r['label']} N={r['size']} {cell(r['samples'].get('start handshake', []))}" for r in results))
    for r in results:
        for name, count in sorted(r["failures"].items()):
            print(f"failed: {r['label']} N={r['size']} {name}: {count} run(s)")
        counts = {}
        for note in r["notes"]:
            counts[note] = counts.get(note, 0) + 1
        for note, count in counts.items():
            print(f"note: {r['label']} N={r['size']}: {note}" + (f" ({count} times)" if count > 1 else ""))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    m = sub.add_parser("measure")
    m.add_argument("--work", required=True)
    m.add_argument("--size", type=int, required=True)
    m.add_argument("--reps", type=int, default=20)
    m.add_argument("--start-reps", type=int, default=5)
    m.add_argument("--label", default="herd")
    m.add_argument("--session", type=int, required=True)
    m.add_argument("--out", required=True)
    m.add_argument("--no-herd", action="store_true")
    t = sub.add_parser("table")
    t.add_argument("files", nargs="*")
    args = p.parse_args()
    if args.what == "measure":
        with open(f"{args.work}/instances.{args.size}", "w") as f:
            f.write("host dir\n")
            for i in range(args.size):
                f.write(f"herd-h{i % HOSTS + 1} {args.work}\n")
        measure(args)
    else:
        table(args.files)


if __name__ == "__main__":
    main()
