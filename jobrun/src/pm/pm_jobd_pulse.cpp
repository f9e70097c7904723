// The daemon's heartbeat: a pulse to the launcher every MP_PULSE seconds,
// the watch for a launcher that stopped reacting, and the time-out of the
// event loop's wait.
#include <sys/time.h>

#include <cstdlib>

#include "pm_jobd_jobenv.h"
#include "pm_jobd_loop.h"

// Pulses are paced by the wall clock in whole seconds, and an interval of 0 turns them off. A
// check sends a pulse once the interval has passed since the last one, and the step after each
// wait sends one if the wait timed out and the check had not, then sets the next time-out. Input
// from the parent clears the record of unanswered pulses; without it, the second unanswered pulse
// marks a retry and a later check ends the daemon.
int pulse_interval = 0;
int select_timeout_set = 0;
struct timeval select_timeout = {0, 0};
static long timeout_base = 0;
static long send_time = 0;
static long curr_time = 0;
static long recv_time = 0;
static int pulse_sent = 0;
static int pulse_recvd = 0;
static int retried = 0;
static int pulse_due = 0;
static int send_count = 0;
static int recv_count = 0;

static long now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<long>(tv.tv_sec);
}

static void set_timeout(long seconds) {
  select_timeout_set = 1;
  select_timeout.tv_sec = static_cast<time_t>(seconds);
  select_timeout.tv_usec = 0;
}

void jobd_pulse_setup() {
  const char *v = pm_job_getenv("MP_PULSE");
  if (v == nullptr) {
    pulse_interval = 600;
    set_timeout(600);
    timeout_base = now();
    pulse_sent = 0;
    return;
  }
  long p = strtol(v, nullptr, 10);
  if (p >= 1) {
    // Halving the largest int keeps twice the interval, used in the silence test, within a 32-bit
    // long.
    pulse_interval = p > 0x7fffffff / 2 ? 0x7fffffff / 2 : static_cast<int>(p);
    // A zero time-out makes the first wait return at once instead of after a full interval.
    set_timeout(0);
    timeout_base = now();
    pulse_sent = 0;
    send_count = 0;
    recv_count = 0;
  } else {
    // Zero, negative and non-numeric settings all end here, since strtol gives 0 for text without
    // digits.
    pulse_interval = 0;
    select_timeout_set = 0;
  }
}

// Two pulses without any reaction: the daemon gives up and ends, which
// ends its tasks.
static void give_up_when_silent() {
  // With an interval of 600 and no reaction, pulses at 0 and 600 set pulse_sent and then retried,
  // and the test at 1200 ends the daemon. Callers must refresh curr_time first.
  if (pulse_sent == 1 && pulse_recvd == 0 && retried == 1 && curr_time - recv_time >= 2L * pulse_interval) {
    jobd_log("jobd sent pulse but not recvd, pulse_sent=%d,pulse_recvd=%d,retried=%d\n", pulse_sent, pulse_recvd,
             retried);
    jobd_report_from(my_taskid, MSG_ERROR, 790, myname);
    continue_select = 0;
    jobd_exit(1);
  }
}

static void send_pulse() {
  jobd_up_frame(nullptr, 0, SSM_PULSE, my_taskid, SSM_HOME_NODE);  // a broken link shows in the reads
  send_time = now();
  send_count++;
}

static void pulse_state_after_send() {
  // A first pulse, or one after a reaction, opens a new round; otherwise the previous pulse is
  // still unanswered.
  if (pulse_sent == 0 || pulse_recvd == 1) {
    pulse_sent = 1;
    pulse_recvd = 0;
  } else {
    jobd_log("jobd_retry  jobd is retrying \n");
    pulse_sent = 1;
    retried = 1;
  }
}

void jobd_pulse_check() {
  if (pulse_interval == 0) return;
  curr_time = now();
  if (prof_index == -1)
    jobd_log("pulse is on, curr_time is %d, send_time is %d, select time is %d\n", static_cast<int>(curr_time),
             static_cast<int>(send_time), static_cast<int>(select_timeout.tv_sec));
  if (curr_time - send_time < pulse_interval) {
    pulse_due = 0;
    return;
  }
  give_up_when_silent();
  send_pulse();
  jobd_log("SSM_PULSE (%d to SSM_HOME_NODE) sent at %d count is %d.\n", my_taskid, static_cast<int>(send_time),
           send_count);
  pulse_state_after_send();
  pulse_due = 1;
}

void jobd_pulse_parent_readable() {
  if (pulse_interval == 0) return;
  // Any input from the parent counts as a reaction, not just a pulse.
  pulse_sent = 0;
  pulse_recvd = 1;
  retried = 0;
}

void jobd_pulse_received() {
  recv_time = now();
  recv_count++;
  jobd_log("SSM_PULSE received from %d at %d received count is %d\n", SSM_srce, static_cast<int>(recv_time),
           recv_count);
}

void jobd_pulse_next_timeout(int wait_rc) {
  if (pulse_interval == 0) {
    if (stdin_pending)
      set_timeout(stdin_timeout);
    else
      select_timeout_set = 0;
    return;
  }
  if (wait_rc > 0) {
    curr_time = now();
    // Activity must not postpone the pulse: with a time-out of 600 set at 1000 and a wake-up at
    // 1250, 350 seconds remain.
    long left = static_cast<long>(select_timeout.tv_sec) - (curr_time - timeout_base);
    set_timeout(left < 0 ? pulse_interval : left);
  } else if (wait_rc == 0) {
    // When pulse_due is 1 the last check has already sent a pulse, so a second one is avoided.
    if (pulse_due == 0) {
      curr_time = now();
      give_up_when_silent();
      if (!stdin_pending) {
        jobd_log("SSM_PULSE send from %d to SSM_HOME_NODE.\n", my_taskid);
        send_pulse();
        jobd_log("pulse sending for rc=0 case \n");
        jobd_log("pulse sent at %d count is %d\n", static_cast<int>(send_time), send_count);
        pulse_state_after_send();
      }
    }
    set_timeout(pulse_interval);
  }
  timeout_base = now();
  // Pending input overrides the pulse time-out, so the loop wakes to retry the tasks' pipes.
  if (stdin_pending) set_timeout(stdin_timeout);
}
