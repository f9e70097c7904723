// The tasks' requests to their own daemon: the global tables of both
// messaging layers (fetched once from jobrun and kept for the daemon's
// life), the queue-pair data per handle with MP_SYNC_QP, the resend of a
// message to the task itself and the restart handler's end; and the
// matching messages from jobrun on descriptor 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_jobd_loop.h"
#include "pm_jobd_requests.h"

namespace {

constexpr int NO_TASK = -1000000;  // no task id

// A task waiting for a global table in one form (0 text, 1 binary).
struct global_waiter {
  int index;
  int form;
};

// One messaging layer's global table, as jobrun sent it.
struct global_layer {
  const char *name;       // "mpi" / "qmsg" (log lines)
  const char *skip_name;  // "MPI" / "QMSG" (the skip line of a request)
  const char *what;       // text of message 639
  int text_type, bin_type;
  char *global_info = nullptr;      // the text form (NUL-terminated)
  char *binary_globinfo = nullptr;  // the binary form and its length
  int binary_len = 0;
  int global_bin = 0;               // 1 once the binary form is in use
  global_waiter *waiters = nullptr;  // in arrival order, at most one per task and form
  int waiters_count = 0;
  int request_sent = 0;             // 1 once jobrun was asked
  int asked[2] = {0, 0};            // per form (text, binary): jobrun was asked for it
  int pending[2] = {NO_TASK, NO_TASK};  // per form: the task whose request jobrun has not answered
};
global_layer layers[2] = {
    {"mpi", "MPI", "mpi global info", SSM_MPI_GLOBAL_INFO, SSM_MPI_GLOBAL_INFO_BIN},
    {"qmsg", "QMSG", "qmsg global info", SSM_QMSG_GLOBAL_INFO, SSM_QMSG_GLOBAL_INFO_BIN},
};

int instance_count = 0;  // queue-pair records in use
int handle_num = 0, task_count = 0, task_to_send = -1;

global_layer *layer_of(int type) {
  if (type == SSM_MPI_GLOBAL_INFO || type == SSM_MPI_GLOBAL_INFO_BIN) return &layers[0];
  if (type == SSM_QMSG_GLOBAL_INFO || type == SSM_QMSG_GLOBAL_INFO_BIN) return &layers[1];
  return nullptr;
}

bool no_delivery(const task_info_t *t) { return last_signal == 15 || t->exited; }

// A frame from the daemon to task i (source jobrun).
int to_task(int i, const void *data, int len, int type) {
  const task_info_t *t = &task_info[i];
  return pm_SSM_write(t->to_task_pipe[1], data, len, type, SSM_HOME_NODE, t->taskid);
}

void to_task_or_exit(int i, const void *data, int len, int type) {
  if (to_task(i, data, len, type) != 0) {
    jobd_report_from(task_info[i].taskid, MSG_ERROR, 647, task_info[i].taskid);
    jobd_exit(1);
  }
}

// The daemon's queue-pair faults: message 551 with a clear text, then the end.
[[noreturn]] void qp_fault(int srce, const char *what) {
  char text[JOBD_MSGBUF_SIZE];
  snprintf(text, sizeof text, "jobd on %s: %s\n", myname, what);
  jobd_report_from(srce, MSG_ERROR, 551, text);
  jobd_exit(1);
}

// ---- global tables ----------------------------------------------------------------
void global_request(int i) {
  task_info_t *t = &task_info[i];
  global_layer *g = layer_of(SSM_type);
  if (SSM_type == g->bin_type) g->global_bin = 1;
  bool binary = g->global_bin == 1;
  bool stored = binary ? g->binary_globinfo != nullptr : g->global_info != nullptr;
  if (stored) {
    if (no_delivery(t)) {
      jobd_log("Skipping %s global info write for task %d\n", g->skip_name, t->taskid);
      return;
    }
    jobd_log("Sending %s global info to task %d\n", g->name, t->taskid);
    if (binary)
      to_task_or_exit(i, g->binary_globinfo, g->binary_len, g->bin_type);
    else
      to_task_or_exit(i, g->global_info, static_cast<int>(strlen(g->global_info)) + 1, g->text_type);
    return;
  }
  // jobrun is asked once per layer and form: a binary request after the
  // text form arrived asks for the binary form, or the task would wait
  // for a table that never comes.
  int form = binary ? 1 : 0;
  if (!g->asked[form]) {
    jobd_log("Requesting %s global info from JOBRUN\n", g->name);
    g->request_sent = 1;
    g->asked[form] = 1;
    g->pending[form] = t->taskid;
    if (jobd_up_frame(nullptr, 0, binary ? g->bin_type : g->text_type, t->taskid, SSM_HOME_NODE) != 0) {
      jobd_report_from(t->taskid, MSG_ERROR, 639, g->what);
      jobd_exit(1);
    }
  }
  if (g->waiters == nullptr)
    g->waiters = static_cast<global_waiter *>(
        PM_MALLOC(sizeof(global_waiter) * 2 * static_cast<size_t>(num_tasks > 0 ? num_tasks : 1)));
  // A task that asks again for the form it waits for gets one answer.
  for (int k = 0; k < g->waiters_count; k++)
    if (g->waiters[k].index == i && g->waiters[k].form == form) {
      jobd_log("Task %d already waits for %s global info\n", t->taskid, g->name);
      return;
    }
  jobd_log("Adding task %d to %s global waiters\n", t->taskid, g->name);
  g->waiters[g->waiters_count++] = {i, form};
}

// Whether waiters of form w are served by a table of form `form` for the
// task `dest`: those of its own form always; those of the other form when
// this table is jobrun's answer to their request (jobrun answers in the
// binary form once any task asked for it), as no other answer comes.
bool serves(const global_layer *g, int w, int form, int dest) {
  return w == form || (g->pending[w] == dest && g->pending[form] != dest);
}

void global_from_jobrun() {
  global_layer *g = layer_of(SSM_type);
  bool binary = SSM_type == g->bin_type;
  if (binary) {
    g->global_bin = 1;
    free(g->binary_globinfo);
    g->binary_globinfo = static_cast<char *>(PM_MALLOC(static_cast<size_t>(SSM_byte > 0 ? SSM_byte : 1)));
    if (SSM_byte > 0) memcpy(g->binary_globinfo, SSM_read_buf, static_cast<size_t>(SSM_byte));
    g->binary_len = SSM_byte;
  } else {
    free(g->global_info);
    g->global_info = static_cast<char *>(PM_MALLOC(static_cast<size_t>(SSM_byte) + 1));
    if (SSM_byte > 0) memcpy(g->global_info, SSM_read_buf, static_cast<size_t>(SSM_byte));
    g->global_info[SSM_byte] = '\0';
  }
  int form = binary ? 1 : 0;
  g->asked[form] = 1;
  bool served[2] = {serves(g, 0, form, SSM_dest), serves(g, 1, form, SSM_dest)};
  int found = 0;
  for (int k = 0; k < g->waiters_count; k++) found += served[g->waiters[k].form];
  jobd_log("Received %s global info from jobrun, found %d waiters\n", g->name, found);
  int kept = 0;
  for (int k = 0; k < g->waiters_count; k++) {
    global_waiter w = g->waiters[k];
    if (!served[w.form]) {
      g->waiters[kept++] = w;  // its own answer is still to come
      continue;
    }
    int i = w.index;
    if (no_delivery(&task_info[i])) {
      jobd_log("Skipping %s global info write for task %d\n", g->name, task_info[i].taskid);
      continue;
    }
    jobd_log("Sending %s global info to waiting task %d\n", g->name, task_info[i].taskid);
    // The payload as received, with its own type (the form it holds).
    to_task_or_exit(i, SSM_read_buf, SSM_byte, SSM_type);
  }
  g->waiters_count = kept;
  // The request this table answers is no longer pending.
  if (g->pending[form] == SSM_dest)
    g->pending[form] = NO_TASK;
  else if (g->pending[1 - form] == SSM_dest)
    g->pending[1 - form] = NO_TASK;
}

// ---- queue-pair data ---------------------------------------------------------------------
jobd_inst_data *find_record(int handle) {
  for (int r = 0; r < instance_count; r++)
    if (inst_data[r].handle == handle) return &inst_data[r];
  return nullptr;
}

jobd_inst_data *new_record(int srce, int handle) {
  if (inst_data == nullptr || instance_count >= ib_instances)
    qp_fault(srce, "no free queue-pair record is left (IB_INSTANCES is too small or was not sent)");
  jobd_inst_data *r = &inst_data[instance_count++];
  r->handle = handle;
  return r;
}

void add_waiter(int srce, jobd_inst_data *r, int i) {
  if (r->nwaiters >= nprocs || r->nwaiters >= r->room)
    qp_fault(srce, "the waiter table of a queue-pair record is full");
  r->waiters[r->nwaiters++] = i;
}

// 99 "handle:task".
void qv_request(int i) {
  const task_info_t *t = &task_info[i];
  char text[64];
  int n = SSM_byte < static_cast<int>(sizeof text) - 1 ? SSM_byte : static_cast<int>(sizeof text) - 1;
  if (n > 0) memcpy(text, SSM_read_buf, static_cast<size_t>(n));
  text[n > 0 ? n : 0] = '\0';
  char *end = nullptr;
  long h = strtol(text, &end, 10);
  if (end == text || *end != ':' || h < INT32_MIN || h > INT32_MAX)
    qp_fault(t->taskid, "a task sent a queue-pair request that is not \"handle:task\"");
  handle_num = static_cast<int>(h);
  task_to_send = static_cast<int>(strtol(end + 1, nullptr, 10));
  jobd_log("SSM_QV_INFO_REQUEST from task %d for handle_num %d task_index %d ib_instances %d\n", t->taskid,
           handle_num, task_to_send, ib_instances);
  jobd_inst_data *r = find_record(handle_num);
  if (r == nullptr) {
    r = new_record(t->taskid, handle_num);
    add_waiter(t->taskid, r, i);
    return;
  }
  if (r->count == nprocs && r->data != nullptr) {
    jobd_log("SSM_QV_INFO_REQUEST: task_to_send = %d, sending data to task %d, len %d\n", task_to_send, t->taskid,
             r->len);
    jobd_log("SSM_QV_INFO: all_data_ptr = 0x%.8lx, %.*s\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r->data)), r->len < 8 ? r->len : 8, r->data);
    if (!t->exited) to_task(i, r->data, r->len, SSM_QV_INFO);
    return;
  }
  add_waiter(t->taskid, r, i);
}

// The "handle;count;" text at the start of a payload, within its first 8
// bytes.
bool qv_header(int *handle, int *count) {
  char text[9];
  int n = SSM_byte < 8 ? SSM_byte : 8;
  if (n > 0) memcpy(text, SSM_read_buf, static_cast<size_t>(n));
  text[n > 0 ? n : 0] = '\0';
  char *end = nullptr;
  long h = strtol(text, &end, 10);
  if (end == text || *end != ';') return false;
  char *p = end + 1;
  long c = strtol(p, &end, 10);
  if (end == p || *end != ';') return false;
  *handle = static_cast<int>(h);
  *count = static_cast<int>(c);
  return true;
}

// 100 / 106 from jobrun.
void qv_from_jobrun() {
  if (!qv_header(&handle_num, &task_count))
    qp_fault(my_taskid, "the queue-pair data from jobrun do not begin with \"handle;count;\"");
  jobd_inst_data *r = find_record(handle_num);
  if (r == nullptr) r = new_record(my_taskid, handle_num);
  r->count = task_count;
  if (task_count != nprocs) {
    jobd_error_report(659, task_count, nprocs);
    jobd_exit(1);
  }
  free(r->data);
  r->data = static_cast<char *>(PM_MALLOC(static_cast<size_t>(SSM_byte)));
  memcpy(r->data, SSM_read_buf, static_cast<size_t>(SSM_byte));
  r->len = SSM_byte;
  for (int k = 0; k < r->nwaiters; k++) {
    int i = r->waiters[k];
    r->waiters[k] = -1;
    if (i < 0 || i >= num_tasks) {
      jobd_log("SSM_QV_INFO: bad task! not sending data\n");
      jobd_exit(1);
    }
    jobd_log("SSM_QV_INFO: task_to_send %d, sending data to task %d, len %d\n", task_to_send, task_info[i].taskid,
             r->len);
    if (!task_info[i].exited) to_task(i, r->data, r->len, SSM_QV_INFO);
  }
  r->nwaiters = 0;
}

// ---- resend and restart handler --------------------------------------------------------------
bool resend_exception(int type) {
  switch (type) {
    case 76: case 77: case SSM_MPI_GLOBAL_INFO: case SSM_QMSG_GLOBAL_INFO: case SSM_MPI_GLOBAL_INFO_BIN:
    case SSM_QMSG_GLOBAL_INFO_BIN:
      return true;
    default:
      return false;
  }
}

void resend(int i) {
  const task_info_t *t = &task_info[i];
  if (SSM_byte < 1) {
    jobd_log("Empty resend from task %d dropped\n", t->taskid);
    return;
  }
  int type = static_cast<unsigned char>(SSM_read_buf[0]);
  if (no_delivery(t) && resend_exception(type)) {
    jobd_log("Resend of message type %d to task %d dropped\n", type, t->taskid);
    return;
  }
  int len = SSM_byte - 1;
  char *copy = static_cast<char *>(PM_MALLOC(static_cast<size_t>(len > 0 ? len : 1)));
  if (len > 0) memcpy(copy, SSM_read_buf + 1, static_cast<size_t>(len));
  jobd_log("Resending message type %d to task %d\n", type, t->taskid);
  int rc = to_task(i, len > 0 ? copy : nullptr, len, type);
  free(copy);
  if (rc == 0) return;
  // A reaped task whose pipe has no reader left: nothing to report.
  if (t->exited) {
    jobd_log("Resend to the ended task %d could not be written\n", t->taskid);
    return;
  }
  jobd_report_from(t->taskid, MSG_ERROR, 647, t->taskid);
  jobd_exit(1);
}

void restart_handler_done(int i) {
  task_info_t *t = &task_info[i];
  t->restart_done = 1;
  jobd_log("SSM_RESTART_HANDLER_DONE rec'd from task %d\n", t->taskid);
  if (jobd_up_frame(nullptr, 0, SSM_RESTART_HANDLER_DONE, t->taskid, SSM_HOME_NODE) != 0) {
    jobd_log("parent: error writing SSM_RESTART_HANDLER_DONE to JOBRUN for task %d\n", t->taskid);
    jobd_exit(1);
  }
}

// Passes a message kept from the parent on to the child daemons as the
// loop routes other messages: for all tasks, or for a task served below.
void pass_on() {
  if (SSM_dest == SSM_BROADCAST)
    forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_BROADCAST);
  else if (jobd_task_index_of_id(SSM_dest) < 0)
    forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_dest);
}

}  // namespace

