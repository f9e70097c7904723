// Contacting the child daemons with the launcher's contact code, and
// telling them to end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_contact.h"
#include "pm_common_options.h"
#include "pm_contact_dk.h"
#include "pm_jobd.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_start_block.h"

namespace {

// Up to 100 retries of a temporary failure, over all children of a call.
int resolve_child(const char *addr, char *name, size_t namelen, int *retries) {
  struct addrinfo *res = nullptr;
  int rc;
  while ((rc = getaddrinfo(addr, nullptr, nullptr, &res)) == EAI_AGAIN) {
    if (*retries >= 100) {
      jobd_log("getaddrinfo():rc = EAI_AGAIN, exceeded RETRY limit\n");
      break;
    }
    ++*retries;
    usleep(100);
  }
  if (rc != 0) {
    jobd_log("error using getaddrinfo: %s\n", gai_strerror(rc));
    return -1;
  }
  char host[NI_MAXHOST];
  rc = getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, nullptr, 0, 0);
  freeaddrinfo(res);
  if (rc != 0) {
    jobd_log("error using getnameinfo: %s\n", gai_strerror(rc));
    return -1;
  }
  size_t n = strnlen(host, namelen - 1);
  memcpy(name, host, n);
  name[n] = '\0';
  return 0;
}

// The contact's own reports (messages, and texts it prints) go into a
// private file for the time of the contact instead of onto the parent
// connection; after a failure they are passed on as error reports.
struct captured_output {
  int saved1 = -1, saved2 = -1, file = -1, dests = 0;
};

void capture_start(captured_output *c) {
  fflush(stdout);
  c->file = memfd_create("jobd-contact", MFD_CLOEXEC);
  if (c->file < 0) return;
  c->saved1 = fcntl(1, F_DUPFD_CLOEXEC, 3);
  c->saved2 = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(c->file, 1);
  dup2(c->file, 2);
  c->dests = setMessageDestination_noX(MSG_DEST_STDERR | (jobdlog ? MSG_DEST_FILE : 0), 2);
}

// Restores descriptors 1 and 2; returns the captured text (heap, may be "").
char *capture_end(captured_output *c) {
  if (c->file < 0) return PM_STRDUP("");
  fflush(stdout);
  setMessageDestination_noX(c->dests, 2);
  dup2(c->saved1, 1);
  dup2(c->saved2, 2);
  close(c->saved1);
  close(c->saved2);
  off_t size = lseek(c->file, 0, SEEK_END);
  if (size < 0) size = 0;
  if (size > 64 * 1024) size = 64 * 1024;
  char *text = static_cast<char *>(PM_MALLOC(static_cast<size_t>(size) + 1));
  ssize_t got = pread(c->file, text, static_cast<size_t>(size), 0);
  text[got > 0 ? got : 0] = '\0';
  close(c->file);
  return text;
}

// Each line of the contact's output as one error report to the parent.
void pass_on_reports(char *text) {
  for (char *line = strtok(text, "\n"); line != nullptr; line = strtok(nullptr, "\n")) {
    if (line[0] == '\0') continue;
    snprintf(msgbuf, sizeof msgbuf, "%s", line);
    jobd_send_msgbuf(my_taskid);
  }
}

}  // namespace

void build_nodes_and_master_info_arrays(int children) {
  free(master_exited);
  master_exited = static_cast<int *>(PM_CALLOC(static_cast<size_t>(children > 0 ? children : 1), sizeof(int)));
  int retries = 0;
  for (int i = 0; i < children; i++) {
    int b = tMap[i];
    pm_node &n = nodes[b];
    memset(&n, 0, sizeof n);
    n.daemon = -1;
    inet_ntop(isFamily, master_tbl[i].addr, n.addr, sizeof n.addr);
    resolve_child(n.addr, n.name, sizeof n.name, &retries);
    master_info[b] = pm_master{0, b, 0, 0, nullptr, nullptr};
    jobd_log("%d: nodes[%d]: hostname=%s, address=%s.\n, master_info[%d]: taskid=%d.\n", i, b, n.name, n.addr, b,
             master_info[b].taskid);
  }
}

void jobd_contact_children() {
  if (nextSpawn < 1) return;
  size_t n = static_cast<size_t>(nprocs);
  free(sockfd);
  free(active);
  free(rstate_bsize);
  free(rstate_blen);
  sockfd = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
  active = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
  rstate_bsize = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
  rstate_blen = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
  build_nodes_and_master_info_arrays(nextSpawn);
  jobd_log("Calling next pm_contact: nprocs=%d, n_masters=%d\n", nprocs, nextSpawn);
  // Under the scheduler the children run this daemon's own program.
  if (interactive_dk || mp_batch) {
    pm_dk_in_jobd = 1;
    free(suff_jobd);
    suff_jobd = PM_STRDUP(jobd_argv != nullptr && jobd_argv[0] != nullptr ? jobd_argv[0] : "");
  }

  // The window lists of the children reach the launcher through this
  // daemon's relay later, not through this contact.
  int saved_wtab = load_wtab;
  load_wtab = 0;
  // Under QSSEC (set by the checks before, which proved this daemon's own
  // peer) the contact runs the exchange with each child as the launcher
  // does: this daemon's credential proves to the child that it is a root
  // daemon, and the child's proves the same back.  The block passed on
  // carries the user this daemon proved.
  pm_contact_getenv = pm_job_getenv;
  captured_output cap;
  capture_start(&cap);
  int rc = pm_contact(nprocs, nextSpawn, nodes);
  char *output = capture_end(&cap);
  load_wtab = saved_wtab;
  if (output[0] != '\0') jobd_log("%s", output);
  jobd_log("Retrun from next pm_contact, rc=%d\n", rc);
  if (rc != 0) {
    // Its subtree would never report: the job cannot go on.
    pass_on_reports(output);
    char text[JOBD_MSGBUF_SIZE];
    snprintf(text, sizeof text, "ERROR: jobd on %s (task %d) could not start the daemons below it, rc = %d", myname,
             my_taskid, rc);
    jobd_send_error_text(my_taskid, text);
    free(output);
    jobd_fail(1);
  }
  free(output);
}

int jobd_exit_children() {
  int status = 0;
  for (int i = 0; i < nextSpawn && master_info != nullptr && tMap != nullptr; i++) {
    int id = tMap[i];
    if ((master_exited != nullptr && master_exited[i]) || master_info[id].fd <= 0) continue;
    if (pm_SSM_write(master_info[id].fd, nullptr, 0, SSM_JOBD_EXIT, my_taskid, id) != 0) {
      jobd_report_from(id, MSG_ERROR, 655, id);
      status = 1;
    }
    if (master_exited != nullptr) master_exited[i] = 1;
  }
  return status;
}
