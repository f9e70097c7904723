// The daemon's binding of the batch scheduler's library: only a daemon that
// the scheduler started as the user loads it; it reports its tasks' process
// ids to the scheduler and lets it place them when the scheduler can.
#pragma once

extern char dk_version_str[80];
extern int dk_ver, dk_rel, dk_lev;
extern int dk_rset;  // DK_RSET_SUPPORT when set

// Binds the library (the daemon does not run as root).  Ends the daemon
// after a report when it cannot.
void jobd_bind_scheduler();
// Looks up the daemon's entry points; 0, or -1 after message 11.
int get_dlsym_info();
// dk_331 from the version text (with MP_RMLIB set: rmlib) and the
// settings MP_S_JOBRUN_AFFINITY and DK_RSET_SUPPORT.  0, or -1 for an
// MP_RMLIB library of another level than 340.
int jobd_dk_levels(const char *version, bool rmlib, const char *jobrun_affinity, const char *rset);
// After the tasks were created: their process ids to the scheduler.
void jobd_dk_pid_update();
