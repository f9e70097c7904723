#!/bin/bash
# A middle agent below a stand-in parent, with a leaf through ssh on
# herd-h2 and a local leaf, running real bash, dash and gdb clients:
# commands down, merged output, start and ready reports up, groups, losses,
# interrupts and the quit of the whole subtree.
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig

cat >"$RIG_TMP/scenario.py" <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, os.environ["RIG_DIR"])
from herd_parent import Parent, clients, node, output, check, key_and_session, verdict

key, session = key_and_session()
tmp = os.environ["RIG_TMP"]

bash = "env PS1=HERD> bash --norc --noprofile --noediting -i"
p = Parent(key, host="127.0.4.1")
middle = subprocess.Popen(["herda", "-a", "1", "-H", "127.0.4.1", "-p", str(p.port), "-k", str(key),
                           "-s", str(session), "-i", "2"])
# Leaf 2 on herd-h2 (ssh): clients 0 and 1 run bash; leaf 3 here: client 2
# runs dash, client 3 gdb, client 4 bash.
leaf2 = clients(2, "herd-h2", 0, 1, dir=lambda i: "%s/d%d" % (tmp, i))
leaf3 = clients(3, "herd-h1", 2, 4, dir=lambda i: "%s/d%d" % (tmp, i))
leaf3[0].update({"client": "env PS1=HERD> dash -i"})
leaf3[1].update({"client": "gdb -q -nx", "client_prompt": "(gdb)"})
for i in range(5):
    os.makedirs("%s/d%d" % (tmp, i), exist_ok=True)
p.accept(1, [(0, -1, node(1, "herd-h1")), (1, 0, leaf2), (2, 0, leaf3)])
p.config({"client": bash, "client_prompt": "HERD>", "interrupt_command": "kill -INT %child_pid"})

shells = [0, 1, 2, 4]
p.group(0, "sh", [(0, 3), (4, 5)])
p.command(0, "sh", "cd %dir; pwd")
frames = p.until_ready(shells, timeout=60)
out = output(frames)
check("cd %dir; pwd: one line per client", all(out.get("%s/d%d\n" % (tmp, i)) == [i] for i in shells), out)
starts = [f[1] for f in frames if f[0] == "S"]
check("one S per client", sorted(starts) == shells, starts)
# Each client's R comes after every D with its output (the middle agent
# passes an R up at once, so another leaf's output may still follow).
early = [c for c in shells
         if min(i for i, f in enumerate(frames) if f == ("R", c)) <
         max(i for i, f in enumerate(frames) if f[0] == "D" and any(c in ids for ids, t in f[2]))]
check("each client's R after its output", not early, (early, frames))
rs = [f[1] for f in frames if f[0] == "R"]
check("one R per client", sorted(rs) == shells, rs)

p.command(0, "sh", "echo same")
out = output(p.until_ready(shells))
check("echo same: one entry with every id", out == {"same\n": shells}, out)

p.command(0, "3", "print 1+1")
out = output(p.until_ready([3], timeout=60))
check("gdb print 1+1", out == {"$1 = 2\n": [3]}, out)

# A group split across the leaves; a repeat changes nothing; an empty one
# erases it.
p.group(0, "g", [(1, 3)])
p.group(0, "g", [(1, 3)])
p.command(0, "g", "echo in-g")
out = output(p.until_ready([1, 2]))
check("group {1,2} across both leaves", out == {"in-g\n": [1, 2]}, out)
p.group(0, "g", [])
p.command(0, "g", "echo gone")
p.command(0, "all", "true")  # a frame for an erased group is dropped
frames = p.until_ready([0, 1, 2, 3, 4])
check("an erased group runs nothing", "gone\n" not in output(frames), frames)

# Interrupt a long command.
start = time.time()
p.command(0, "sh", "sleep 30")
time.sleep(2)
p.interrupt(0, "sh")
p.until_ready(shells, timeout=20)
check("interrupt brings the prompts back early", time.time() - start < 15, time.time() - start)

# One client leaves: its leaf reports it.
p.command(0, "1", "exit")
f = p.next(20)
while f is not None and f[0] != "B":
    f = p.next(20)
check("an exited client goes up as B", f == ("B", [(1, 2)]), f)

# A second console's command waits for the first one on the same clients.
p.command(1, "all", "sleep 2; echo first")
time.sleep(0.5)
p.command(2, "all", "echo second")
frames = p.until_ready([0, 2, 3, 4], timeout=30)
frames += p.until_ready([0, 2, 3, 4], timeout=30)
check("console 1 first, then console 2", output(frames, 1).get("first\n") == [0, 2, 4]
      and output(frames, 2).get("second\n") == [0, 2, 4], frames)
# Each client's last R comes after its own output for console 2.
late = [c for c in (0, 2, 3, 4)
        if max(i for i, f in enumerate(frames) if f == ("R", c)) <
        max(i for i, f in enumerate(frames) if f[0] == "D" and f[1] == 2 and
            any(c in ids for ids, t in f[2]))]
check("console 2's R frames after its output", not late, (late, frames))

# The last client of leaf 2 leaves: the leaf ends without B, and the middle
# reports its clients when its connection closes.
p.command(0, "0", "exit")
f = p.next(20)
while f is not None and f[0] != "B":
    f = p.next(20)
check("a leaf's end goes up from the middle as B", f == ("B", [(0, 1)]), f)

pids = subprocess.run(["pgrep", "-u", str(os.getuid()), "-f", "bash --norc|dash -i|gdb -q"],
                      capture_output=True, text=True).stdout.split()
p.quit()
rest = p.closed(30)
middle.wait(30)
time.sleep(1)
alive = [x for x in pids if os.path.exists("/proc/" + x) and
         open("/proc/%s/stat" % x).read().split(") ")[1][0] != "Z"]
check("quit ends every client", not alive, alive)
sys.exit(verdict())
PY
chown "$RIG_USER" "$RIG_TMP/scenario.py"

(herd_as_user RIG_DIR="$RIG_DIR" RIG_TMP="$RIG_TMP" HERD_KEY="$HERD_KEY" \
  HERD_SESSION="$HERD_SESSION" python3 "$RIG_TMP/scenario.py") || { for a in 1 2 3; do echo "--- log $a"; cat "$(herd_log $a)"; done; fail "scenario"; }
for a in 1 2 3; do
  tail -n 1 "$(herd_log $a)" | grep -q "bye\.$" || fail "agent $a: log does not end with bye."
done
wait_for 10 test -z "$(herd_agents)" || fail "agents left: $(herd_agents)"
echo "herd_subtree: ok"
