// State that the contact, the broadcasts and the signal handlers share in
// both programs.
//
// Some of these are also defined by modules of the launcher (allocation,
// start-up, fan-out tree, I/O node file, debugger); the definitions here are
// weak so that those take precedence in jobrun, while jobd and the library's
// own users get these.
#include "pm_contact.h"

#define PM_SHARED_DEFAULT __attribute__((weak))

volatile sig_atomic_t pm_terminate = 0;
int *qv_dbg_ckpt_jobd = nullptr;

PM_SHARED_DEFAULT int interactive_dk = 0;
PM_SHARED_DEFAULT int rum = 0;
PM_SHARED_DEFAULT int load_wtab = 0;
PM_SHARED_DEFAULT int *rstate_bsize = nullptr;
PM_SHARED_DEFAULT int *rstate_blen = nullptr;
PM_SHARED_DEFAULT char *io_task_list = nullptr;
extern "C" {
PM_SHARED_DEFAULT volatile int32_t qv_dbg_stoptask = 0;
}

// The daemon table and the fan-out tree (built by the launcher's tree code,
// by jobd for its children).
PM_SHARED_DEFAULT pm_master *master_info = nullptr;
PM_SHARED_DEFAULT int num_masters = 0;
PM_SHARED_DEFAULT int mp_hops = 1;
PM_SHARED_DEFAULT int br_factor = 0;
PM_SHARED_DEFAULT int *tMap = nullptr;
PM_SHARED_DEFAULT char **bptr = nullptr;
