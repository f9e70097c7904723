// The daemon's authentication of the job's user: the root daemon's
// security method and host-based check, the refusal of the root user and of
// a user whose name and id disagree, the library paths, the acknowledgement
// of the start block, the user and group entries and the daemon log's
// fate (kept, removed, or moved into the user's log directory).
#pragma once

#include <grp.h>
#include <pwd.h>

#include "pm_jobd.h"

// ---- the waits of the identity lookups -------------------------------------------
// The retried lookups (host-based check, password and group entries): up to
// 100 attempts, the first 80 without pause, then n x 50000 - 4000000
// microseconds after attempt n.
constexpr int JOBD_LOOKUP_ATTEMPTS = 100;
constexpr int JOBD_LOOKUP_FREE_ATTEMPTS = 80;

// Tuning switch MP_S_JOBD_RETRY_PAUSE (microseconds): when set, every pause
// of the retried lookups takes that long instead (0: no pause).  Read once
// at start-up from the daemon's own environment; -1 when unset.
extern long jobd_retry_pause_us;
void jobd_start_up_tuning();

// The pause after attempt n of a retried lookup.
void jobd_retry_pause(int attempt);

// ---- state ---------------------------------------------------------------------------
extern struct passwd *passwd_struct;   // the user's entry (kept for the tasks)
extern struct group *group_struct;     // the entry of the start block's group
extern char jobd_logdir[JOBD_PATH_SIZE];
extern int jobd_log_decided;           // 1 once the log was kept or removed
extern int jobd_peer_accepted;         // 1 once the peer and the user passed the checks

// The checks of the peer and the user: the security method (and under
// QSSEC the security exchange), the host-based check and the user's
// identity.  Every refusal ends the daemon; nothing of the job happens
// before they passed.
void jobd_check_peer();

// Takes the job on after the checks and the contact of the child daemons:
// the tasks' library paths, the acknowledgement of the start block, the
// log's fate and the job's group.  A refusal ends the daemon.
void jobd_accept_job();

// The root daemon's cluster security exchange (security method QSSEC).
// At the first level it proves the launcher's user; below it, that the
// parent daemon runs as root.
void jobd_qssec_exchange();
extern int jobd_qssec_exchanged;  // 1 once the exchange proved its peer

// True when the administrator lets a QSSEC daemon accept a launcher that
// does not use the method (a root-owned settings file says so).
bool jobd_accepts_compat_launchers();
void jobd_qssec_policy_path_for_test(const char *path);

// The daemon's end on a failure after the start block was read: the child
// daemons are told to end, and the log is removed unless the job asked to
// keep it (and it was not dealt with already).
[[noreturn]] void jobd_fail(int status);

// Closes the log stream and removes the log file.
void jobd_remove_log();

// Moves a kept log into MP_JOBDLOG_DIR when that qualifies, with the user's
// credentials, and hands the log to the user.
void jobd_place_log();

// True when the directory qualifies as the user's log directory.
bool jobd_logdir_qualifies(const char *dir, const struct passwd *pw);
