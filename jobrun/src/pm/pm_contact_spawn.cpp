// Spawn-and-connect: under the batch scheduler the contact does not open
// TCP connections itself; it asks the scheduler to start each daemon on its
// node and to connect to it, retrying as the scheduler's answers allow, and,
// for a daemon tree under a library named by MP_RMLIB, waits until every
// spawned daemon has completed the scheduler's write and read steps.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_contact_dk.h"
#include "pm_contact_phases.h"

namespace {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds per second of pause: MP_S_SPAWN_PAUSE_MS, read once; -1 when
// unset (real seconds).
int pause_ms_per_second() {
  static int per = -2;
  if (per == -2) {
    per = -1;
    const char *v = pm_contact_getenv("MP_S_SPAWN_PAUSE_MS");
    char *end = nullptr;
    long n = v != nullptr ? strtol(v, &end, 10) : -1;
    if (v != nullptr && end != v && *end == '\0' && n >= 0 && n <= 1000) per = static_cast<int>(n);
  }
  return per;
}

void real_pause(int seconds) {
  int per = pause_ms_per_second();
  int64_t end = now_ms() + static_cast<int64_t>(seconds) * (per < 0 ? 1000 : per);
  for (int64_t left; !pm_terminate && (left = end - now_ms()) > 0;) poll(nullptr, 0, static_cast<int>(left));
}

// The remaining milliseconds until deadline (-1: no limit), at least 0.
int ms_left(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - now_ms();
  return left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
}

const char *stamp(char *buf, int len) { return formTime(buf, len); }

struct spawn_run {
  pm_contact_state *st;
  int preemptions;       // over the whole contact
  bool one_level_rmlib;  // any failure is final
  int64_t deadline;      // of the retry loops; -1 none
};

void say(int number, const char *host, int rc) {
  _sayMessage_noX(MSG_ERROR, jobrun_cat, number, host, rc, suff_jobd != nullptr ? suff_jobd : "");
}

// A pre-emption's pause: 1 second for each of the first two of the contact,
// 2 seconds for every later one.
void preempted(spawn_run *r) {
  ++r->preemptions;
  pm_spawn_pause(r->preemptions <= 2 ? PM_SPAWN_PREEMPT_PAUSE : PM_SPAWN_PREEMPT_LATER_PAUSE);
}

// One spawn-and-connect call for daemon entry e; its result.
int call_spawn(spawn_run *r, int e, bool retry) {
  const pm_master &m = master_info[e];
  const char *host = pm_contact_host(r->st, e);
  char ts[32];
  dk_err err = nullptr;
  int fd;
  if (pm_dk_in_jobd) {
    auto f = dk_fn<dk_spawn_connect_ext_fn>(DK_SPAWN_CONNECT_EXT);
    const char *step = pm_contact_getenv("DOCKH_STEP_ID");
    std::string step_id = step != nullptr ? step : "", host_name = host, program = suff_jobd ? suff_jobd : "";
    dk_spawn_param p{step_id.data(), host_name.data(), program.data()};
    if (retry)
      _sayDebug_noX(1, "%s Retrying dk_spawn_connect_ext for node %d, host name %s, machine name %s, executable %s",
                    stamp(ts, sizeof ts), e, host, host, p.program);
    else
      _sayDebug_noX(1, "%s Calling dk_spawn_connect_ext for node %d, host name %s, machine name %s, executable %s",
                    stamp(ts, sizeof ts), e, host, host, p.program);
    if (f == nullptr) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 11, "dk_spawn_connect_ext");
      return INT_MIN;
    }
    fd = f(DK_API_LEVEL, mgmt_obj, &p, &err);
  } else {
    if (retry)
      _sayDebug_noX(1, "%s Retrying dk_spawn_connect for host name %s.\n", stamp(ts, sizeof ts), host);
    else
      _sayDebug_noX(1, "%s Calling dk_spawn_connect for node %d, host name %s", stamp(ts, sizeof ts), e, host);
    auto f = dk_fn<dk_spawn_connect_fn>(DK_SPAWN_CONNECT);
    if (f == nullptr) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 11, "dk_spawn_connect");
      return INT_MIN;
    }
    dk_obj mach = save_mach_obj != nullptr ? save_mach_obj[m.taskid] : nullptr;
    fd = f(DK_API_LEVEL, mgmt_obj, step_obj, mach, suff_jobd, &err);
  }
  if (retry)
    _sayDebug_noX(1, "%s dk_spawn_connect returned for node (taskid) %d, host name %s, socket fd %d.\n",
                  stamp(ts, sizeof ts), m.taskid, host, fd);
  else
    _sayDebug_noX(1, "%s dk_spawn_connect returned for node %d, socket fd %d, host name %s", stamp(ts, sizeof ts), e,
                  fd, host);
  return fd;
}