bool jobd_task_request(int i) {
  switch (SSM_type) {
    case SSM_MPI_GLOBAL_INFO:
    case SSM_MPI_GLOBAL_INFO_BIN:
    case SSM_QMSG_GLOBAL_INFO:
    case SSM_QMSG_GLOBAL_INFO_BIN: global_request(i); return true;
    case SSM_QV_INFO_REQUEST:
      if (mp_sync_QP == 1) qv_request(i);
      return true;
    case SSM_RESEND: resend(i); return true;
    case SSM_RESTART_HANDLER_DONE: restart_handler_done(i); return true;
    default: return false;
  }
}

void jobd_requests_reset_for_tests() {
  for (global_layer &g : layers) {
    free(g.global_info);
    free(g.binary_globinfo);
    free(g.waiters);
    g = global_layer{g.name, g.skip_name, g.what, g.text_type, g.bin_type};
  }
  instance_count = 0;
}

bool jobd_parent_info() {
  switch (SSM_type) {
    case SSM_MPI_GLOBAL_INFO:
    case SSM_MPI_GLOBAL_INFO_BIN:
    case SSM_QMSG_GLOBAL_INFO:
    case SSM_QMSG_GLOBAL_INFO_BIN:
      global_from_jobrun();
      pass_on();
      return true;
    case SSM_QV_INFO:
    case SSM_INFO_REINIT:
      // Without queue-pair records (the job does not synchronise queue
      // pairs) these are jobrun's answers to one task: routed as they are.
      if (mp_sync_QP != 1 || ib_instances <= 0) return false;
      qv_from_jobrun();
      pass_on();
      return true;
    default: return false;
  }
}
