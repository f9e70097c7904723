// The daemon's start-up up to the first frame: environment defaults, the log
// file, the message buffer and catalog, the reserve block and the checks of
// the connection on descriptors 0 to 2.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "pm_jobd.h"
#include "pm_tables.h"

void jobd_startup_environment() {
  jobd_install_memory_hook();
  const char *sync = getenv("MP_SYNC_QP");
  if (sync != nullptr && strcasecmp(sync, "no") == 0) mp_sync_QP = 0;
  if (getenv("LANG") == nullptr) pm_putenv("LANG", "C");
  if (getenv("NLSPATH") == nullptr) pm_putenv("NLSPATH", "/usr/share/locale/%L/%N");
  // The port text is kept for the tasks; a longer value is cut to the field.
  const char *port = getenv("REVIVE_CKX_PORT");
  if (port != nullptr) snprintf(revive_ckx_port, sizeof revive_ckx_port, "%s", port);
  const char *libpath = getenv("LIBPATH");
  savejobdlibpath = PM_STRDUP(libpath ? libpath : "");
}

FILE *jobd_create_log(const char *path) {
  // The name is predictable and the daemon runs as root: only a new file is
  // written, never one (or a link) that someone placed at the name.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    int saved = errno;
    close(fd);
    unlink(path);
    errno = saved;
  }
  return fp;
}

void jobd_startup_log() {
  jobdlog = 1;
  snprintf(jobd_logfile_name, sizeof jobd_logfile_name, "/tmp/zeruv.%d", static_cast<int>(getpid()));
  jobd_lfp = jobd_create_log(jobd_logfile_name);
  if (jobd_lfp == nullptr) {
    // Something (a file, a link) already at the name is never used.
    log_name_taken = errno == EEXIST || errno == ELOOP;
    jobdlog = 0;
    send_msg_736 = 1;
  }
}

void jobd_startup_messages() {
  setMessageBuffer(msgbuf, JOBD_MSGBUF_SIZE);
  // Descriptors 0 to 2 are the parent connection, which carries frames
  // only: messages and the catalog's own diagnostics go to the log, or
  // nowhere while there is none.
  if (jobdlog) setMessageFILE_noX(jobd_lfp);
  setMessageDestination_noX(jobdlog ? MSG_DEST_FILE : 0, 2);
  // The daemon's own language; the catalog library sets no locale.
  setMessageLanguage_noX(nullptr);
  jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
  free_when_memory_exhausted = malloc(4096);
  if (free_when_memory_exhausted == nullptr) PM_OUT_OF_MEMORY();
  jobd_log("Veltro jobd4 version %s\n", jobd_version);
  jobd_log("The ID of this process is %d\n", static_cast<int>(getpid()));
  jobd_log("The version of this jobd for version checking is %d\n", JOBD_VERSION_NUMBER);
}

void jobd_short_name(const char *name, char *out, int size) {
  if (size <= 0) return;
  size_t n = strcspn(name, ".");
  if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
  memcpy(out, name, n);
  out[n] = '\0';
}

int jobd_set_socket_options(int fd) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return 202;
  struct linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 60;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return 203;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return 203;
  return 0;
}

// Messages 201 to 204 go to the destinations of the start-up: the log when
// it is open, otherwise nowhere (the connection carries frames only).
[[noreturn]] static void connection_check_failed(int number, int err) {
  _sayMessage_noX(MSG_ERROR, jobrun_cat, number, strerror(err));
  jobd_exit(1);
}

void jobd_startup_connection() {
  struct sockaddr_storage peer;
  socklen_t peerlen = sizeof peer;  // 128 bytes
  memset(&peer, 0, sizeof peer);
  if (getpeername(0, reinterpret_cast<struct sockaddr *>(&peer), &peerlen) != 0)
    connection_check_failed(201, errno);
  isFamily = peer.ss_family;
  // A super-server listening on both families hands IPv4 peers over as
  // mapped IPv6 addresses: the job and its tree are IPv4 ones.
  if (isFamily == AF_INET6 &&
      IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr))
    isFamily = AF_INET;

  memset(myname, 0, sizeof myname);
  if (gethostname(myname, JOBD_NAME_SIZE - 1) != 0) connection_check_failed(201, errno);
  jobd_short_name(myname, savemyname, sizeof savemyname);
  jobd_log("The hostname of this node is %s\n", myname);
  jobd_log("The short hostname of this node is %s\n", savemyname);

  for (int fd = 0; fd <= 2; fd++) {
    int failed = jobd_set_socket_options(fd);
    if (failed != 0) connection_check_failed(failed, errno);
  }
  if (isFamily != AF_INET && isFamily != AF_INET6) {
    int err = errno;
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 204, strerror(err));
    jobd_log("jobd: isFamily = %d", isFamily);
    jobd_exit(1);
  }
  jobd_use_private_parent_descriptor();
}
