// pm_tasklib, the request side (see pm_tasklib_netinfo.h).
#include "pm_tasklib_netinfo.h"

#include <poll.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_common.h"
#include "pm_tasklib.h"

namespace {

// Sends requests for addresses, handle data, tables and names, and picks the answers out of the
// incoming frames. Each request passes through one sender, and each answer through
// pm_tl_wait_frame, which can also be called directly with a time limit. Frames that do not match
// are dropped while waiting, so a call should collect its answer before the next request is made.
int env_int(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? atoi(v) : -1;
}

int send_frame(int type, int dest, const std::string &payload) {
  if (pm_tl_init() != 0) return -1;
  // The payload goes out at its exact size with no closing NUL, so bytes of any value can be
  // carried.
  const char *p = payload.empty() ? nullptr : payload.data();
  return pm_SSM_write(env_int("MP_PIPE_OUT"), p, static_cast<int>(payload.size()), type, pm_tl_task(), dest) == 0
             ? 0
             : -1;
}

long long now_ms() {
  // The monotonic clock keeps a time limit correct when the wall clock is set during the wait.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for a frame whose type is one of a or b and whose payload begins
// with prefix (when not empty).
int wait_answer(int a, int b, const std::string &prefix, std::string *answer, int *type = nullptr) {
  for (;;) {
    int t = 0;
    std::string p;
    // Every frame is taken, whatever its type and without a time limit, because one wait has to
    // accept two types and check the prefix as well.
    if (pm_tl_wait_frame(-1, -1, &t, &p) != 0) return -1;
    if ((t == a || t == b) && p.compare(0, prefix.size(), prefix) == 0) {
      if (answer != nullptr) *answer = p;
      if (type != nullptr) *type = t;
      return 0;
    }
  }
}

}  // namespace

int pm_tl_wait_frame(int type, int ms, int *got_type, std::string *payload) {
  if (pm_tl_init() != 0) return -1;
  int fd = env_int("MP_PIPE_IN");
  long long end = ms >= 0 ? now_ms() + ms : 0;
  for (;;) {
    if (ms >= 0) {
      // The time left is worked out anew for each frame, so a stream of skipped frames cannot push
      // the deadline back.
      long long left = end - now_ms();
      struct pollfd p = {fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) return 1;
    }
    char *data = nullptr;
    int len = 0, t = 0, s = 0, d = 0;
    if (pm_SSM_read(fd, &data, &len, &t, &s, &d) != 0) {
      free(data);
      return -1;
    }
    bool match = type == -1 || t == type;
    if (match) {
      if (got_type != nullptr) *got_type = t;
      if (payload != nullptr) payload->assign(data != nullptr ? data : "", static_cast<size_t>(len));
    }
    free(data);
    if (match) return 0;
  }
}

int pm_tl_udp_publish(int instance, const std::string &text) {
  return send_frame(SSM_TASK_INIT_DATA, SSM_HOME_NODE, std::to_string(instance) + ":" + text);
}

int pm_tl_udp_query(int instance, int task, std::string *answer) {
  // Instance 2 and task 5 are asked for as "2:5\n"; the answer is recognised by its start, "2;".
  std::string text = std::to_string(instance) + ":" + std::to_string(task) + "\n";
  if (send_frame(SSM_UDP_INFO_REQUEST, SSM_HOME_NODE, text) != 0) return -1;
  return wait_answer(SSM_UDP_INFO, SSM_UDP_INFO, std::to_string(instance) + ";", answer);
}

int pm_tl_handle_report(int handle, const std::string &data, bool reinit) {
  // The byte count lets data contain colons or NULs: handle 4 with data "ab" becomes "4:2:ab".
  std::string text = std::to_string(handle) + ":" + std::to_string(data.size()) + ":" + data;
  return send_frame(reinit ? SSM_INFO_REINIT : SSM_INFO_RESPONSE, SSM_HOME_NODE, text);
}

int pm_tl_handle_query(int handle, int task, std::string *answer) {
  const char *sync = getenv("MP_SYNC_QP");
  int dest = sync != nullptr && strcasecmp(sync, "yes") == 0 ? SSM_LOCAL_DAEMON : SSM_HOME_NODE;
  if (send_frame(SSM_QV_INFO_REQUEST, dest, std::to_string(handle) + ":" + std::to_string(task) + "\n") != 0)
    return -1;
  // An unknown handle is answered without payload.
  for (;;) {
    std::string p;
    if (wait_answer(SSM_QV_INFO, SSM_QV_INFO, "", &p) != 0) return -1;
    // The separator is compared along with the number, so a wait for handle 1 looks for "1;" and
    // does not take an answer that starts "12;".
    if (p.empty() || p.compare(0, std::to_string(handle).size() + 1, std::to_string(handle) + ";") == 0) {
      *answer = p;
      return 0;
    }
  }
}

int pm_tl_global_table(int layer, bool binary, std::string *answer, int *type) {
  int text = layer == 0 ? SSM_MPI_GLOBAL_INFO : SSM_QMSG_GLOBAL_INFO;
  int bin = layer == 0 ? SSM_MPI_GLOBAL_INFO_BIN : SSM_QMSG_GLOBAL_INFO_BIN;
  if (send_frame(binary ? bin : text, SSM_LOCAL_DAEMON, "") != 0) return -1;
  // Either form is accepted whichever was asked for, so the caller must look at *type before
  // reading the table.
  return wait_answer(text, bin, "", answer, type);
}

int pm_tl_host_name(std::string *answer) {
  if (send_frame(SSM_HOST_NAME, SSM_HOME_NODE, "") != 0) return -1;
  if (wait_answer(SSM_HOST_NAME, SSM_HOST_NAME, "", answer) != 0) return -1;
  // The text is cut at its first NUL, and strnlen stops at the payload's end if there is none.
  answer->resize(strnlen(answer->c_str(), answer->size()));
  return 0;
}

int pm_tl_resend(int type, const std::string &payload) {
  // The wanted type travels as the payload's first byte, so only its low 8 bits survive: 300 would
  // become 44.
  std::string p(1, static_cast<char>(type & 0xff));
  return send_frame(SSM_RESEND, SSM_LOCAL_DAEMON, p + payload);
}

int pm_tl_version(int version) { return send_frame(SSM_LIB_VERSION, SSM_LOCAL_DAEMON, std::to_string(version)); }

int pm_tl_restart_done(void) { return send_frame(SSM_RESTART_HANDLER_DONE, SSM_LOCAL_DAEMON, ""); }
