// The priority adjuster on this node: started once per daemon for a job
// that sets MP_PRIORITY, when the first task reports the pid its library
// runs under, and fed the pids that the other tasks report.
#pragma once

#include "pm_jobd_tasks.h"

extern int second_pripid;            // 1 once the adjuster was set up (for the daemon's life)
extern int ctl_pipe_par_chd_pri[2];  // to the adjuster: it reads 0, the daemon writes 1
extern int ctl_pipe_chd_par_pri[2];  // from the adjuster: it writes 1, the daemon keeps 0

// SSM_CHILD_PID of task t (payload of len bytes): the task's pid for
// signals, then the adjuster's start or feed.
void jobd_child_pid_report(task_info_t *t, const char *payload, int len);

// Parses the first blank-separated token of text as a pid: a decimal number
// and nothing else.  Returns it, or -1.
int jobd_reported_pid(const char *text);

// True when the class file stream holds a record for user (or "*") and class.
bool jobd_priority_record(FILE *in, const char *user, const char *klass);
