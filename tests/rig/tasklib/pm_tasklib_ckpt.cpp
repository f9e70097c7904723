// pm_tasklib, checkpoint side: the checkpoint thread's messages.
#include "pm_tasklib_ckpt.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_tasklib.h"

namespace {

// Exchanges checkpoint frames with the daemon over a pair of pipes separate from the ordinary
// request pipes. The calls follow a checkpoint's course: ready, wait for the go-ahead, report the
// handlers' result, then wait for the end or a restart. Both descriptors are looked up on first
// need and shared by all calls.
int ckpt_in = -1, ckpt_out = -1;

int env_fd(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? atoi(v) : -1;
}

// A descriptor already found is kept; one still missing is looked up again at the next call.
bool init() {
  if (ckpt_in < 0) ckpt_in = env_fd("MP_I_CKPT_PIPE_IN");
  if (ckpt_out < 0) ckpt_out = env_fd("MP_I_CKPT_PIPE_OUT");
  return ckpt_in >= 0 && ckpt_out >= 0 && pm_tl_task() >= 0;
}

int send(int fd, int type, const char *text, bool with_nul = true) {
  // Status "0" is 2 bytes with its NUL and 1 without; a null text sends an empty payload.
  int len = text != nullptr ? static_cast<int>(strlen(text)) + (with_nul ? 1 : 0) : 0;
  return pm_SSM_write(fd, text, len, type, pm_tl_task(), SSM_LOCAL_DAEMON) == 0 ? 0 : -1;
}

// Waits for a frame of type a or b on the checkpoint pipe; its payload goes
// to *payload.  Other frames are skipped.
int wait_for(int a, int b, std::string *payload) {
  for (;;) {
    char *data = nullptr;
    int len = 0, t = 0, s = 0, d = 0;
    if (pm_SSM_read(ckpt_in, &data, &len, &t, &s, &d) != 0) {
      free(data);
      return -1;
    }
    if ((t == a || t == b) && payload != nullptr) payload->assign(data != nullptr ? data : "", static_cast<size_t>(len));
    free(data);
    if (t == a || t == b) return t;
  }
}

}  // namespace

int pm_tl_ckpt_ready(void) { return init() ? send(ckpt_out, SSM_CKPT_READY, nullptr) : -1; }

int pm_tl_ckpt_wait_go(void) { return init() && wait_for(SSM_CKPT_GO, SSM_CKPT_GO, nullptr) == SSM_CKPT_GO ? 0 : -1; }

int pm_tl_ckpt_handlers_done(const char *status, bool with_nul) {
  return init() ? send(ckpt_out, SSM_CKPT_HANDLERS_DONE, status, with_nul) : -1;
}

int pm_tl_ckpt_close_in(void) {
  if (!init()) return -1;
  close(ckpt_in);
  return 0;
}

int pm_tl_ckpt_wait_end(std::string *netinfo) {
  if (!init()) return -1;
  std::string payload;
  int type = wait_for(SSM_CKPT_REQ, SSM_RESTART_NETINFO, &payload);
  if (type == SSM_RESTART_NETINFO) {
    if (netinfo != nullptr) *netinfo = payload;
    // The restart report leaves by the task's ordinary pipe, not the checkpoint one. If it cannot
    // be sent the result is -1, although *netinfo has been filled by then.
    int pipe_out = env_fd("MP_PIPE_OUT");
    if (pipe_out < 0 || pm_SSM_write(pipe_out, nullptr, 0, SSM_RESTART_HANDLER_DONE, pm_tl_task(), SSM_LOCAL_DAEMON) != 0)
      return -1;
  }
  return type;
}
