#!/bin/bash
# Leaf agents below a stand-in parent: many clients at once, help and enter
# requests, a missing program, interrupts by signal with values from the
# instances file, losses, and the leaf that ends with its last client.
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig

cat >"$RIG_TMP/scenario.py" <<'PY'
import os, signal, subprocess, sys, time
sys.path.insert(0, os.environ["RIG_DIR"])
from herd_parent import Parent, clients, node, output, check, key_and_session, verdict
from herd_peer import file_tag

key, session = key_and_session()
tmp = os.environ["RIG_TMP"]

bash = "env PS1=HERD> bash --norc --noprofile --noediting -i"
def leaf(agent_id, records, config):
    p = Parent(key)
    proc = subprocess.Popen(["herda", "-a", str(agent_id), "-H", "127.0.0.1", "-p", str(p.port),
                             "-k", str(key), "-s", str(session), "-i", "2"])
    p.accept(agent_id, records)
    p.config(config)
    return p, proc

ints = tmp + "/interrupts"
planted = tmp + "/planted"
base = {"client": bash, "client_prompt": "HERD>",
        "interrupt_command": "echo %tag >> " + ints + "; kill -INT %child_pid"}

# 32 clients on one leaf start together.
many = clients(10, "herd-h1", 0, 31, tag=lambda i: "x;touch${IFS}" + planted if i == 3 else "t%d" % i)
p, proc = leaf(10, [(0, -1, many)], base)
start = time.time()
p.command(0, "all", "echo up")
out = output(p.until_ready(range(32), timeout=60))
took = time.time() - start
check("32 bash clients answer", out.get("up\n") == list(range(32)), out)
check("32 clients ready in a few seconds (%.1f s)" % took, took < 6, took)

# Every descriptor of a client is one of its two pipes (bash keeps a copy of
# its input on 255 for itself).
strays = []
for pid in subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split():
    d = "/proc/%s/fd/" % pid
    pipes = {os.readlink(d + "0"), os.readlink(d + "1"), os.readlink(d + "2")}
    strays += [(pid, fd) for fd in os.listdir(d) if fd not in ("0", "1", "2")
               and not (fd == "255" and os.readlink(d + fd) in pipes)]
check("clients hold their pipes only", not strays and len(pipes) == 2, strays)

p.group(0, "five", [(0, 5)])
p.command(0, "five", "cd", kind="H")
out = output(p.until_ready([0]))
check("help goes to the first client only", out and all(ids == [0] for ids in out.values()), out)
p.command(0, "five", "ignored", kind="N")
frames = p.until_ready(range(5))
check("enter without key_enter: a bare newline", output(frames) == {}, frames)

# SIGINT to the leaf: the interrupt command once per busy client; an
# instances value reaches it as one literal word.
p.command(0, "five", "sleep 30")
time.sleep(2)
os.kill(proc.pid, signal.SIGINT)
p.until_ready(range(5), timeout=20)
time.sleep(0.5)
lines = sorted(open(ints).read().split("\n")[:-1])
check("one interrupt per busy client", lines == sorted(["t0", "t1", "t2", "x;touch${IFS}" + planted, "t4"]), lines)
check("an instances value runs nothing", not os.path.exists(planted))

p.quit()
p.closed(30)
check("the leaf ends on Q", proc.wait(30) == 0)

# A missing program: 141 up as E; 140 in the log.
p, proc = leaf(11, [(0, -1, clients(11, "herd-h1", 0, 0))],
               dict(base, client="/nonexistent/herd-client -x"))
p.command(0, "all", "anything")
f = p.next(20)
while f is not None and f[0] != "E":
    f = p.next(20)
check("missing program: 141 goes up", f is not None and "5270-141" in f[1] and "/nonexistent/herd-client -x" in f[1], f)
proc.wait(30)
log = open("/tmp/.herda.11.log.%d.%d" % (session, file_tag(key, session))).read()
check("missing program: 140 in the log", "5270-140  Client '/nonexistent/herd-client' not found." in log, log)

# Losses: client 0 leaves (B); a console seen afterwards does not wait for
# it; the exit of the last client ends the leaf without B.
p, proc = leaf(12, [(0, -1, clients(12, "herd-h1", 0, 1))], base)
p.command(0, "all", "echo a")
out = output(p.until_ready([0, 1]))
check("both clients run", out.get("a\n") == [0, 1], out)
p.command(0, "0", "exit")
f = p.next(20)
while f is not None and f[0] != "B":
    f = p.next(20)
check("client 0's exit goes up as B", f == ("B", [(0, 1)]), f)
p.command(5, "all", "echo b")
out = output(p.until_ready([1], timeout=30), console=5)
check("a later console's all leaves client 0 out", out == {"b\n": [1]}, out)
p.command(5, "all", "exit")
rest = p.closed(20)
check("the last client's end ends the leaf without B", rest is not None and not [f for f in rest if f[0] == "B"], rest)
proc.wait(30)
sys.exit(verdict())
PY
chown "$RIG_USER" "$RIG_TMP/scenario.py"

(herd_as_user RIG_DIR="$RIG_DIR" RIG_TMP="$RIG_TMP" HERD_KEY="$HERD_KEY" \
  HERD_SESSION="$HERD_SESSION" python3 "$RIG_TMP/scenario.py") || { for a in 10 11 12; do echo "--- log $a"; tail -n 40 "$(herd_log $a)"; done; fail "scenario"; }
for a in 10 12; do
  tail -n 1 "$(herd_log $a)" | grep -q "bye\.$" || fail "agent $a: log does not end with bye."
done
! ps -eo stat,user,comm | grep -E "^Z" | grep -q "$RIG_USER" || fail "zombies left"
wait_for 10 test -z "$(herd_agents)" || fail "agents left: $(herd_agents)"
echo "herd_leaves: ok"
