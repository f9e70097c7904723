// The calls of the checkpoint/restart product as jobrun and jobd make them:
// the checkpoint control library (libckx.so) and the product's start
// library (librevive.so), both loaded at run time.  This header is shared by
// the callers and by the test replacements of the libraries, so that both
// agree on every argument on 32-bit and 64-bit builds alike.
#pragma once

#include <cstdint>

extern "C" {

// ---- checkpoint control library -------------------------------------------
// The restart callback: called inside ckx_ready_for_checkpoint when the
// process runs again from a checkpoint.  hosts[0] is the home node, entry
// k + 1 the new host of daemon entry k (the daemons' callback ignores it).
typedef int (*ckx_restart_cb)(char **hosts);

// Names the signal that announces a checkpoint; the first value is unused.
typedef int (*ckx_init_fn)(int flags, int signo);
// status 0: ready, the checkpoint may be taken; 1: refused.  Returns when
// the checkpoint is over (in a restarted image after the callback ran).
typedef int (*ckx_ready_for_checkpoint_fn)(int status, ckx_restart_cb restart, int flags);
// A value of the job's environment at restart time, or NULL.
typedef char *(*ckx_getenv_fn)(const char *name);

// The three entry points, in the order they are looked up.
struct ckx_funcs_t {
  ckx_init_fn ckx_init;
  ckx_ready_for_checkpoint_fn ckx_ready_for_checkpoint;
  ckx_getenv_fn ckx_getenv;
};

// Checkpoint status values and the notification signal.
constexpr int CKX_READY = 0;
constexpr int CKX_REFUSED = 1;
constexpr int CKX_SIGNAL = 26;  // SIGVTALRM

// ---- the product's start library ----------------------------------------------
// The configuration record of revive_execute.
struct revive_config_t {
  const char *log_file;       // REVIVE_LOG_FILE or NULL
  const char *debug_dir;      // REVIVE_DEBUG_DIR or NULL
  int32_t debug;              // 1 when a debug directory is given
  int32_t reserved;           // 0
  const char *stdio_restore;  // REVIVE_FD_RESTORESTDIO0 or NULL
};

// What a failed revive_execute returns; the second word is reported.
struct revive_error_t {
  int32_t kind;
  int32_t code;
};

// The init callback: receives the n address texts the product assigned and
// the argument vector of the product's command that is to run the job.
typedef int (*revive_initcb_fn)(void *unused, int n, void *unused2, void *unused3, char **addrs, int argc,
                                char **argv);
typedef int (*revive_execcb_fn)(void *unused);

typedef revive_error_t *(*revive_execute_fn)(const char *jobid, const char *physnet, int32_t zero1, int32_t zero2,
                                             int32_t count, char **names, const char *netmask, char **addrs,
                                             revive_config_t *config, revive_initcb_fn initcb, void *initdata,
                                             revive_execcb_fn execcb, void *execdata, int32_t zero3,
                                             int32_t zero4);
}
