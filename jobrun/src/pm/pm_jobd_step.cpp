// The daemon's job steps: the per-step reset, the wait for the command line
// and its relay to the child daemons, the debugger choice, and the end of a
// step.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pm_contact.h"
#include "pm_jobd_loop.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"

int cmd_strings_read = 0;
int command_read = 0;
int cmd_taskid = -1;
int my_index = 0;
int putargs_taskid = 0;
int debug_stop_reqd = 0;
int debug_read = 0;
int continue_select = 0;

namespace {

// Frees the payload of the last frame and reads the next one from the
// parent, handling the termination signals while it waits.
int read_parent_frame() {
  free(SSM_read_buf);
  SSM_read_buf = nullptr;
  SSM_byte = 0;
  if (jobd_wait_for_input(0, -1) < 0) return 1;
  return pm_SSM_read(0, &SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce, &SSM_dest);
}

// The payload of the last frame, for the log.
void log_payload() {
  jobd_log("string = <");
  if (jobdlog && jobd_lfp != nullptr && SSM_read_buf != nullptr && SSM_byte > 0) {
    // The log is text: the payload's terminating NUL stays out of it.
    fwrite(SSM_read_buf, 1, strnlen(SSM_read_buf, static_cast<size_t>(SSM_byte)), jobd_lfp);
  }
  jobd_log(">\n");
}

// An unexpected message in one of the step's waits ends the daemon.
[[noreturn]] void unexpected_message() {
  jobd_error_report(641);
  jobd_log("msg type is %d\n", SSM_type);
  log_payload();
  jobd_exit(1);
}

// Relays the last frame to every child daemon with its own task id as the
// destination; a failure ends the daemon.
void relay_to_children() {
  if (nextSpawn <= 0) return;
  forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_EACH_CHILD);
}

// The payload as a NUL-terminated text: a payload that does not end in NUL
// gets one (the buffer is reallocated).
char *payload_text() {
  if (SSM_read_buf == nullptr) {
    SSM_read_buf = static_cast<char *>(PM_MALLOC(1));
    SSM_read_buf[0] = '\0';
    return SSM_read_buf;
  }
  if (SSM_byte > 0 && memchr(SSM_read_buf, '\0', static_cast<size_t>(SSM_byte)) != nullptr) return SSM_read_buf;
  SSM_read_buf = static_cast<char *>(PM_REALLOC(SSM_read_buf, static_cast<size_t>(SSM_byte) + 1));
  SSM_read_buf[SSM_byte] = '\0';
  return SSM_read_buf;
}

// SSM_SIG_NOACK before any task exists: passed on to the child daemons, then
// every task with a process gets the signal.
void signal_noack() {
  relay_to_children();
  int sig = atoi(payload_text());
  jobd_log("SSM_SIG_NOACK received, signal is %d\n", sig);
  for (int i = 0; i < num_tasks; i++) {
    if (task_info[i].exited) continue;
    jobd_log("Send to task %d:  msg_passing_pid is %d, forked_pid is %d\n", task_info[i].taskid,
             task_info[i].msg_passing_pid, task_info[i].forked_pid);
    const task_info_t *t = &task_info[i];
    if (t->msg_passing_pid >= 0)
      kill(t->msg_passing_pid, sig);
    else if (t->forked_pid > 0)
      kill(-t->forked_pid, sig);
  }
}

// Stores the command text of entry i for this step.
void store_task_command(int i, const char *text) {
  task_info_t *t = &task_info[i];
  free(t->cmd_str);
  t->cmd_str = PM_STRDUP(text);
  jobd_free_args(t);
  putargs_taskid = t->taskid;
  pm_putargs(&t->argc, &t->argv, text);
}

