#!/bin/bash
# Leaf configuration files: a middle agent writes them for the leaves an
# outside launcher starts (here and through ssh); a leaf started with -e
# waits for its file, reads it only when it is private to its user, and
# removes it.
source "$(dirname "$0")/../rig/herd-lib.sh"
herd_rig
S=$HERD_SESSION K=$HERD_KEY T=$HERD_TAG
leaf_file() { echo "/tmp/.herda.$1.cfg.$S.$T"; }
rig_cleanup "rm -f /tmp/.herda.*.cfg.$S.$T"

cat >"$RIG_TMP/scenario.py" <<'PY'
import os, stat, subprocess, sys, time
sys.path.insert(0, os.environ["RIG_DIR"])
from herd_parent import Parent, clients, node, output, check, key_and_session, verdict
from herd_peer import file_tag

key, session = key_and_session()
tag = file_tag(key, session)
def path(i):
    return "/tmp/.herda.%d.cfg.%d.%d" % (i, session, tag)
config = {"client": "env PS1=HERD> dash -i", "client_prompt": "HERD>"}

# The writer: a middle agent whose leaves are left to an outside launcher.
p = Parent(key, host="127.0.4.1")
middle = subprocess.Popen(["herda", "-a", "1", "-H", "127.0.4.1", "-p", str(p.port), "-k", str(key),
                           "-s", str(session), "-i", "2"])
p.accept(1, [(0, -1, node(1, "herd-h1")), (1, 0, clients(2, "herd-h2", 0, 0)),
             (2, 0, clients(3, "herd-h1", 1, 1))], flag=0)
end = time.time() + 30
while time.time() < end and not all(os.path.exists(path(i)) and
                                    open(path(i)).read().count("\n") == 4 for i in (0, 1)):
    time.sleep(0.2)
log = open("/tmp/.herda.1.log.%d.%d" % (session, tag)).read()
port = [l for l in log.split("\n") if "Binding host herd-h1 at port" in l][0].split()[-1].rstrip(".")
for i, agent in ((0, 2), (1, 3)):
    st = os.lstat(path(i))
    text = open(path(i)).read()
    want = ("# configuration file for leaf agent\nserver_host = herd-h1\nserver_port = %s\n"
            "agent_id = %d\n" % (port, agent))
    check("leaf file %d: four lines, 0600, %s" % (i, "through ssh" if i == 0 else "here"),
          text == want and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.getuid(), (text, oct(st.st_mode)))
# The outside launcher.
leaves = [subprocess.Popen(["herda", "-e", "-t", "MP_CHILD", "-s", str(session), "-k", str(key)],
                           env=dict(os.environ, MP_CHILD=str(i))) for i in (0, 1)]
p.config(config)
p.command(0, "all", "echo launched")
out = output(p.until_ready([0, 1], timeout=60))
check("outside-launched leaves run their clients", out.get("launched\n") == [0, 1], out)
check("leaf files are gone after reading", not os.path.exists(path(0)) and not os.path.exists(path(1)))
p.quit()
p.closed(30)
middle.wait(30)
check("leaves end", all(l.wait(30) == 0 for l in leaves))
sys.exit(verdict())
PY
chown "$RIG_USER" "$RIG_TMP/scenario.py"
(herd_as_user RIG_DIR="$RIG_DIR" RIG_TMP="$RIG_TMP" HERD_KEY="$K" HERD_SESSION="$S" \
  python3 "$RIG_TMP/scenario.py") || { for a in 1 2 3; do echo "--- log $a"; tail -n 30 "$(herd_log $a)"; done; fail "writer"; }

# The reader, with shortened waits: a file written in two steps 2 s apart.
cat >"$RIG_TMP/reader.py" <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, os.environ["RIG_DIR"])
from herd_parent import Parent, clients, output
from herd_peer import file_tag
key, session = int(os.environ["HERD_KEY"]), int(os.environ["HERD_SESSION"])
path = "/tmp/.herda.7.cfg.%d.%d" % (session, file_tag(key, session))
p = Parent(key)
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, b"# configuration file for leaf agent\n")
leaf = subprocess.Popen(["herda", "-e", "-t", "7", "-s", str(session), "-k", str(key)])
time.sleep(2)
os.write(fd, ("server_host = 127.0.0.1\nserver_port = %d\nagent_id = 9\n" % p.port).encode())
os.close(fd)
p.accept(9, [(0, -1, clients(9, "herd-h1", 7, 7))])
gone = not os.path.exists(path)
p.quit()
p.closed(30)
sys.exit(0 if gone and leaf.wait(30) == 0 else 1)
PY
chown "$RIG_USER" "$RIG_TMP/reader.py"
(HERD_WAIT_PERCENT=10 herd_as_user RIG_DIR="$RIG_DIR" HERD_KEY="$K" HERD_SESSION="$S" \
  python3 "$RIG_TMP/reader.py") || fail "a file written in two steps was not read"
echo "ok   a file written in two steps"

# Files that are not read: each case leaves the agent with status 1 and its
# reason on standard output.
good="server_host = 127.0.0.1\nserver_port = 1\nagent_id = 9\n"
(herd_as_user sh -c "printf '$good' > $RIG_TMP/target; chmod 600 $RIG_TMP/target")
(herd_as_user ln -s "$RIG_TMP/target" "$(leaf_file 21)")
printf "$good" >"$(leaf_file 22)"; chmod 600 "$(leaf_file 22)"          # root's own
(herd_as_user sh -c "umask 022; printf '$good' > $(leaf_file 23)")  # 0644
(herd_as_user sh -c "umask 077; printf 'server_host = h\nserver_port = 1\n' > $(leaf_file 24)")
declare -A want=(
  [20]="Can't find config file $(leaf_file 20)."
  [21]="symbolic link"
  [22]="belongs to another user"
  [23]="group or others have access to it"
  [24]="agent_id field is missing in $(leaf_file 24)."
)
pids=()
for t in 20 21 22 23 24; do
  (HERD_WAIT_PERCENT=1 herd_as_user herda -e -t $t -s "$S" -k "$K") >"$RIG_TMP/out.$t" 2>&1 &
  pids[$t]=$!
done
for t in 20 21 22 23 24; do
  rc=0; wait "${pids[$t]}" || rc=$?
  [ "$rc" = 1 ] || fail "case $t: status $rc: $(cat "$RIG_TMP/out.$t")"
  grep -qF -- "${want[$t]}" "$RIG_TMP/out.$t" || fail "case $t: $(cat "$RIG_TMP/out.$t")"
  echo "ok   refused $t: $(tail -n 1 "$RIG_TMP/out.$t")"
done
[ -e "$(leaf_file 24)" ] || fail "an incomplete file was removed"
[ "$(cat "$RIG_TMP/target")" = "$(printf "$good")" ] || fail "the symlink's target changed"
echo "herd_leaffile: ok"
