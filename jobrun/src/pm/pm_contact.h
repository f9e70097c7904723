// Daemon contact: connects to the node daemons that this program reaches
// itself, sends each its start block, runs the launcher's side of the cluster
// security exchange and collects the acknowledgements.  Also the broadcasts
// to the contacted daemons and the time-out report.  jobrun uses it for the
// first level of the fan-out tree, jobd for its own child daemons.
#pragma once

#include <sys/socket.h>

#include <csignal>
#include <cstdint>

#include "pm_contact_taskenv.h"
#include "pm_tables.h"

// ---- state shared by jobrun and jobd --------------------------------------
// Set by the signal handlers; every waiting phase gives up when it is set.
extern volatile sig_atomic_t pm_terminate;
// A descriptor the contact's waits also watch (the launcher's signal pipe;
// -1 none) and the routine they run when it is readable or a wait was
// interrupted; the waits then act on pm_terminate as after an interrupt.
extern int pm_contact_wake_fd;
extern void (*pm_contact_wake)(void);
extern int interactive_dk;    // 1 for an interactive scheduler job
extern int rum;               // 1 while running under the checkpoint product
extern int load_wtab;         // 1: the daemons load the switch window tables
// The start block text (env_buf, env_bsize, env_strlen), max_err, mainport,
// jobid and homenodename: see pm_contact_taskenv.h.

// Restart-state sizes and lengths per task; released by the contact.
extern int *rstate_bsize;
extern int *rstate_blen;
// The I/O task list (MP_IONODEFILE); released by the contact.
extern char *io_task_list;

// Debugger hooks: the tasks were started stopped; per daemon task id, the
// daemons marked for a debugger checkpoint (none: no daemon marked).
extern "C" {
extern volatile int32_t qv_dbg_stoptask;
}
extern int *qv_dbg_ckpt_jobd;

// ---- contact ------------------------------------------------------------------
constexpr int PM_CONTACT_DEFAULT_TIMEOUT = 150;  // seconds, MP_TIMEOUT unset or < 1
constexpr int PM_CONNECT_ATTEMPTS = 5;           // per daemon, on ETIMEDOUT
constexpr int PM_LINGER_SECONDS = 60;

// Connects to the first ndaemons daemons of the contact order, sends each its
// start block and collects the acknowledgements.  ntasks is the job's task
// count.  Returns 0, a positive status (max_err) after non-fatal errors or a
// failed connection, socket option or send, -1 after a reported fatal error.
int pm_contact(int ntasks, int ndaemons, pm_node *nodes);
// The lookup of the job's settings that the contact reads (MP_TIMEOUT, ...):
// the process environment in the launcher; the daemon points it at the
// job's environment, which it keeps apart from its own.
extern const char *(*pm_contact_getenv)(const char *name);

// The time budget of the contact's waits in seconds: MP_TIMEOUT, or 150
// when it is unset, below 1 or not a number.
int pm_contact_timeout_seconds();

// Make the address of daemon entry's host in addr (len bytes: 16 IPv4, 28
// IPv6) with the given port (network byte order), and return a new stream
// socket of that family (negative on failure).  An address text that does
// not convert leaves the family AF_UNSPEC in addr.
int pm_get_sockfd_4(int port, pm_node *nodes, int entry, void *addr, int len);
int pm_get_sockfd_6(int port, pm_node *nodes, int entry, void *addr, int len);
extern int (*pm_get_sockfd)(int port, pm_node *nodes, int entry, void *addr, int len);

// The connect call the contact uses (tests replace it to simulate a network
// that times out).
extern int (*pm_contact_connect_fn)(int fd, const struct sockaddr *addr, socklen_t len);

// ---- broadcast and time-out report ------------------------------------------------
// Sends one message (source -1) to each of the first n daemons of the contact
// order whose active flag is set.
int pm_broadcast_active(int active[], int n, const char *data, int len, int type);
// Sends one message (source -1) to each of the first n daemons of the contact
// order that serves at least one task whose alive flag is set.
int pm_broadcast(int alive[], int n, const void *data, int len, int type);
// Both return 0 when every send succeeded, -1 when only broken connections
// (EPIPE; message 565, flags cleared) were met, else the error number of a
// failed send.

// Prints the time-out report: a negative code reports per task (count tasks,
// flags per task), else per daemon entry (flags per entry).  Returns 0.
int pm_timeout(int code, int count, int flags[], pm_node *nodes);
