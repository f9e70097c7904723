// The daemon's side of a checkpoint: a SIGVTALRM from the product becomes a
// byte on the notification pipe; the event loop then collects which tasks'
// checkpoint threads announced themselves, tells them to go ahead, counts
// their handlers-done reports, reports to jobrun and tells the control
// library that the node is ready.  In a restarted image the library calls
// the restart callback, which gives the ready tasks their network
// information.
#include "pm_jobd_ckpt.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_jobd_loop.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "pm_paths.h"

ckx_funcs_t *ckx_funcs = nullptr;
char dlsym_fail[32] = "";
int ckpt_active[2] = {-1, -1};
int add_ckpt_fds = 0;
int ckpt_done_cnt = 0;
int had_fail = 0;
int rst_hdlr_invoked = 0;
uint16_t fabricd_key = 0;

namespace {

volatile sig_atomic_t refuse_pending = 0;  // a notification's byte did not fit
std::vector<char> answered;                // per task: handlers-done counted in this checkpoint
uint16_t *fabricd_task_list = nullptr;

void ready(int status) {
  if (status == CKX_READY) jobd_log("Invoking ckx_ready_for_checkpoint...\n");
  ckx_funcs->ckx_ready_for_checkpoint(status, pm_revive_rst_hdlr, 0);
  if (status == CKX_READY) jobd_log("Returned from ckx_ready_for_checkpoint...\n");
}

[[noreturn]] void refuse_and_exit() {
  ready(CKX_REFUSED);
  jobd_exit(1);
}

int ready_count() {
  int n = 0;
  for (int i = 0; i < num_tasks; i++) n += task_info[i].ckpt_ready == 1;
  return n;
}

// A checkpoint message to task entry i (a reaped task reads nothing more).
// When it cannot be sent, the library hears that the checkpoint failed
// before the daemon ends.
void send_to_task(int i, int type, const void *data, int len) {
  task_info_t *t = &task_info[i];
  if (t->exited || t->ckpt_to_task_pipe[1] < 0) return;
  int rc = pm_SSM_write(t->ckpt_to_task_pipe[1], data, len, type, SSM_LOCAL_DAEMON, t->taskid);
  if (rc != 0) {
    jobd_error_report(606, rc);
    refuse_and_exit();
  }
}

// The handlers-done report of success: "0", with or without its NUL.
bool handlers_succeeded(const char *data, int len) {
  return data != nullptr && data[0] == '0' && (len == 1 || (len == 2 && data[1] == '\0'));
}

void send_ckpt_done() {
  if (jobd_up_frame(nullptr, 0, SSM_CKPT_DONE, my_taskid, SSM_HOME_NODE) != 0) {
    jobd_error_report(695, my_taskid);
    jobd_exit(1);
  }
  jobd_up_drain(JOBD_UP_DRAIN_MS);  // jobrun hears of it before the library may hold the process
}

// Whether task entry i's checkpoint pipe holds a message now.
bool pipe_readable(int i) {
  struct pollfd p = {task_info[i].ckpt_from_task_pipe[0], POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, 0);
    if (rc >= 0) return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (errno == EINTR) continue;
    jobd_error_report(613, -1, errno);
    refuse_and_exit();
  }
}

// Takes the readiness announcement of task entry i if it has sent one.  A
// task whose pipe is at its end (it ended, or never had a checkpoint thread
// and closed it) is simply not ready.
void collect_readiness(int i) {
  task_info_t *t = &task_info[i];
  if (t->ckpt_ready || t->ckpt_from_task_pipe[0] < 0 || !pipe_readable(i)) return;
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
  int rc = jobd_read_task_frame(t->ckpt_from_task_pipe[0], &data, &len, &type, &srce, &dest);
  free(data);
  if (rc == -1 || rc == 4) return;
  if (rc != 0) {
    jobd_error_report(724, rc, errno);
    refuse_and_exit();
  }
  if (type != SSM_CKPT_READY) {
    jobd_error_report(723, SSM_CKPT_READY, type);
    refuse_and_exit();
  }
  t->ckpt_ready = 1;
  jobd_log("Checkpoint thread ready in task %d\n", t->taskid);
}

void checkpoint_over() {
  ckpt_done_cnt = 0;
  had_fail = 0;
  add_ckpt_fds = 0;
  answered.assign(static_cast<size_t>(num_tasks > 0 ? num_tasks : 0), 0);
}

void notification() {
  char byte;
  ssize_t rc = read(ckpt_active[0], &byte, 1);
  if (rc <= 0) {
    if (rc < 0 && errno == EAGAIN) return;
    jobd_log("Read from checkpoint pipe failed, rc=%d, errno=%d\n", static_cast<int>(rc), errno);
    return;
  }
  pm_revive_handler();
  if (ready_count() == 0) {
    send_ckpt_done();
    ready(CKX_READY);
    return;
  }
  add_ckpt_fds = 1;
}

