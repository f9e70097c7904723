// Debugger start and attach data: the symbols a parallel debugger reads and
// writes by name, the attach file and the waits for the daemons' reports.
#pragma once

#include <cstdint>

extern "C" {
// Empty; the debugger keeps its breakpoint here.
void qv_dbg_breakpoint(void);

extern volatile int32_t qv_dbg_count;       // task count of the step
extern volatile int32_t qv_dbg_debugevent;  // 1 first stop point, 2 tasks stopped
extern volatile int32_t qv_dbg_stoptask;    // set by the debugger: stop the tasks
extern volatile int32_t qv_prbl_stoptask;   // _MP_DBG_STOPTASK was set
}

// 1 when the attach file of the step could not be created (already reported).
extern int attach_file_error;

// Allocates the per-task debugger tables anew for count tasks.  Returns 0,
// or -1 after a message.
int pm_dbg_alloc_tables(int count);

// Collects the attach data of every task, writes the attach file and sends
// SSM_ATTACH_DONE.  Returns 0, -1, or a negative read result.
int pm_collect();

// Waits for SSM_CHILD_STOPPED from every first-level daemon.  Returns 0,
// -1, or a negative read result.
int pm_children_stopped();

// The attach file of the current step ("" when none was created).
extern char attach_file_name[64];
// Removes the attach file (async-signal-safe: used by the signal handlers
// that end the process, and at every exit).
void pm_remove_attach_file();

extern "C" {
// Written by the debugger: the file pm_exit removes.
extern char ckpt_dbg_reattach_file[256];
}
