// Stand-ins for the launcher's entry points that are not built yet.  Each
// says "<name>: not available yet" on standard error and fails, so that a
// run stops at the first missing piece instead of pretending to work.
//
// Each stand-in sits in its own block below.  When the real function (or
// variable) exists in its module, delete its block here.
#include <cstdio>
#include <cstdlib>

#include "pm_jobrun.h"
#include "pm_manager.h"
#include "pm_respond.h"

namespace {
int not_available(const char *name) {
  fprintf(stderr, "ERROR: %s: not available yet\n", name);
  return -1;
}
}  // namespace

// ---- pm_set_mgr_handle and heard_int (signal policy) ---------------------------
volatile sig_atomic_t heard_int = 0;
int pm_set_mgr_handle() { return not_available("pm_set_mgr_handle"); }

// ---- debugger symbols, pm_dbg_alloc_tables, pm_collect, pm_children_stopped ----
extern "C" {
volatile int32_t qv_dbg_count = 0;
volatile int32_t qv_dbg_debugevent = 0;
volatile int32_t qv_dbg_stoptask = 0;
volatile int32_t qv_prbl_stoptask = 0;
__attribute__((noinline, used)) void qv_dbg_breakpoint(void) { asm volatile(""); }
}
int attach_file_error = 0;
int pm_dbg_alloc_tables(int) { return not_available("pm_dbg_alloc_tables"); }
int pm_collect() { return not_available("pm_collect"); }
int pm_children_stopped() { return not_available("pm_children_stopped"); }

// ---- pm_respond (run loop) ------------------------------------------------------
int pm_respond() { return not_available("pm_respond"); }

// ---- pm_exit (shutdown and exit): for now only the exit status -------------------
void pm_exit(int status) {
  fflush(stdout);
  fflush(stderr);
  exit(status & 0xff);
}