// A handlers-done report (or a broken pipe) from ready task entry i.
void handlers_done(int i) {
  task_info_t *t = &task_info[i];
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
  int rc = jobd_read_task_frame(t->ckpt_from_task_pipe[0], &data, &len, &type, &srce, &dest);
  if (rc == 4) return;
  if (rc != 0) {
    // The task cannot answer any more: its handlers count as failed, so that
    // the checkpoint ends (refused) instead of waiting for it for ever.
    jobd_error_report(724, rc, errno);
    answered[static_cast<size_t>(i)] = 1;
    had_fail = 1;
    t->ckpt_ok = 0;
    ckpt_done_cnt++;
  } else if (type != SSM_CKPT_HANDLERS_DONE) {
    jobd_error_report(723, SSM_CKPT_HANDLERS_DONE, type);
    ready(CKX_REFUSED);
  } else {
    jobd_log("Checkpoint handlers complete in task %d\n", t->taskid);
    if (!handlers_succeeded(data, len)) {
      had_fail = 1;
      t->ckpt_ok = 0;
    }
    answered[static_cast<size_t>(i)] = 1;
    ckpt_done_cnt++;
  }
  free(data);
}

}  // namespace

int get_ckx_dlsyms(void) {
  void *lib = dlopen(PM_CKX_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) return 1;
  ckx_funcs_t *f = static_cast<ckx_funcs_t *>(PM_CALLOC(1, sizeof(ckx_funcs_t)));
  const char *names[] = {"ckx_init", "ckx_ready_for_checkpoint", "ckx_getenv"};
  void *syms[3] = {};
  for (int i = 0; i < 3; i++) {
    syms[i] = dlsym(lib, names[i]);
    if (syms[i] == nullptr) {
      snprintf(dlsym_fail, sizeof dlsym_fail, "%s", names[i]);
      free(f);
      return 2;
    }
  }
  f->ckx_init = reinterpret_cast<ckx_init_fn>(syms[0]);
  f->ckx_ready_for_checkpoint = reinterpret_cast<ckx_ready_for_checkpoint_fn>(syms[1]);
  f->ckx_getenv = reinterpret_cast<ckx_getenv_fn>(syms[2]);
  ckx_funcs = f;
  return 0;
}

void jobd_ckpt_setup(void) {
  if (ckx_funcs == nullptr) {
    int rc = get_ckx_dlsyms();
    if (rc == 1) {
      jobd_log("Could not dlopen %s\n", PM_CKX_LIB);
      jobd_error_report(773, rc);
      jobd_exit(1);
    }
    if (rc == 2) {
      jobd_log("Could not get symbol %s from %s\n", dlsym_fail, PM_CKX_LIB);
      jobd_error_report(772, dlsym_fail);
      jobd_exit(1);
    }
  }
  if (revive_ckx_port[0] != '\0') pm_putenv("REVIVE_CKX_PORT", revive_ckx_port);
  if (ckpt_active[0] < 0 && pipe2(ckpt_active, O_CLOEXEC | O_NONBLOCK) != 0) {
    jobd_error_report(642, strerror(errno));
    jobd_exit(1);
  }
  // The handler is installed here: the notification can come once the
  // library knows its signal.
  struct sigaction c {};
  c.sa_handler = pm_handle_ckpt_sig;
  c.sa_flags = SA_RESTART;
  sigemptyset(&c.sa_mask);
  sigaction(SIGVTALRM, &c, nullptr);
  checkpoint_over();
  int rc = ckx_funcs->ckx_init(0, CKX_SIGNAL);
  jobd_log("ckx_init returned %d\n", rc);
}

void pm_handle_ckpt_sig(int sig) {
  if (sig != SIGVTALRM) return;
  int saved = errno;
  if (ckpt_active[1] < 0 || write(ckpt_active[1], "V", 1) != 1) refuse_pending = 1;
  errno = saved;
}

void jobd_ckpt_watch(void (*add)(int fd, int index)) {
  if (refuse_pending && ckx_funcs != nullptr) {
    refuse_pending = 0;
    ready(CKX_REFUSED);
  }
  if (ckpt_active[0] >= 0) add(ckpt_active[0], -1);
  if (!add_ckpt_fds) return;
  for (int i = 0; i < num_tasks; i++) {
    const task_info_t *t = &task_info[i];
    if (t->ckpt_ready == 1 && !answered[static_cast<size_t>(i)] && t->ckpt_from_task_pipe[0] >= 0)
      add(t->ckpt_from_task_pipe[0], i);
  }
}

void jobd_ckpt_readable(int index) {
  if (index < 0) {
    notification();
    return;
  }
  if (index < num_tasks && add_ckpt_fds && task_info[index].ckpt_ready == 1 && !answered[static_cast<size_t>(index)])
    handlers_done(index);
}

