// The job-step loop: per step the command line, the debugger start and
// attach data, the run loop; then the job's exit code.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pm_command.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_jobrun.h"
#include "pm_manager.h"
#include "pm_respond.h"
#include "pm_tables.h"

namespace {

// Sends a message without payload to every first-level daemon; a failed
// send ends the run.
void send_first_level(int type, const char *failure) {
  for (int i = 0; i < pm_first_level_count(); ++i) {
    const pm_master &m = master_info[pm_first_level_daemon(i)];
    if (pm_SSM_write(m.fd, nullptr, 0, type, SSM_HOME_NODE, m.taskid) != 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, failure);
      pm_exit(1);
    }
  }
}

// Tells the daemons whether a debugger wants the tasks stopped, collects
// the attach data and, for stopped tasks, waits until they are stopped.
void debugger_start() {
  qv_dbg_count = mp_procs;
  qv_dbg_stoptask = 0;
  qv_prbl_stoptask = 0;
  qv_dbg_debugevent = 1;
  if (getenv("_MP_DBG_STOPTASK") != nullptr) qv_prbl_stoptask = 1;
  qv_dbg_breakpoint();

  bool stop = qv_dbg_stoptask != 0 || qv_prbl_stoptask != 0;
  send_first_level(stop ? SSM_EXT_DEBUG_STOP : SSM_EXT_DEBUG, "err sending debug on/off to task\n");
  pm_dbg_alloc_tables(mp_procs);
  int rc = pm_collect();
  if (rc != 0 && !attach_file_error) _sayMessage_noX(MSG_ERROR, jobrun_cat, 416, rc);
  // The step goes on, but a job whose attach data failed is no success.
  if (rc != 0 && !attach_file_error && max_errcode < 1) max_errcode = 1;

  if (stop) {
    _sayDebug_noX(1, "about to send SSM_SEND_CHILD_STOPPED to tasks\n");
    send_first_level(SSM_SEND_CHILD_STOPPED, "err sending send_child_stopped to task\n");
    _sayDebug_noX(1, "SSM_SEND_CHILD_STOPPED sent to tasks\n");
    _sayDebug_noX(1, "about to call pm_children_stopped()\n");
    if (pm_children_stopped() != 0) exit(1);
  }
  if (qv_dbg_stoptask != 0) {
    qv_dbg_debugevent = 2;
    qv_dbg_breakpoint();
  }
}

// A later step that reads a regular file on standard input reads it again
// from its start.
void rewind_stdin() {
  struct stat st;
  if (mp_stdinmode == PM_STDIN_NONE || fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (fseek(stdin, 0L, SEEK_SET) != 0) lseek(0, 0, SEEK_SET);
  clearerr(stdin);
}

// Sends the step's command line; ends the run when there is none.
void command_line(int argc, char **argv) {
  int t = pm_command(mp_cmdfile, argc, argv);
  // An interrupt or termination while the line was read has had its work
  // (message, forwarding); the run ends as in the other waits.
  if (pm_terminate) pm_exit(-1);
  if (t == 1) {
    _sayMessage_noX(MSG_INFO, jobrun_cat, 568, 1);
    pm_exit(max_errcode);
  }
  // No command line for the step: a failure, whatever the earlier steps gave.
  if (t == 2) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 568, 2);
    pm_exit(max_errcode > 0 ? max_errcode : 1);
  }
  if (t != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 569, t);
    if (t < 0) pm_exit(t);
  }
}

// Runs the step's run loop and returns its status.
int run_step() {
  pm_respond_flag = 1;
  int t = pm_respond();
  pm_respond_flag = 0;
  _sayMessage_noX(MSG_INFO, jobrun_cat, 571, t);
  if (t != 0) {
    _sayDebug_noX(1, "Non-zero status %d returned from pm_respond", t);
    _sayDebug_noX(1, "Maximum return code from user = %d, jobrun return code = %d", max_errcode, t);
  } else {
    _sayDebug_noX(1, "Maximum return code from user = %d", max_errcode);
  }
  return t;
}

}  // namespace

void pm_job_steps(int argc, char **argv) {
  int t = 0;
  for (bool first = true;; first = false) {
    if (!first && mp_newjob == 0) pm_exit(t != 0 ? t : max_errcode);
    command_line(argc, argv);
    if (pm_terminate) pm_exit(-1);
    if (!first) rewind_stdin();
    debugger_start();
    t = run_step();
    // A task that failed (1) or was killed (above 127) ends the job.
    if (max_errcode == 1 || max_errcode > 127) mp_newjob = 0;
    // A failure of the launcher itself ends the run, also with steps to go.
    if (t != 0) pm_exit(t);
  }
}
