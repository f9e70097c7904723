// The node daemon jobd: its globals, its start-up, its error report and its
// log, shared by every module of the daemon.
#pragma once

#include <cstdio>

#include "pm_common.h"

// The daemon's version number for version checks.
constexpr int JOBD_VERSION_NUMBER = 5100;
constexpr int JOBD_MSGBUF_SIZE = 1024;
constexpr int JOBD_NAME_SIZE = 64;
constexpr int JOBD_PATH_SIZE = 4096;

// ---- limits before the peer is authenticated --------------------------------
// The start block (and each frame of the security exchange) must arrive
// whole within this many seconds; the tuning switch MP_S_JOBD_BLOCK_WAIT of
// the daemon's own start-up environment shortens it (1 to 60).
constexpr int JOBD_START_BLOCK_WAIT_S = 60;
// The largest start block a daemon reads before the checks.
constexpr int JOBD_START_BLOCK_MAX = 16 * 1024 * 1024;
extern int jobd_block_wait_s;
void jobd_block_wait_tuning();

// Reads one frame from a peer not yet authenticated, within the start-block
// time limit.  Returns 0 (the payload has a NUL after it), -1 at end of file
// before any byte, 1 for a read error or a truncated or malformed frame, 2
// when memory runs out, 4 when the time limit passed, 5 when the payload
// would pass max_payload (*len, *type, *srce and *dest are set from the
// header; nothing more is read).
int jobd_read_bounded_frame(int fd, int max_payload, char **data, int *len, int *type, int *srce, int *dest);

// ---- daemon globals set up at start-up -----------------------------------
extern int my_taskid;                     // destination of the first frame
extern char myname[JOBD_NAME_SIZE];       // host name
extern char savemyname[JOBD_NAME_SIZE];   // host name up to its first "."
extern int mp_sync_QP;                    // 0 when MP_SYNC_QP is "no"
extern char *savejobdlibpath;             // the daemon's own LIBPATH ("" if unset)
extern char revive_ckx_port[16];          // REVIVE_CKX_PORT, at most 15 characters
extern int jobdlog;                       // 1 while the log is written
extern FILE *jobd_lfp;                    // the log stream
extern char jobd_logfile_name[JOBD_PATH_SIZE];
extern const char *jobd_version;          // build identification of the banner
extern int send_msg_736;                  // 1 once the log was not created or filled up
extern int log_name_taken;                // 1 when the log was not created: its name was taken
extern int enable_msg_736;                // 1 once a task was started in a job step
extern int parent_msg;                    // 1 from task creation on
extern int is_mpcc;                       // 1 once a task reported its library version
extern char msgbuf[JOBD_MSGBUF_SIZE];     // the message buffer (destination 8)
extern char **jobd_argv;                  // argv of the daemon (argv[0] spawns children)

// The last frame read from descriptor 0.
extern char *SSM_read_buf;
extern int SSM_byte, SSM_type, SSM_srce, SSM_dest;

// ---- start-up --------------------------------------------------------------
int pm_jobd_main(int argc, char **argv, char **envp);

// The start-up steps up to the first frame; each failure ends the daemon.
void jobd_startup_environment();
void jobd_startup_log();
void jobd_startup_messages();
void jobd_startup_connection();

// Creates the log file at path for writing: a new file only (an existing
// file or a symbolic link at the name is refused), mode 0600, close-on-exec.
// Returns the stream, or nullptr with errno set.
FILE *jobd_create_log(const char *path);

// Copies the host name up to its first "." into out (size bytes).
void jobd_short_name(const char *name, char *out, int size);

// Sets the daemon's socket options on descriptor fd.  Returns 0, or the
// catalog message number of the option that failed (202 or 203).
int jobd_set_socket_options(int fd);

// Reads the start block and everything it carries.
void jobd_read_start_block();