// The loops end when the program is told to end or the budget is spent:
// the time-out report of the connections, and the contact ends.
bool must_stop(spawn_run *r) {
  if (!pm_terminate && ms_left(r->deadline) != 0) return false;
  pm_contact_report(r->st, 2, r->st->connected);
  return true;
}

void take_connection(pm_contact_state *st, int e, int fd) {
  pm_master &m = master_info[e];
  m.fd = fd;
  for (int i = 0; i < m.count; ++i) sockfd[m.tasks[i]] = fd;
  st->connected[e] = 1;
}

void sleep_notice() {
  const char *v = pm_contact_getenv("MP_JOBD_SLEEP");
  if (v == nullptr) return;
  fprintf(stderr, "JOBDs about to sleep in main() for %s seconds...\n", v);
  fflush(stderr);
}

// Spawns daemon position k.  0, or -1 after a report.
int spawn_daemon(spawn_run *r, int k) {
  int e = r->st->entry[k];
  const char *host = pm_contact_host(r->st, e);
  int taskid = master_info[e].taskid;
  if (k == 0) sleep_notice();
  int attempts = 1, not_compatible = 0;
  for (;;) {
    if (must_stop(r)) return -1;
    int fd = call_spawn(r, e, false);
    if (fd == INT_MIN) return -1;
    if (fd >= 0) {
      _sayDebug_noX(4, "dk_spawn_connect successful with %s (task %d)", host, taskid);
      take_connection(r->st, e, fd);
      if (pm_terminate) {
        pm_contact_report(r->st, 2, r->st->connected);
        return -1;
      }
      return 0;
    }
    if (r->one_level_rmlib) {
      say(464, host, fd);
      return -1;
    }
    if (fd == DK_PREEMPTED) {
      _sayDebug_noX(4, "dk_spawn_connect unsuccessful, job was pre-empted, retrying for node %s (task %d)", host,
                    taskid);
      preempted(r);
      continue;
    }
    if (fd == -3 || fd == -5) {
      _sayDebug_noX(1, "dk_spawn_connect unsuccessful, retrying for node %s (task %d)", host, taskid);
      ++attempts;
    } else if (fd == DK_NOT_COMPATIBLE) {
      _sayDebug_noX(1, "dk_spawn_connect unsuccessful, node %s not compatible (task %d), error code: %d", host,
                    taskid, fd);
      // Repeated at once, but a node that stays incompatible uses up attempts.
      if (++not_compatible >= PM_SPAWN_NOT_COMPATIBLE_REPEATS) {
        not_compatible = 0;
        ++attempts;
      }
    } else {
      say(464, host, fd);
      return -1;
    }
    if (attempts > PM_SPAWN_MAX_ATTEMPTS) {
      say(410, host, fd);
      return -1;
    }
  }
}

// Waits until fd is readable within the budget; false when it ran out or the
// program is told to end.
bool wait_readable(spawn_run *r, int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, ms_left(r->deadline));
    if (rc > 0) return true;
    if (rc == 0 || pm_terminate || (errno != EINTR && errno != EAGAIN)) return false;
  }
}

