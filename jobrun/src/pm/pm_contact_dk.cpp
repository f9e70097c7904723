// The batch scheduler's library as both programs hold it: loading, the
// entry-point table and the scheduler objects of the run.
#include "pm_contact_dk.h"

#include <dlfcn.h>

#include <cstddef>

// Holds the process-wide handle of the scheduler library and its entry points. dk_funcs must be
// set before pm_dk_lookup fills dk_dlsyms, from which dk_fn then hands out typed pointers.
void *dk_funcs = nullptr;
void *dk_dlsyms[DK_SLOTS] = {};
int pm_dk_in_jobd = 0;
dk_obj mgmt_obj = nullptr;
dk_obj step_obj = nullptr;
dk_obj *save_mach_obj = nullptr;
char *suff_jobd = nullptr;

// The position is the slot number: dk_dlsyms[0] belongs to dk_fetch.
const char *const dk_slot_names[DK_SLOTS] = {
    "dk_fetch",          "dk_version",        "dk_init_job",          "dk_get_job",        "dk_get_data",
    "dk_set_data",       "dk_parse_string",   "",                     "dk_parse_file",     "dk_parse_verify",
    "dk_request",        "dk_event",          "dk_query",             "dk_set_request",    "dk_get_objs",
    "dk_free_objs",      "dk_deallocate",     "dk_spawn",             "dk_spawn_connect",  "dk_spawn_connect_ext",
    "dk_spawn_task",     "dk_spawn_write",    "dk_spawn_read",        "dk_close",          "dk_deallocate_job",
    "dk_set_job_info",   "dk_get_job_info",   "dk_task_inst_pid_update"};

// With immediate binding, an unresolved function fails here and not at its first call.
void *pm_dk_open(const char *path) { return dlopen(path, RTLD_NOW | RTLD_GLOBAL); }

int pm_dk_lookup(const int *slots, int n, const char **missing) {
  for (int i = 0; i < n; ++i) {
    int s = slots[i];
    if (s == DK_SLOT_EMPTY) continue;
    // Without a library, the first non-empty slot is reported missing. Slots found before a
    // failure stay filled; later ones are not touched.
    dk_dlsyms[s] = dk_funcs != nullptr ? dlsym(dk_funcs, dk_slot_names[s]) : nullptr;
    if (dk_dlsyms[s] == nullptr) {
      *missing = dk_slot_names[s];
      return -1;
    }
  }
  return 0;
}
