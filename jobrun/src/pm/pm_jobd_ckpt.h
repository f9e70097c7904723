// The daemon's part in checkpoints and restarts under the checkpoint/
// restart product: the checkpoint control library, the notification signal,
// the readiness of the tasks' checkpoint threads, the report to jobrun and
// the restart callback that gives the tasks their network information.
#pragma once

#include <csignal>
#include <cstdint>

#include "pm_jobd_fabricd_api.h"  // the network pair record
#include "pm_revive_api.h"


extern ckx_funcs_t *ckx_funcs;     // the control library's entry points, NULL before
extern char dlsym_fail[32];        // the entry point that was not found
extern int ckpt_active[2];         // notification pipe: the handler writes end 1
extern int add_ckpt_fds;           // 1 while the ready tasks' checkpoint pipes are watched
extern int ckpt_done_cnt;          // handlers-done reports in this checkpoint
extern int had_fail;               // a task's checkpoint handlers failed in this checkpoint
extern int rst_hdlr_invoked;       // the restart callback ran during the last readiness call
extern uint16_t fabricd_key;       // the job key received for a restart

// Loads the control library: 0; 1 when it cannot be loaded; 2 when an entry
// point is missing (its name in dlsym_fail).
int get_ckx_dlsyms(void);

// The checkpoint set-up of task creation: the library (failures end the
// daemon), REVIVE_CKX_PORT for the tasks, the notification pipe (once), the
// signal handler and ckx_init.
void jobd_ckpt_setup(void);

// The SIGVTALRM handler: one byte into the notification pipe.
void pm_handle_ckpt_sig(int sig);

// The descriptors the event loop watches this pass: add(fd, -1) for the
// notification pipe and add(fd, i) for task entry i's checkpoint pipe while
// a checkpoint waits for its handlers.  Also refuses a checkpoint whose
// notification did not fit into the pipe.
void jobd_ckpt_watch(void (*add)(int fd, int index));
// A watched descriptor is readable (index as given to add).
void jobd_ckpt_readable(int index);
// The completion check, after the pass's checkpoint pipes were serviced.
void jobd_ckpt_completion(void);

// Collects the tasks' readiness and sends SSM_CKPT_GO to the ready tasks.
void pm_revive_handler(void);
// The restart callback.
int pm_revive_rst_hdlr(char **hosts);

// The network information text of a task after a restart with user-space
// windows: "MP_PARTITION key MP_MPI_NETWORK @n" and ":window,device" per pair
// of its record (a 276-byte record; an empty pair list when record is NULL).
char *jobd_restart_netinfo(uint16_t key, const unsigned char *record);
// The pair record of task id among n records (NULL when there is none).
const unsigned char *jobd_pair_record(const unsigned char *records, int n, int taskid);
// Fills n pair records for the task ids through the network services (their
// library loaded on first use); ends the daemon on failure.
void jobd_ckpt_pair_info(uint16_t key, int n, uint16_t *tasks, unsigned char *records);