// The next word of text at *p by the command-line rules; false at the end.
// A word that opens with a double or single quote runs to the matching quote
// (consumed); any other word runs to the next blank (consumed).  *last is set
// when the word reached the end of the text.
bool next_word(const char **p, const char **start, size_t *len, bool *last) {
  const char *s = *p;
  while (*s == ' ') s++;
  if (*s == '\0') {
    *p = s;
    return false;
  }
  char end = ' ';
  if (*s == '"' || *s == '\'') end = *s++;
  const char *e = strchr(s, end);
  *start = s;
  if (e == nullptr) {
    *len = strlen(s);
    *p = s + *len;
    *last = true;
  } else {
    *len = static_cast<size_t>(e - s);
    *p = e + 1;
    *last = false;
  }
  return true;
}

}  // namespace

// ---- the command line --------------------------------------------------------------

void pm_putargs(int *argc, char ***argv, const char *text) {
  int count = 0;
  const char *p = text, *start;
  size_t len;
  bool last = false;
  while (!last && next_word(&p, &start, &len, &last)) count++;

  char **v = static_cast<char **>(PM_MALLOC(sizeof(char *) * (static_cast<size_t>(count) + 1)));
  int k = 0;
  p = text;
  last = false;
  while (k < count && next_word(&p, &start, &len, &last)) {
    v[k] = static_cast<char *>(PM_MALLOC(len + 1));
    memcpy(v[k], start, len);
    v[k][len] = '\0';
    k++;
  }
  v[k] = nullptr;
  *argc = count;
  *argv = v;
  jobd_log("%d: pm_putargs: argc = %d, k = %d\n", putargs_taskid, count, k);
}

int jobd_split_taskid_line(const char *line, int *taskid, const char **text) {
  if (strncmp(line, "TASKID ", 7) != 0) return -1;
  const char *s = line + 7;
  if (*s < '0' || *s > '9') return -1;
  long long id = 0;
  while (*s >= '0' && *s <= '9') {
    id = id * 10 + (*s++ - '0');
    if (id > INT_MAX) return -1;
  }
  if (*s != ' ' && *s != '\0') return -1;
  *taskid = static_cast<int>(id);
  *text = *s == ' ' ? s + 1 : s;
  return 0;
}

int jobd_store_command(const char *text) {
  if (!mpmd) {
    jobd_log("SSM_CMD_STR recv'd\n");
    jobd_log("command string is <%s>\n", text);
    for (int i = 0; i < num_tasks; i++) store_task_command(i, text);
    command_read = 1;
    return 0;
  }
  const char *cmd;
  if (jobd_split_taskid_line(text, &cmd_taskid, &cmd) != 0) return -1;
  jobd_log("command string is <%s>\n", cmd);
  int i = 0;
  while (i < num_tasks && task_info[i].taskid != cmd_taskid) i++;
  if (i == num_tasks) return -1;
  my_index = i;
  // A second line for the same task replaces the first and is not counted.
  if (task_info[i].cmd_str == nullptr) cmd_strings_read++;
  store_task_command(i, cmd);
  if (cmd_strings_read >= num_tasks) command_read = 1;
  return 0;
}

// ---- the step ----------------------------------------------------------------------

void jobd_step_reset() {
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    t->exited = 0;
    t->exit_sent = 0;
    t->not_stopped = 1;
    t->started = 0;
    t->msg_passing_pid = -1;
    t->forked_pid = -1;
    t->err_data = 0;
    free(t->cmd_str);
    t->cmd_str = nullptr;
    t->stdout_open = 0;
    t->stderr_open = 0;
    t->cntl_open = 0;
    t->stdin_open = 0;
    jobd_free_stdin_queue(t);
    t->stdin_eof_pending = 0;
    t->ckpt_ok = -1;
    t->restart_done = 0;
    t->ckpt_ready = 0;
  }
  parent_msg = 0;
  // A termination signal that is pending is handled now.
  jobd_block_termsigs(true);
  jobd_block_termsigs(false);
  jobd_handle_signals();
  jobd_log("newjob is %d.\n", newjob);
  cmd_strings_read = 0;
  command_read = 0;
  debug_read = 0;
}

