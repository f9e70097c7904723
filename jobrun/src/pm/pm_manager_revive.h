// The launcher's part in checkpoint and restart under the checkpoint/restart
// product: the start of a job under the product, each checkpoint (restart
// files copied into the checkpoint directory, readiness told to the
// checkpoint control library) and the restart in a restarted image (new
// hosts, marker file, attach file, job key to the daemons).
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

#include "pm_revive_api.h"

constexpr int PM_CKPTDIR_MAX = 4095;        // characters of the checkpoint directory
constexpr int PM_REVIVE_JOBID_MAX = 31;     // characters of the product's job id text
constexpr int PM_REVIVE_PIPE_READ = 256;    // bytes the re-executing child reads
constexpr char PM_REVIVE_GO = '\0';         // after the command: the execute call succeeded
constexpr int PM_VNODE_LINE_MAX = 39;       // characters of a REVIVE_VNODEFILE line

extern char *ckptdir;                       // the checkpoint directory (heap), NULL before
extern ckx_funcs_t *ckx_funcs;              // the control library's entry points, NULL before
extern int rst_hdlr_invoked;                // the restart callback ran in the last readiness call
extern int restarted;                       // the restart callback ran at least once
extern char jobrunckpt_file_name[64];       // the restart marker file ("" when none)
extern int revive_pipe[2];                  // launcher -> re-executing child (scheduler jobs)
extern int ckpt_active[2];                  // checkpoint pipe: the signal handler writes end 1

// What the scheduler allocation reads for a scheduler job under checkpointing
// (empty texts until it has): the home node's virtual address, the network
// mask and the physical network; and how the scheduler's job object is
// closed after the product's execute call (NULL: nothing to close).
extern char *revive_home_vaddr;
extern char *revive_netmask;
extern char *revive_physnet;
extern void (*pm_revive_dk_close)(void);

// ---- rules -------------------------------------------------------------------
// The checkpoint directory for MP_CKPTDIR value dir (NULL: unset) and the
// working directory cwd: cwd; dir when absolute; else "cwd/dir".  Heap text.
char *pm_ckptdir_for(const char *dir, const char *cwd);
// Sets ckptdir from MP_CKPTDIR and the working directory.  Returns 0.
int pm_create_ckptdir(void);
// The product's job id for process id pid at time now: (pid mod 32768) in
// the upper 16 bits, bits 8 to 23 of now in the lower 16.  Always positive.
int32_t pm_revive_jobid_at(long pid, time_t now);
int32_t pm_create_revive_jobid(long pid);
// A product job id text that may go into a file name: 1 to 31 digits.
bool pm_revive_jobid_ok(const char *text);
// The task map text: per daemon entry its task count, then " %d" per task,
// and a newline.  The node file text: local host, then each daemon entry's
// first task's host, one per line.  Heap texts.
char *pm_revive_map_text(void);
char *pm_revive_nodes_text(const char *local_host);
// Copies of the restart files go under the part of their name that begins
// with ".jobrun" (the whole name when it has none).
const char *pm_revive_copy_name(const char *path);

// ---- the start under the product (inside the start-block writer) --------------
// Returns 0, or -1 after a message.  A host-list job not yet under the
// product does not return on success: jobrun is replaced by the product's
// command.
int pm_revive_start(void);

// ---- the run loop's side -----------------------------------------------------------
// Loads the control library: 0, or -1 after message 773 or 772.
int get_ckx_dlsyms(void);
// Step set-up under the product: the control library, the checkpoint pipe
// (once) and ckx_init.  Returns 0, or -1 after a message.
int pm_revive_loop_setup(void);
// The read end of the checkpoint pipe (-1 before the set-up).
int pm_revive_ckpt_fd(void);
// The checkpoint pipe is readable: the rendezvous of the signal with the
// daemons' readiness.
void pm_revive_signal_readable(void);
// Every active daemon reported SSM_CKPT_DONE: the other half of the rendezvous.
void pm_revive_all_done(void);
// A checkpoint signal whose byte did not fit into the pipe: the checkpoint
// is refused now, on the main flow.
void pm_revive_refuse_pending(void);

// The SIGVTALRM handler: one byte into the checkpoint pipe.
void pm_handle_ckpt_sig(int sig);
// The checkpoint step: refusals, the copies, readiness.
void pm_revive_handler(void);
// The restart callback given to the control library.
int pm_revive_rst_hdlr(char **hosts);

// The restart marker of job id text id: "/tmp/.jobrun.<id>.dk" of a
// scheduler job (empty; an existing file is kept, but must be a regular
// file of this user), "/tmp/.jobrun.<id>.no_dk" of a host-list job (created
// anew with the checkpoint directory and a newline; its name goes to
// jobrunckpt_file_name).  Neither follows a link.  false after a message.
bool pm_revive_scheduler_marker(const char *id);
bool pm_revive_hostlist_marker(const char *id);

// Rewrites the attach file after a restart as "/tmp/.qvx.<id>.attach.cfg"
// with the tasks' new hosts: the lines of the tasks that have one, and their
// count.  It becomes the attach file removed at the end; message 407 when
// it cannot be written.
void pm_revive_attach_file(const char *id);

// The attach file line of task t of the last collection ("" when none).
const char *pm_attach_line(int t);
