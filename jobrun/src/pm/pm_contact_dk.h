// The batch scheduler's library as both programs hold it: the loaded
// library, its entry points by table slot, the scheduler objects of the run,
// and the spawn-and-connect step of the contact with its spawn-ready wait.
#pragma once

#include "pm_dkapi.h"

struct pm_contact_state;

// ---- the library --------------------------------------------------------------
extern void *dk_funcs;             // the loaded library, none when not loaded
extern void *dk_dlsyms[DK_SLOTS];  // entry points by slot
extern const char *const dk_slot_names[DK_SLOTS];  // "" for the empty slot
extern int pm_dk_in_jobd;          // 1 in the daemon (dk_spawn_connect_ext)

// Opens path with immediate binding and global symbols; none on failure.
void *pm_dk_open(const char *path);
// Looks up the n slots of the table in order in dk_funcs.  Returns 0, or -1
// with *missing naming the first entry point that is not there.
int pm_dk_lookup(const int *slots, int n, const char **missing);
// The entry point of slot s as its C type (none when not looked up).
template <class F>
F dk_fn(int s) {
  return reinterpret_cast<F>(dk_dlsyms[s]);
}

// ---- the scheduler's objects of the run ----------------------------------------
extern dk_obj mgmt_obj;        // the job management object
extern dk_obj step_obj;        // the job step
extern dk_obj *save_mach_obj;  // per task: the machine object (jobrun)
extern char *suff_jobd;        // the daemon program the scheduler starts

// ---- spawn-and-connect (the contact's connections under the scheduler) ----------
// Pauses of the retries, in seconds; MP_S_SPAWN_PAUSE_MS makes each second
// that many milliseconds (tests).
constexpr int PM_SPAWN_PREEMPT_PAUSE = 1;       // first two pre-emptions of a contact
constexpr int PM_SPAWN_PREEMPT_LATER_PAUSE = 2; // every later one, and a failed step
constexpr int PM_SPAWN_RETRY_PAUSE = 5;         // before the retry pass
constexpr int PM_SPAWN_MAX_ATTEMPTS = 3;        // counted spawn attempts per daemon
constexpr int PM_SPAWN_NOT_COMPATIBLE_REPEATS = 3;  // -8 answers before one counts
constexpr int PM_SPAWN_RETRY_TRIES = 5;         // counted tries of the retry pass
// The pause routine (tests replace it to count the pauses).
extern void (*pm_spawn_pause)(int seconds);

// Makes every connection of the contact through the scheduler.  0 to go on,
// -1 after a reported failure.
int pm_contact_spawn_connect(pm_contact_state *st);

// The spawn-ready wait over the contact's n daemons (descriptors of
// master_info in the contact order).  0 when every daemon finished both
// steps, -4 when one failed, -1 when the budget ran out, or the error number
// of a failed wait.
int pm_spawn_ready(int n, dk_obj handle, int failed[]);
// The same over the descriptors fds[0..n-1] within budget_ms milliseconds
// (-1: no limit).
int pm_spawn_ready_use_select(int n, const int *fds, dk_obj handle, int failed[], int budget_ms);