// One daemon of the retry pass: spawn-and-connect, then its write and read
// steps.  0 when it is connected and done, -1 after a report.
int retry_daemon(spawn_run *r, int e) {
  const char *host = pm_contact_host(r->st, e);
  int taskid = master_info[e].taskid;
  dk_spawn_io_fn spawn_write = dk_fn<dk_spawn_io_fn>(DK_SPAWN_WRITE);
  dk_spawn_io_fn spawn_read = dk_fn<dk_spawn_io_fn>(DK_SPAWN_READ);
  for (int tries = 0;;) {
    if (tries > PM_SPAWN_RETRY_TRIES) {
      say(464, host, -4);
      return -1;
    }
    if (must_stop(r)) return -1;
    int fd = call_spawn(r, e, true);
    if (fd == INT_MIN) return -1;
    if (fd == DK_PREEMPTED) {
      _sayDebug_noX(4, "dk_spawn_connect unsuccessful, job was pre-empted, rc: %d, retrying for node %s", fd, host);
      preempted(r);
      continue;
    }
    if (fd == -3 || fd == -5) {
      _sayDebug_noX(4, "dk_spawn_connect unsuccessful, rc: %d, retrying for node %s", fd, host);
      ++tries;
      continue;
    }
    if (fd < 0) {
      say(464, host, fd);
      return -1;
    }
    _sayDebug_noX(4, "dk_spawn_connect successful after retry with %s (task %d)", host, taskid);
    dk_err err = nullptr;
    int w = spawn_write(DK_API_LEVEL, fd, mgmt_obj, &err);
    _sayDebug_noX(4, "Return from  dk_spawn_write (socket file descriptor %d), rc = %d", fd, w);
    if (w != 0) {
      if (w == DK_PREEMPTED) {
        _sayDebug_noX(4, "dk_spawn_write unsuccessful on retry, job was pre-empted, retrying for node %s (task %d)",
                      host, taskid);
        preempted(r);
        tries = 1;
      } else {
        ++tries;
      }
      close(fd);
      _sayDebug_noX(4, "dk_spawn_write unsuccessful on retry, rc: %d, retrying for node %s", w, host);
      continue;
    }
    int rd = 0;
    while (rd == 0) {
      if (!wait_readable(r, fd)) {
        close(fd);
        return must_stop(r) ? -1 : (say(464, host, 0), -1);
      }
      rd = spawn_read(DK_API_LEVEL, fd, mgmt_obj, &err);
    }
    if (rd == 1) {
      take_connection(r->st, e, fd);
      return 0;
    }
    close(fd);
    if (rd == DK_PREEMPTED) {
      _sayDebug_noX(4, "dk_spawn_read unsuccessful on retry, job was pre-empted, retrying for node %s (task %d)", host,
                    taskid);
      preempted(r);
      tries = 0;
    } else {
      _sayDebug_noX(4, "dk_spawn_read unsuccessful on retry, rc: %d, retrying for node %s", rd, host);
      ++tries;
    }
  }
}

// After a spawn-ready wait that found failed daemons: their connections are
// closed and, after a pause, each is spawned again.
int retry_pass(spawn_run *r, const int *failed) {
  pm_contact_state *st = r->st;
  char ts[32];
  for (int k = 0; k < st->ndaemons; ++k) {
    if (failed[k] == 0) continue;
    int e = st->entry[k];
    _sayDebug_noX(1, "%s Closing socket %d for host name %s. (index is %d) \n", stamp(ts, sizeof ts), master_info[e].fd,
                  pm_contact_host(st, e), k);
    close(master_info[e].fd);
    take_connection(st, e, -1);
    st->connected[e] = 0;
  }
  pm_spawn_pause(PM_SPAWN_RETRY_PAUSE);
  for (int k = 0; k < st->ndaemons; ++k)
    if (failed[k] != 0 && retry_daemon(r, st->entry[k]) != 0) return -1;
  return 0;
}

bool set(const char *name) {
  const char *v = pm_contact_getenv(name);
  return v != nullptr && v[0] != '\0';
}

}  // namespace

void (*pm_spawn_pause)(int seconds) = real_pause;

int pm_contact_spawn_connect(pm_contact_state *st) {
  spawn_run r{st, 0, mp_hops <= 1 && set("MP_RMLIB"), -1};
  r.deadline = now_ms() + static_cast<int64_t>(st->budget_s) * 1000;
  for (int k = 0; k < st->ndaemons; ++k)
    if (spawn_daemon(&r, k) != 0) return -1;
  if (mp_hops <= 1 || !set("MP_RMLIB") || set("MP_S_RMLIB_VER")) return 0;

  char ts[32];
  std::vector<int> failed(static_cast<size_t>(st->ndaemons), 0);
  _sayDebug_noX(4, "Calling pm_spawn_ready (number of nodes %d)", st->ndaemons);
  _sayDebug_noX(1, "%s Calling pm_spawn_ready.\n", stamp(ts, sizeof ts));
  int rc = pm_spawn_ready(st->ndaemons, mgmt_obj, failed.data());
  _sayDebug_noX(1, "%s returned from pm_spawn_ready.\n", stamp(ts, sizeof ts));
  if (rc == 0) return 0;
  if (rc == -4) return retry_pass(&r, failed.data());
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 535, rc);
  return -1;
}