void jobd_ckpt_completion(void) {
  if (!add_ckpt_fds || ckpt_done_cnt < ready_count()) return;
  if (had_fail) {
    ready(CKX_REFUSED);
    for (int i = 0; i < num_tasks; i++) {
      task_info_t *t = &task_info[i];
      if (t->ckpt_ready != 1) continue;
      if (t->ckpt_ok != 0)
        send_to_task(i, SSM_CKPT_REQ, nullptr, 0);
      else
        t->ckpt_ok = -1;
    }
  } else {
    send_ckpt_done();
    ready(CKX_READY);
    if (rst_hdlr_invoked) {
      rst_hdlr_invoked = 0;
    } else {
      for (int i = 0; i < num_tasks; i++)
        if (task_info[i].ckpt_ready == 1) send_to_task(i, SSM_CKPT_REQ, nullptr, 0);
    }
  }
  checkpoint_over();
}

void pm_revive_handler(void) {
  jobd_log("REVIVE checkpoint detected in JOBD\n");
  for (int i = 0; i < num_tasks; i++) collect_readiness(i);
  for (int i = 0; i < num_tasks; i++)
    if (task_info[i].ckpt_ready == 1) send_to_task(i, SSM_CKPT_GO, nullptr, 0);
}

// ---- restart ----------------------------------------------------------------------
const unsigned char *jobd_pair_record(const unsigned char *records, int n, int taskid) {
  for (int k = 0; k < n && records != nullptr; k++) {
    const unsigned char *r = records + static_cast<size_t>(k) * FABRICD_PAIR_RECORD_SIZE;
    uint16_t id;
    memcpy(&id, r, sizeof id);
    if (id == static_cast<uint16_t>(taskid)) return r;
  }
  return nullptr;
}

char *jobd_restart_netinfo(uint16_t key, const unsigned char *record) {
  uint16_t pairs = 0;
  if (record != nullptr) memcpy(&pairs, record + 2, sizeof pairs);
  if (pairs > FABRICD_PAIR_MAX) pairs = FABRICD_PAIR_MAX;
  std::string text = "MP_PARTITION " + std::to_string(key) + " MP_MPI_NETWORK @" + std::to_string(pairs);
  for (int p = 0; p < pairs; p++) {
    const unsigned char *pair = record + FABRICD_PAIR_FIRST + p * FABRICD_PAIR_SIZE;
    uint16_t window;
    memcpy(&window, pair, sizeof window);
    char device[FABRICD_PAIR_DEVICE_SIZE + 1];
    memcpy(device, pair + 2, FABRICD_PAIR_DEVICE_SIZE);
    device[FABRICD_PAIR_DEVICE_SIZE] = '\0';
    text += ":" + std::to_string(window) + "," + device;
  }
  return PM_STRDUP(text.c_str());
}

namespace {

// Reads the restart job key from jobrun.
void read_job_key() {
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
  int rc = jobd_parent_read(&data, &len, &type, &srce, &dest);
  if (rc != 0) {
    jobd_error_report(724, rc, errno);
    jobd_exit(1);
  }
  if (type != SSM_RESTART_JOB_KEY) {
    jobd_error_report(723, SSM_RESTART_JOB_KEY, type);
    jobd_exit(1);
  }
  fabricd_key = static_cast<uint16_t>(strtol(data != nullptr ? data : "0", nullptr, 10));
  free(data);
  jobd_log("Job key %d rec'd from JOBRUN\n", fabricd_key);
}

}  // namespace

int pm_revive_rst_hdlr(char **) {
  rst_hdlr_invoked = 1;
  jobd_log("REVIVE restart handler invoked in JOBD\n");
  if (const char *s = ckx_funcs->ckx_getenv("MP_S_JOBD_RESTART_SLEEP")) {
    int secs = atoi(s);
    if (secs > 0) sleep(static_cast<unsigned>(secs));
  }
  unsigned char *records = nullptr;
  if (user_space) {
    read_job_key();
    if (fabricd_task_list == nullptr) {
      fabricd_task_list = static_cast<uint16_t *>(PM_CALLOC(static_cast<size_t>(num_tasks > 0 ? num_tasks : 1),
                                                            sizeof(uint16_t)));
      for (int i = 0; i < num_tasks; i++) fabricd_task_list[i] = static_cast<uint16_t>(task_info[i].taskid);
    }
    records = static_cast<unsigned char *>(
        PM_CALLOC(static_cast<size_t>(num_tasks > 0 ? num_tasks : 1), FABRICD_PAIR_RECORD_SIZE));
    jobd_ckpt_pair_info(fabricd_key, num_tasks, fabricd_task_list, records);
  }
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    char *text = nullptr;
    if (user_space) {
      const unsigned char *r = jobd_pair_record(records, num_tasks, t->taskid);
      if (r == nullptr) jobd_log("no network pair record for task %d\n", t->taskid);
      text = jobd_restart_netinfo(fabricd_key, r);
      jobd_log("Task %d:%s\n", t->taskid, text);
    }
    if (t->ckpt_ready == 1) send_to_task(i, SSM_RESTART_NETINFO, text, text != nullptr ? static_cast<int>(strlen(text)) + 1 : 0);
    free(text);
  }
  free(records);
  return 0;
}
