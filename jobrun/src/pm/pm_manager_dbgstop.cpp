// The wait for the stopped start of the tasks: every first-level daemon
// reports SSM_CHILD_STOPPED once its tasks (and those of its branch) are
// stopped and released by its tracer.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "pm_common.h"
#include "pm_contact.h"
#include "pm_jobrun.h"
#include "pm_manager.h"
#include "pm_tables.h"

namespace {

// The wait's limit in milliseconds: MP_TIMEOUT, none under the gang
// scheduler (-1).
long long stop_timeout_ms() {
  const char *gang = getenv("GANG_SCHEDULER");
  if (gang != nullptr && strcmp(gang, "enabled") == 0) return -1;
  return static_cast<long long>(pm_contact_timeout_seconds()) * 1000;
}

long long clock_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads the answer of first-level daemon entry e.  Returns 0, or the
// result that ends the wait.
int read_answer(int e, std::vector<int> &answered) {
  const pm_master &m = master_info[e];
  char *data = nullptr;
  int len = 0, type = 0, src = 0, dest = 0;
  int r = pm_SSM_read(m.fd, &data, &len, &type, &src, &dest);
  if (pm_terminate) {
    free(data);
    pm_timeout(7, mp_procs, answered.data(), nodes);
    return -1;
  }
  if (r != 0) {
    answered[static_cast<size_t>(e)] = 1;
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 417, m.taskid >= 0 ? nodes[m.taskid].name : "", r);
    free(data);
    if (r < 0) return r;
    max_errcode = std::max(max_errcode, r);
    return 0;
  }
  _sayDebug_noX(1, "pm_child_stopped: task = %d, type = %d, nread = %d\n", src, type, len);
  if (src == m.taskid && type == SSM_CHILD_STOPPED) {
    answered[static_cast<size_t>(e)] = 1;
  } else {
    // Anything else (a heartbeat, a frame in the daemon's or a task's
    // name) is reported and the daemon's own answer is still waited for.
    std::vector<char> text(static_cast<size_t>(std::max(len, 0)) + 1, '\0');
    if (len > 0) memcpy(text.data(), data, static_cast<size_t>(len));
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 554, src, type, text.data());
    max_errcode = std::max(max_errcode, 1);
  }
  free(data);
  return 0;
}

}  // namespace

int pm_children_stopped() {
  long long timeout = stop_timeout_ms();
  long long deadline = timeout < 0 ? 0 : clock_ms() + timeout;
  int first = pm_first_level_count();
  // Per daemon entry; the entries below the first level are not waited for.
  std::vector<int> answered(static_cast<size_t>(std::max(num_masters, 1)), 1);
  for (int k = 0; k < first; ++k) answered[static_cast<size_t>(pm_first_level_daemon(k))] = 0;
  std::vector<struct pollfd> pfd(static_cast<size_t>(first) + 1);
  for (;;) {
    int waiting = 0;
    for (int k = 0; k < first; ++k) {
      int e = pm_first_level_daemon(k);
      bool open = !answered[static_cast<size_t>(e)];
      pfd[static_cast<size_t>(k)] = {open ? master_info[e].fd : -1, POLLIN, 0};
      waiting += open;
    }
    if (waiting == 0) return 0;
    pfd[static_cast<size_t>(first)] = {pm_signal_fd(), POLLIN, 0};
    long long left = timeout < 0 ? -1 : std::max(0LL, deadline - clock_ms());
    int wait = left < 0 ? -1 : static_cast<int>(std::min<long long>(left, INT_MAX));
    _sayDebug_noX(1, "waiting on select in pm_children_stopped()\n");
    int ready = pm_terminate ? 0 : poll(pfd.data(), pfd.size(), wait);
    int err = errno;
    _sayDebug_noX(1, "select in pm_children_stopped() kicked\n");
    bool woke = ready > 0 && (pfd[static_cast<size_t>(first)].revents & (POLLIN | POLLHUP | POLLERR));
    if (woke || (ready < 0 && err == EINTR)) {
      pm_handle_signals();
      if (woke) --ready;
      if (ready < 0) ready = 0;
      if (ready == 0 && !pm_terminate) continue;
    }
    if (pm_terminate) {
      pm_timeout(6, mp_procs, answered.data(), nodes);
      return -1;
    }
    if (ready < 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(err));
      return -1;
    }
    if (ready == 0) {
      if (timeout >= 0 && clock_ms() < deadline) continue;
      pm_timeout(1, mp_procs, answered.data(), nodes);
      return -1;
    }
    for (int k = 0; k < first; ++k) {
      if (pfd[static_cast<size_t>(k)].fd < 0 || !(pfd[static_cast<size_t>(k)].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      int r = read_answer(pm_first_level_daemon(k), answered);
      if (r != 0) return r;
    }
  }
}
