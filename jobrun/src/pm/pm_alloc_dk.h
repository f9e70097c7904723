// Node allocation by the batch scheduler: its library in the launcher, the
// job text of an interactive job, the passes that submit it, and the reading
// of the step's allocation into the task table.
#pragma once

#include <string>

#include "pm_contact_dk.h"

// ---- the library in the launcher -----------------------------------------------
extern int dk_331;  // level 3.3.1 or later, or a library named by MP_RMLIB
extern int dk_342;  // level 3.4.2 or later
extern int dk_343;  // level 3.4.3 or later
extern int dk_retry_wait;  // MP_RETRY "wait" and the scheduler waits itself
extern int dk_ver, dk_rel, dk_lev;  // the dotted version (default library)
extern char dk_version_str[80];
extern int dk_job_not_run;  // the step never ran (message 366 given)
extern int dk_job_key;      // the job key of the step's switch table

// The library's name in messages: the MP_RMLIB path, or "Dockhand".
const char *pm_dk_name();
// Loads the library (MP_RMLIB or the default path), fills the entry-point
// table and checks dk_fetch.  Returns 0, or -1 after a message.
int pm_dk_load();
// Reads the version and sets the level flags.  Returns 0, or -1 after 414.
int pm_dk_version(bool interactive);
// Sets dk_331, dk_342 and dk_343 from a dotted version text; false when it is
// not three numbers.
bool pm_dk_parse_version(const char *text);

// ---- the job text ----------------------------------------------------------------
extern std::string jobstr;  // the job text, built once
extern char *dk_class;      // class of the job management object
extern char *account;       // its account number
// Builds jobstr for the current settings.  Returns 0, or -1 after a message
// (a value that would change the text's directives).
int setup_job_string();
void jobstr_add(const char *text);
// Writes jobstr to path (nothing for an absent or empty path).  0, or 1
// after message 397.
int pm_save_dkfile(const char *path);

// ---- the allocation ------------------------------------------------------------------
// Mode 1 and 2 (and every batch job): prepares the task counts, loads the
// library, runs the batch path or the interactive passes and reads the
// allocation into the task table.  May change *nprocs.  0, or -1.
int pm_dk_alloc(int *nprocs);
// Reads the step's allocation into the task table.  0, or -1 after a message.
int get_job_info(int *nprocs);
// The end of an interactive job: closes and releases the scheduler's job and
// unloads the library (pm_exit).
void pm_dk_release();
