# Helpers of the end-to-end tests of the switch windows (bash; source after
# lib.sh).  The test network-services library is installed where the daemon
# looks for the real one (removed again at the end), and its test directory
# is emptied:
#
#   fabricd_install [LIBRARY]     installs the built test library (or LIBRARY)
#                                 at PM_FABRICD_LIB; sets FABRICD_LIB and
#                                 FABRICD_DIR (control file, call log)
#   fabricd_uninstall             removes the installed library
#   fabricd_control LINE...       writes the control file (no LINE: empty)
#   fabricd_calls CALL            the call log's lines of CALL
#   fabricd_table_check KEY       checks every loaded window table of job key
#                                 KEY against the reservations of the log

fabricd_install() {
  local from=${1:-$PM_BUILD_DIR/tests/fakes/fabricd/libfabricd.so} made probe
  FABRICD_LIB=$(sed -n 's/^#define PM_FABRICD_LIB "\(.*\)"$/\1/p' "$PM_BUILD_DIR/generated/pm_paths.h")
  FABRICD_DIR=$(sed -n 's/^PM_FABRICD_TEST_DIR:[A-Z]*=//p' "$PM_BUILD_DIR/CMakeCache.txt")
  [ -n "$FABRICD_LIB" ] && [ -n "$FABRICD_DIR" ] || fail "no network-services library path in the build"
  if [ -z "${FABRICD_INSTALLED:-}" ]; then
    [ ! -e "$FABRICD_LIB" ] || { echo "skipped: a network-services library is installed at $FABRICD_LIB"; exit 77; }
    # The directories made here go again at the end (only those).
    made=""
    probe=$(dirname "$FABRICD_LIB")
    while [ ! -d "$probe" ]; do made=$probe; probe=$(dirname "$probe"); done
    mkdir -p "$(dirname "$FABRICD_LIB")"
    rig_cleanup "rm -f '$FABRICD_LIB'"
    [ -z "$made" ] || rig_cleanup "rm -rf '$made'"
    FABRICD_INSTALLED=1
  fi
  install -m 0644 "$from" "$FABRICD_LIB"
  rm -rf "$FABRICD_DIR"
  mkdir -m 0755 -p "$FABRICD_DIR"
  : >"$FABRICD_DIR/control"
}

fabricd_uninstall() { rm -f "$FABRICD_LIB"; }

fabricd_control() {
  : >"$FABRICD_DIR/control"
  local l
  for l in "$@"; do printf '%s\n' "$l" >>"$FABRICD_DIR/control"; done
  rm -f "$FABRICD_DIR"/calls.log "$FABRICD_DIR"/pairs.*
}

fabricd_calls() { grep " $1 " "$FABRICD_DIR/calls.log" 2>/dev/null || true; }

# Rebuilds each loaded table from the reservations in the log (every task
# of the job with its window, node and device) and compares the bytes.
fabricd_table_check() {
  python3 - "$FABRICD_DIR/calls.log" "$1" "$(id -u "$RIG_USER")" <<'EOF'
import re, struct, sys
log, key, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
res = {}     # node -> list of (ntasks, per_task, windows) in order
loads = []   # (pid, node, device, table bytes)
pids = {}    # node -> daemon pid
for line in open(log):
    f = dict(x.split('=', 1) for x in line.split() if '=' in x)
    node = int(f['node'])
    if ' reserve_any_window ' in line and f['rc'] == '0':
        assert int(f['key']) == key and int(f['uid']) == uid, line
        res.setdefault(node, []).append((int(f['ntasks']), int(f['per_task']), [int(w) for w in f['windows'].split(',')]))
        pids[node] = int(f['pid'])
    if ' load_wtab ' in line and f['rc'] == '0':
        loads.append((int(f['pid']), node, f['device'], bytes.fromhex(f['table'])))
nodes = sorted(res)
# Tasks: each node's daemon serves its tasks in order; tasks are numbered by
# node in host-list order (the callers' host lists keep a node's tasks together).
slots = sum(r[1] for r in res[nodes[0]])
entries = []  # per task: node, windows per slot, devices per slot
for n in nodes:
    ntasks = res[n][0][0]
    for i in range(ntasks):
        wins, devs = [], []
        for r, (nt, per, ws) in enumerate(res[n]):
            for s in range(per):
                wins.append(ws[s * nt + i]); devs.append('fab%d' % r)
        entries.append((n, wins, devs))
nprocs = len(entries)
netids = [4294967303 + r for r in range(len(res[nodes[0]]))]
per_node = {}
for pid, node, dev, table in loads:
    t = per_node.setdefault(node, 0); per_node[node] = t + 1
    layer = 0 if t < res[nodes[0]][0][1] else 1
    head = struct.pack('<HHIqII', nprocs, key, uid, netids[layer], pids[node], 0)
    body = b''
    for k, (n, wins, devs) in enumerate(entries):
        e = struct.pack('<HHI', k, wins[t], n) + devs[t].encode()
        body += e + bytes(112 - len(e))
    if table != head + body:
        sys.exit('table %d of node %d differs:\n got  %s\n want %s' % (t, node, table.hex(), (head + body).hex()))
    if dev != 'fab%d' % layer:
        sys.exit('table %d of node %d was loaded for device %s' % (t, node, dev))
for n in nodes:
    if per_node.get(n, 0) != slots:
        sys.exit('node %d loaded %d tables, not %d' % (n, per_node.get(n, 0), slots))
EOF
}