void jobd_read_command() {
  // A multiple-program job needs one line per task of the whole branch,
  // which a daemon cannot pass on to its child daemons: refused.
  if (mpmd && nextSpawn > 0) {
    jobd_send_error_text(my_taskid, "ERROR: jobd: a multiple-program job cannot run on a tree of daemons");
    jobd_exit(1);
  }
  while (!command_read) {
    int rc = read_parent_frame();
    if (rc != 0) {
      jobd_log("err reading command string or other message, rc = %d\n", rc);
      jobd_exit(1);
    }
    jobd_log("msg read, type is %d\n", SSM_type);
    log_payload();
    switch (SSM_type) {
      case SSM_CMD_STR:
        if (jobd_store_command(payload_text()) != 0) unexpected_message();
        {
          char key[16];
          snprintf(key, sizeof key, "%d", jobid);
          pm_putenv("MP_PARTITION", key);
        }
        break;
      case SSM_JOBD_EXIT:
        newjob = 0;
        jobd_exit(1);
      case SSM_SIG_NOACK:
        signal_noack();
        break;
      case SSM_EXT_DEBUG:
      case SSM_EXT_DEBUG_STOP:
        // A multiple-program step sends no line for a task that got an
        // empty one: the debugger choice ends the lines, and the tasks
        // without one are not live in this step.
        if (!mpmd) unexpected_message();
        debug_stop_reqd = SSM_type == SSM_EXT_DEBUG_STOP ? 1 : 0;
        debug_read = 1;
        command_read = 1;
        break;
      case SSM_EOF:
      case SSM_PULSE:
        if (newjob == 1) break;
        unexpected_message();
      default:
        unexpected_message();
    }
  }
  jobd_log("SSM_CMD_STR parsed\n");
}

// Passes the command on to the child daemons: one line per own task with a
// multiple-program job, else the one line.
void jobd_relay_command() {
  if (nextSpawn <= 0) return;
  int count = mpmd ? num_tasks : 1;
  for (int i = 0; i < count; i++) {
    const char *text = task_info[i].cmd_str;
    int rc = pm_broadcast_active(active, nextSpawn, text, static_cast<int>(strlen(text)) + 1, SSM_CMD_STR);
    if (rc != 0) {
      jobd_log("pm_broadcast_active of the command returned %d\n", rc);
      jobd_error_report(542);
      jobd_exit(1);
    }
  }
}

void jobd_read_debug_choice() {
  while (!debug_read) {
    int rc = read_parent_frame();
    if (rc != 0) {
      jobd_log("err reading SSM, rc = %d, type = %d\n", rc, SSM_type);
      jobd_exit(1);
    }
    jobd_log("SSM_EXT_DEBUG msg, type is %d\n", SSM_type);
    if (SSM_type == SSM_JOBD_EXIT) {
      newjob = 0;
      jobd_exit(1);
    }
    relay_to_children();
    switch (SSM_type) {
      case SSM_EOF:
      case SSM_PULSE:
        break;
      case SSM_EXT_DEBUG_STOP:
        debug_stop_reqd = 1;
        debug_read = 1;
        break;
      case SSM_EXT_DEBUG:
        debug_stop_reqd = 0;
        debug_read = 1;
        break;
      default:
        unexpected_message();
    }
  }
}

namespace {
void close_end(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}
}  // namespace

void jobd_close_task_pipes() {
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    int *ends[] = {&t->stdin_pipe[0],          &t->stdin_pipe[1],         &t->stdout_pipe[0],
                   &t->stdout_pipe[1],         &t->stderr_pipe[0],        &t->stderr_pipe[1],
                   &t->from_task_pipe[0],      &t->from_task_pipe[1],     &t->to_task_pipe[0],
                   &t->to_task_pipe[1],        &t->ckpt_from_task_pipe[0], &t->ckpt_from_task_pipe[1],
                   &t->ckpt_to_task_pipe[0],   &t->ckpt_to_task_pipe[1]};
    for (int *e : ends) close_end(e);
  }
}

void jobd_job_steps() {
  jobd_set_socket_buffers();
  jobd_setup_signals();
  for (;;) {
    jobd_step_reset();
    jobd_read_command();
    jobd_relay_command();
    jobd_read_debug_choice();
    jobd_create_tasks();
    jobd_event_loop();
    jobd_close_task_pipes();
    if (newjob == 0) jobd_exit(0);
  }
}
