// pm_tasklib: framed requests to the launcher and the waits for its answers.
#include "pm_tasklib.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_common.h"

namespace {

// Turns each call into a text request, writes it as a frame to the daemon's pipe and, where an
// answer is due, reads the other pipe until a matching frame arrives. The task id and both
// descriptors are filled from the environment on first need and shared by later calls without a
// lock. Frames skipped during a wait are freed, so no later call can still receive them.
int task_id = -1, pipe_in = -1, pipe_out = -1;

int env_int(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? atoi(v) : -1;
}

int send_text(int type, const std::string &text) {
  if (pm_tl_init() != 0) return -1;
  // The length counts the closing NUL, so "1" goes out as 2 bytes, while empty text goes out as a
  // null pointer with length 0.
  int len = text.empty() ? 0 : static_cast<int>(text.size()) + 1;
  return pm_SSM_write(pipe_out, len ? text.c_str() : nullptr, len, type, task_id, SSM_HOME_NODE) == 0 ? 0 : -1;
}

// Waits for a frame of type whose payload starts with prefix (any payload
// when prefix is null); its payload goes to *payload when asked for.
int wait_for(int type, const char *prefix, std::string *payload = nullptr) {
  for (;;) {
    char *data = nullptr;
    int len = 0, t = 0, s = 0, d = 0;
    if (pm_SSM_read(pipe_in, &data, &len, &t, &s, &d) != 0) {
      free(data);
      return -1;
    }
    // The length is tested before memcmp so that a payload shorter than the prefix is not read
    // past its end.
    bool match = t == type && (prefix == nullptr || (len >= static_cast<int>(strlen(prefix)) &&
                                                     memcmp(data, prefix, strlen(prefix)) == 0));
    if (match && payload != nullptr) payload->assign(data != nullptr ? data : "", static_cast<size_t>(len));
    free(data);
    if (match) return 0;
  }
}

int request(int type, const std::string &text, int answer, const char *prefix) {
  if (send_text(type, text) != 0) return -1;
  return wait_for(answer, prefix);
}

}  // namespace

int pm_tl_init(void) {
  if (pipe_in >= 0 && pipe_out >= 0) return 0;
  task_id = env_int("MP_CHILD");
  pipe_in = env_int("MP_PIPE_IN");
  pipe_out = env_int("MP_PIPE_OUT");
  return task_id >= 0 && pipe_in >= 0 && pipe_out >= 0 ? 0 : -1;
}

int pm_tl_task(void) { return pm_tl_init() == 0 ? task_id : -1; }

int pm_tl_outmode_single(int t) { return send_text(SSM_IO_CMD, "0 1 " + std::to_string(t)); }
int pm_tl_outmode_ordered(void) { return send_text(SSM_IO_CMD, "1"); }
int pm_tl_outmode_unordered(void) { return send_text(SSM_IO_CMD, "2 1"); }

int pm_tl_outmode_query(int k, int *mode) {
  if (send_text(SSM_IO_CMD, "12 " + std::to_string(k)) != 0) return -1;
  std::string answer;
  // The payload is kept whole, so the mode's digits start after the 3 bytes of "13\n": "13\n2"
  // gives 2.
  if (wait_for(SSM_IO_CMD, "13\n", &answer) != 0) return -1;
  *mode = atoi(answer.c_str() + 3);
  return 0;
}

int pm_tl_flush(void) {
  // Text still in the stdio buffer must leave before the request, or the barrier could complete
  // ahead of it.
  fflush(stdout);
  return request(SSM_IO_CMD, "3", SSM_IO_CMD, "5\n");
}

int pm_tl_sync(void) { return request(SSM_IO_CMD, "4", SSM_ACK, "5\n"); }

int pm_tl_stopall(int v) {
  fflush(stdout);
  return send_text(SSM_IO_CMD, "7 " + std::to_string(v));
}

int pm_tl_exit_barrier(void) { return request(SSM_EXIT_REQ, "", SSM_IO_CMD, "5\n"); }

int pm_tl_finalize(void) { return request(SSM_FINALIZE_REQ, "", SSM_FINALIZE_DONE, nullptr); }

int pm_tl_connect(int n, const int *ids) {
  // The count comes first: ids 3 and 5 are sent as "2 3 5", and an n of 0 sends "0" without
  // touching ids.
  std::string text = std::to_string(n);
  for (int i = 0; i < n; ++i) {
    text += ' ';
    text += std::to_string(ids[i]);
  }
  return request(SSM_CONNECT, text, SSM_ACK, nullptr);
}

int pm_tl_report_pid(const char *text) {
  if (pm_tl_init() != 0) return -1;
  char rec[SSM_CHILD_PID_PAYLOAD] = {0};
  std::string own = std::to_string(getpid());
  const char *t = text != nullptr ? text : own.c_str();
  // Copying at most one byte less than the zeroed record keeps a NUL at its end, however long the
  // text is.
  memcpy(rec, t, std::min(strlen(t), sizeof rec - 1));
  return pm_SSM_write(pipe_out, rec, sizeof rec, SSM_CHILD_PID, task_id, SSM_LOCAL_DAEMON) == 0 ? 0 : -1;
}
