// pm_tasklib, checkpoint side: what a task's checkpoint thread says to its
// daemon over MP_I_CKPT_PIPE_OUT (frames to the daemon) and
// MP_I_CKPT_PIPE_IN (frames from it) during a checkpoint.
//
// All calls return 0 (or the type received), or -1 when the pipes are
// missing or broken.
#pragma once

#include <string>

// The checkpoint thread is ready (SSM_CKPT_READY).
int pm_tl_ckpt_ready(void);
// Waits for the go-ahead of a checkpoint (SSM_CKPT_GO).
int pm_tl_ckpt_wait_go(void);
// The task's checkpoint handlers have finished: status "0" when they
// succeeded, anything else when they failed (SSM_CKPT_HANDLERS_DONE); the
// text is sent with its NUL unless with_nul is false.
int pm_tl_ckpt_handlers_done(const char *status, bool with_nul = true);
// Stops reading the daemon's checkpoint messages (closes MP_I_CKPT_PIPE_IN).
int pm_tl_ckpt_close_in(void);
// Waits for the end of the checkpoint: returns SSM_CKPT_REQ (carry on) or
// SSM_RESTART_NETINFO (restarted; its text in *netinfo), after which the
// task reports that its restart handler is done (SSM_RESTART_HANDLER_DONE).
int pm_tl_ckpt_wait_end(std::string *netinfo);
