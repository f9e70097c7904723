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
