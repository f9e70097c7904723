# A debugger driver for tests, standing in for a parallel debugger: run
# inside gdb (gdb -nx -batch -x drive.py --args jobrun ...).  It breaks at
# qv_dbg_breakpoint; at event 1 of the steps named in DRIVE_STOP_STEPS (a
# comma list of step numbers, counted from 1; "all" for every step) it sets
# qv_dbg_stoptask; at event 2 it records what it finds (the debugger
# tables, the attach file, each task's state and whether it has run, and a
# second gdb attached to the first task), continues the tasks and lets
# jobrun finish.  The findings go to DRIVE_OUT as JSON; the driver checks
# nothing itself.
#
#   DRIVE_OUT          the findings file
#   DRIVE_STOP_STEPS   steps to start stopped ("all" by default)
#   DRIVE_RAN_GLOB     a glob of files the tasks create once they run
#   DRIVE_ATTACH_VIA   a directory: ask the caller to attach instead (for
#                      machines that forbid attaching as the job user); the
#                      driver writes PID to DIR/request and waits for
#                      DIR/done holding the attaching gdb's output
import glob
import json
import os
import re
import signal
import subprocess
import time

import gdb

out_path = os.environ["DRIVE_OUT"]
stop_steps = os.environ.get("DRIVE_STOP_STEPS", "all")
ran_glob = os.environ.get("DRIVE_RAN_GLOB", "")
attach_via = os.environ.get("DRIVE_ATTACH_VIA", "")
findings = {"events": [], "steps": 0}


def value(expr):
    return int(gdb.parse_and_eval(expr))


def stop_this_step(step):
    return stop_steps == "all" or str(step) in stop_steps.split(",")


def proc_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
        return text[text.rindex(")") + 2]
    except (OSError, ValueError):
        return "gone"


def attach_output(pid):
    cmd = ["gdb", "-nx", "-batch", "-p", str(pid), "-ex", "p/x $pc", "-ex", "bt", "-ex", "detach"]
    if not attach_via:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return r.stdout.decode(errors="replace")
    with open(os.path.join(attach_via, "request.tmp"), "w") as f:
        f.write("%d\n" % pid)
    os.rename(os.path.join(attach_via, "request.tmp"), os.path.join(attach_via, "request"))
    done = os.path.join(attach_via, "done")
    for _ in range(1200):
        if os.path.exists(done):
            with open(done) as f:
                return f.read()
        time.sleep(0.05)
    return ""


def mapping_of(pid, pc):
    try:
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                parts = line.split()
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                if lo <= pc < hi:
                    return parts[5] if len(parts) > 5 else ""
    except OSError:
        pass
    return ""


def second_event():
    count = value("qv_dbg_count")
    ev = {"event": 2, "step": findings["steps"], "count": count}
    ev["pids_valid"] = value("qv_dbg_pids_valid")
    ev["pids"] = [value("qv_dbg_pids[%d]" % t) for t in range(count)]
    ev["hosts"] = [".".join(str(value("qv_dbg_hosts[%d]" % (4 * t + b)) & 255) for b in range(4))
                   for t in range(count)]
    ev["executables"] = [gdb.parse_and_eval("qv_dbg_executables[%d]" % t).string() for t in range(count)]
    name = "/tmp/.qvx.%d.attach.cfg" % gdb.selected_inferior().pid
    try:
        with open(name) as f:
            ev["attach_file"] = f.read()
    except OSError as e:
        ev["attach_file"] = "unreadable: %s" % e
    ev["states"] = [proc_state(p) for p in ev["pids"]]
    ev["ran_before"] = sorted(glob.glob(ran_glob)) if ran_glob else []
    if ev["pids"]:
        pid = ev["pids"][0]
        text = attach_output(pid)
        ev["attach_gdb"] = text
        m = re.search(r"\$1 = (0x[0-9a-f]+)", text)
        ev["attach_pc_mapping"] = mapping_of(pid, int(m.group(1), 16)) if m else ""
        ev["state_after_detach"] = proc_state(pid)
    for p in ev["pids"]:
        try:
            os.kill(p, signal.SIGCONT)
        except OSError as e:
            ev.setdefault("continue_errors", []).append(str(e))
    findings["events"].append(ev)




gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set follow-fork-mode parent")
gdb.execute("set detach-on-fork on")
gdb.execute("break qv_dbg_breakpoint")
gdb.execute("run")
while True:
    try:
        inferior_alive = gdb.selected_inferior().pid != 0
    except gdb.error:
        inferior_alive = False
    if not inferior_alive:
        break
    event = value("qv_dbg_debugevent")
    if event == 1:
        findings["steps"] += 1
        stop = stop_this_step(findings["steps"])
        findings["events"].append({"event": 1, "step": findings["steps"], "stoptask": 1 if stop else 0})
        if stop:
            gdb.execute("set var qv_dbg_stoptask = 1")
    elif event == 2:
        second_event()
    try:
        gdb.execute("continue")
    except gdb.error:
        break
code = gdb.parse_and_eval("$_exitcode")
findings["exit_code"] = None if code.type.code == gdb.TYPE_CODE_VOID else int(code)
with open(out_path + ".tmp", "w") as f:
    json.dump(findings, f, indent=1)
os.rename(out_path + ".tmp", out_path)
