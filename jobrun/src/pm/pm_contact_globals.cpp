// State that the contact, the broadcasts and the signal handlers share in
// both programs.  The launcher's allocation, start-up, I/O node file and
// debugger code set these; in jobd they keep their initial values.
#include "pm_contact.h"

#include <cstdlib>

// The debugger's stop flag is still also defined by the launcher's debugger
// stand-in; weak here until that code owns it alone.
#define PM_SHARED_DEFAULT __attribute__((weak))

volatile sig_atomic_t pm_terminate = 0;
int pm_contact_wake_fd = -1;
const char *(*pm_contact_getenv)(const char *name) = [](const char *name) -> const char * { return getenv(name); };
void (*pm_contact_wake)(void) = nullptr;
int *qv_dbg_ckpt_jobd = nullptr;

int interactive_dk = 0;
int rum = 0;
int load_wtab = 0;
int *rstate_bsize = nullptr;
int *rstate_blen = nullptr;
char *io_task_list = nullptr;
extern "C" {
PM_SHARED_DEFAULT volatile int32_t qv_dbg_stoptask = 0;
}
