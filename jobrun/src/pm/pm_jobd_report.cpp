// The daemon's log lines, its error report to the launcher and its part of
// the out-of-memory rule.
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "pm_jobd.h"
#include "pm_jobd_loop.h"

void jobd_log(const char *format, ...) {
  if (!jobdlog || jobd_lfp == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(jobd_lfp, format, ap);
  va_end(ap);
  pm_fflush(jobd_lfp);
}

void jobd_send_msgbuf(int srce) {
  msgbuf[JOBD_MSGBUF_SIZE - 1] = '\0';
  size_t n = strlen(msgbuf);
  if (n > 0 && msgbuf[n - 1] == '\n') msgbuf[--n] = '\0';
  // A message that the message level suppressed left nothing to send.
  if (n == 0) return;
  jobd_up_frame(msgbuf, static_cast<int>(n) + 1, SSM_ERROR, srce, SSM_HOME_NODE);
  msgbuf[0] = '\0';
}

void jobd_send_error_text(int srce, const char *text) {
  snprintf(msgbuf, sizeof msgbuf, "%s", text);
  jobd_log("%s\n", msgbuf);
  jobd_send_msgbuf(srce);
}

// Runs after the shared rule released the reserve block and printed message
// 1 (into the log while it is open): the launcher is told, and the tasks
// started so far are ended before the rule exits.
static void jobd_memory_exhausted(const char *module, int line) {
  jobd_end_started_tasks();
  char text[256];
  int n = snprintf(text, sizeof text, "ERROR: 4163-000  Dynamic memory allocation failed in module %s line %d\n",
                   module, line);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof text)) n = static_cast<int>(sizeof text) - 1;
  jobd_up_frame(text, n + 1, SSM_ERROR, my_taskid, SSM_HOME_NODE);
  jobd_up_drain(JOBD_UP_DRAIN_MS);
}

void jobd_install_memory_hook() { pm_memory_exhausted_hook = jobd_memory_exhausted; }