// ---- writes to the parent ---------------------------------------------------
// Every frame to the parent goes through one queue on jobd_parent_wfd (a
// private close-on-exec copy of the connection once the daemon runs; 2
// before that, and in tests).  The writes never block; the calls return 0,
// or the errno of a send that found the connection unusable.
extern int jobd_parent_wfd;
// The queue's high-water mark: above it the loop reads no more from the
// sources whose data goes to the parent.
constexpr size_t JOBD_UP_HIGH_WATER = 4 * 1024 * 1024;
// While frames are held for one write, a queue of this size is sent anyway.
constexpr size_t JOBD_UP_HOLD_BYTES = 64 * 1024;
// How long the daemon's end waits for the queue to leave.
constexpr int JOBD_UP_DRAIN_MS = 2000;
void jobd_use_private_parent_descriptor();
int jobd_up_frame(const void *data, int len, int type, int srce, int dest);
int jobd_up_bytes(const void *bytes, int n);  // frames already packed
int jobd_up_flush();       // sends what the connection takes now
void jobd_up_hold(bool hold);  // true: new frames gather; false: they leave in one write
bool jobd_up_pending();    // something is queued (wait for POLLOUT)
bool jobd_up_full();       // above the high-water mark
int jobd_up_broken();      // the errno that broke the connection, or 0
void jobd_up_drain(int timeout_ms);  // waits up to timeout_ms for the queue to leave

// ---- reads from the parent ----------------------------------------------------
// After the start-up, frames from the parent are read through a buffer.
// jobd_parent_read returns 0 (the payload, if any, has a NUL after it), -1
// at end of file, 1 for a read error or a malformed frame, 2 when memory
// runs out.  A wait for the parent must not wait while a whole frame is
// buffered already.
int jobd_parent_read(char **data, int *len, int *type, int *srce, int *dest);
bool jobd_parent_has_frame();
bool jobd_parent_buffered();

// ---- reports and log -------------------------------------------------------
// Writes one line to the daemon log when it is open, then flushes it.
void jobd_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sends the text in msgbuf (a trailing newline removed) with its NUL as
// SSM_ERROR on descriptor 2 from srce to the launcher.
void jobd_send_msgbuf(int srce);

// Sends a text that is not a catalog message the same way (through msgbuf).
void jobd_send_error_text(int srce, const char *text);

// Prints catalog message number at level into the given destinations, then
// restores the destinations that were set before.
template <typename... A>
void jobd_say(int dests, unsigned level, int number, A... args) {
  // The buffer holds this message only, or nothing when the message level
  // suppresses it.
  if (dests & MSG_DEST_BUFFER) msgbuf[0] = '\0';
  int before = setMessageDestination_noX(dests, 2);
  _sayMessage_noX(level, jobrun_cat, number, args...);
  setMessageDestination_noX(before, 2);
}

// The daemon's error report: the message goes into the log (while it is
// open) and the message buffer, and the buffer goes to the launcher as
// SSM_ERROR from srce.
template <typename... A>
void jobd_report_from(int srce, unsigned level, int number, A... args) {
  jobd_say(MSG_DEST_BUFFER | (jobdlog ? MSG_DEST_FILE : 0), level, number, args...);
  jobd_send_msgbuf(srce);
}
template <typename... A>
void jobd_error_report(int number, A... args) {
  jobd_report_from(my_taskid, MSG_ERROR, number, args...);
}
// The error report of the messages that go to the message buffer alone.
template <typename... A>
void jobd_error_report_buffer(int number, A... args) {
  jobd_say(MSG_DEST_BUFFER, MSG_ERROR, number, args...);
  jobd_send_msgbuf(my_taskid);
}

// Installs the daemon's part of the out-of-memory rule.
void jobd_install_memory_hook();

// ---- exit --------------------------------------------------------------------
[[noreturn]] void jobd_exit(int status);

// Flushes the daemon log; a full file system switches the log off for good.
int pm_fflush(FILE *stream);

// ---- text helpers ------------------------------------------------------------
// The daemon's tokenizer: a text restarts it; returns the text up to the next
// delimiter (overwritten with NUL); leading and adjacent delimiters give empty
// tokens; a delimiter at the very end gives no empty last token; nullptr when
// nothing is left.
char *jobdstrtok(char *text, const char *delimiters);