int pm_spawn_ready(int n, dk_obj handle, int failed[]) {
  std::vector<int> fds(static_cast<size_t>(n > 0 ? n : 1), -1);
  for (int k = 0; k < n; ++k) fds[static_cast<size_t>(k)] = master_info[pm_first_level_daemon(k)].fd;
  return pm_spawn_ready_use_select(n, fds.data(), handle, failed, pm_contact_timeout_seconds() * 1000);
}

int pm_spawn_ready_use_select(int n, const int *fds, dk_obj handle, int failed[], int budget_ms) {
  dk_spawn_io_fn spawn_write = dk_fn<dk_spawn_io_fn>(DK_SPAWN_WRITE);
  dk_spawn_io_fn spawn_read = dk_fn<dk_spawn_io_fn>(DK_SPAWN_READ);
  size_t count = static_cast<size_t>(n > 0 ? n : 1);
  std::vector<char> wdone(count, 0), rdone(count, 0);
  std::vector<pollfd> p(count);
  for (int k = 0; k < n; ++k) failed[k] = 0;
  int64_t deadline = budget_ms < 0 ? -1 : now_ms() + budget_ms;
  int result = 0;
  for (;;) {
    bool all_done = true;
    for (int k = 0; k < n; ++k) {
      bool done = wdone[k] && rdone[k];
      all_done = all_done && done;
      short ev = static_cast<short>((wdone[k] ? 0 : POLLOUT) | (rdone[k] ? 0 : POLLIN));
      p[k] = pollfd{done || failed[k] != 0 ? -1 : fds[k], ev, 0};
    }
    if (all_done) return result;
    // The budget holds also while descriptors keep being ready.
    if (ms_left(deadline) == 0) return -1;
    int rc = poll(p.data(), static_cast<nfds_t>(n), ms_left(deadline));
    if (rc == 0) return -1;
    if (rc < 0) {
      int err = errno;
      _sayDebug_noX(4, "Return from select in pm_spawn_ready, rc = %d, errno: %d", rc, err);
      if ((err == EAGAIN || err == EINTR) && !pm_terminate) continue;
      if (pm_terminate) return -1;
      bool any_failed = false;
      for (int k = 0; k < n; ++k) any_failed = any_failed || failed[k] != 0;
      if (!any_failed) return err;
      for (int k = 0; k < n; ++k)
        if (!wdone[k] || !rdone[k]) failed[k] = 1;
      return -4;
    }
    for (int k = 0; k < n; ++k) {
      short ready = p[k].revents;
      if (ready == 0) continue;
      dk_err err = nullptr;
      if (!wdone[k] && (ready & (POLLOUT | POLLERR | POLLHUP))) {
        int w = spawn_write(DK_API_LEVEL, fds[k], handle, &err);
        _sayDebug_noX(4, "Return from  dk_spawn_write (socket file descriptor %d), rc = %d", fds[k], w);
        wdone[k] = 1;
        if (w != 0) {
          // A daemon whose write step failed is finished (and failed): its
          // read step is never reached, and the retry pass takes it up.
          if (w == DK_PREEMPTED) pm_spawn_pause(PM_SPAWN_PREEMPT_LATER_PAUSE);
          ++failed[k];
          rdone[k] = 1;
          result = -4;
          continue;
        }
      }
      if (!rdone[k] && (ready & (POLLIN | POLLERR | POLLHUP))) {
        int rd = spawn_read(DK_API_LEVEL, fds[k], handle, &err);
        _sayDebug_noX(4, "Return from  dk_spawn_read (socket file descriptor %d), rc = %d", fds[k], rd);
        if (rd == 1) {
          rdone[k] = 1;
        } else if (rd != 0) {
          if (rd == DK_PREEMPTED) pm_spawn_pause(PM_SPAWN_PREEMPT_LATER_PAUSE);
          ++failed[k];
          rdone[k] = 1;
          result = -4;
        }
      }
    }
  }
}
