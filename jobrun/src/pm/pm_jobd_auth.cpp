// Authentication of the job's user and the answer to the start block.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "pm_contact.h"
#include "pm_contact_security.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_fabricd.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_start_block.h"

// Decides whether the daemon takes on the job behind the connection on descriptor 0.
// jobd_check_peer has to run first: it fills passwd_struct, which the later log step uses, and
// sets jobd_peer_accepted. jobd_accept_job then answers the start block, settles the log and looks
// up the group. A failed check goes through jobd_fail, which does not return, so each step can
// rely on the ones before it. The user, group and host lookups share one retry schedule.
long jobd_retry_pause_us = -1;
struct passwd *passwd_struct = nullptr;
struct group *group_struct = nullptr;
int jobd_log_decided = 0;
int jobd_peer_accepted = 0;

// A pause in microseconds from a tuning switch of the daemon's own start-up
// environment; out-of-range or unreadable values keep the default.
static void tuning_pause(const char *name, long *pause_us) {
  const char *v = getenv(name);
  if (v == nullptr) return;
  char *end = nullptr;
  long n = strtol(v, &end, 10);
  // Text after the digits is ignored, so "500ms" gives 500 microseconds. Without digits end stays
  // at v and the default is kept.
  if (end != v && n >= 0 && n <= 1000000) *pause_us = n;
}

void jobd_start_up_tuning() {
  tuning_pause("MP_S_JOBD_RETRY_PAUSE", &jobd_retry_pause_us);
  tuning_pause("MP_S_FABRICD_RETRY_PAUSE", &fabricd_retry_pause_us);
  jobd_block_wait_tuning();
}

void jobd_retry_pause(int attempt) {
  if (attempt <= JOBD_LOOKUP_FREE_ATTEMPTS) return;
  // By default attempt 81 is followed by 50000 microseconds and attempt 100 by 1000000, so a
  // lookup that fails every time sleeps about 10.5 seconds in all. A tuned value replaces these
  // pauses but adds none to the free attempts.
  long us = jobd_retry_pause_us >= 0 ? jobd_retry_pause_us : static_cast<long>(attempt) * 50000 - 4000000;
  if (us > 0) usleep(static_cast<useconds_t>(us));
}

void jobd_fail(int status) {
  jobd_exit_children();
  // JOBDLOG keeps the log of a job only: a peer that was refused or never
  // checked leaves nothing behind.
  if (!jobd_log_decided && (!jobd_peer_accepted || !(jobdlog_wanted & 1))) jobd_remove_log();
  jobd_exit(status);
}

namespace {

// ---- copies of the password and group entries ---------------------------------
struct passwd *copy_passwd(const struct passwd *p) {
  // getpwnam returns storage that later lookups overwrite, so the entry kept for the tasks has to
  // be a deep copy. Null strings become empty ones, and the password field is replaced by "x"
  // rather than carried along.
  struct passwd *c = static_cast<struct passwd *>(PM_CALLOC(1, sizeof *c));
  c->pw_name = PM_STRDUP(p->pw_name ? p->pw_name : "");
  c->pw_passwd = PM_STRDUP("x");
  c->pw_uid = p->pw_uid;
  c->pw_gid = p->pw_gid;
  c->pw_gecos = PM_STRDUP(p->pw_gecos ? p->pw_gecos : "");
  c->pw_dir = PM_STRDUP(p->pw_dir ? p->pw_dir : "");
  c->pw_shell = PM_STRDUP(p->pw_shell ? p->pw_shell : "");
  return c;
}

struct group *copy_group(const struct group *g) {
  struct group *c = static_cast<struct group *>(PM_CALLOC(1, sizeof *c));
  c->gr_name = PM_STRDUP(g->gr_name ? g->gr_name : "");
  c->gr_passwd = PM_STRDUP("x");
  c->gr_gid = g->gr_gid;
  size_t n = 0;
  while (g->gr_mem != nullptr && g->gr_mem[n] != nullptr) n++;
  // The extra zeroed slot is the null that ends the member list. A null gr_mem becomes an empty
  // list, so readers of the copy need no null check.
  c->gr_mem = static_cast<char **>(PM_CALLOC(n + 1, sizeof(char *)));
  for (size_t i = 0; i < n; i++) c->gr_mem[i] = PM_STRDUP(g->gr_mem[i]);
  return c;
}

struct passwd *look_up_user(const char *name) {
  // A missing name and a failed lookup look the same here, so an unknown user also costs the full
  // run of attempts before null is returned.
  for (int n = 1; n <= JOBD_LOOKUP_ATTEMPTS; n++) {
    struct passwd *p = getpwnam(name);
    if (p != nullptr) return copy_passwd(p);
    jobd_retry_pause(n);
  }
  return nullptr;
}

struct group *look_up_group(const char *name) {
  for (int n = 1; n <= JOBD_LOOKUP_ATTEMPTS; n++) {
    struct group *g = getgrnam(name);
    if (g != nullptr) return copy_group(g);
    jobd_retry_pause(n);
  }
  return nullptr;
}

// ---- root only ---------------------------------------------------------------------
void check_security_method() {
  const char *dk = pm_job_getenv("MP_USE_DK");
  // Refusals over the security method end with status 2, those over the host or the user's
  // identity with status 1.
  if (dk != nullptr && strcasecmp(dk, "yes") == 0) {
    jobd_error_report(219, "Dockhand", myname);
    jobd_fail(2);
  }
  sec_meth = pm_sec_meth();
  if (sec_meth < 0) {
    // The message text is collected in msgbuf, which is emptied first so that no earlier text is
    // sent with it. The former destination is restored before the buffer goes out.
    int before = setMessageDestination_noX(MSG_DEST_BUFFER | (jobdlog ? MSG_DEST_FILE : 0), 2);
    msgbuf[0] = '\0';
    pm_sec_meth_message(sec_meth, myname);
    setMessageDestination_noX(before, 2);
    jobd_send_msgbuf(my_taskid);
    jobd_fail(2);
  }
}

// The host-based check runs on the address the connection really comes
// from (in a tree: the parent daemon's node), never on the host name that
// the start block claims.
int peer_is_trusted(const char *user) {
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  memset(&peer, 0, sizeof peer);
  if (getpeername(0, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0) return -1;
  const void *addr = nullptr;
  sa_family_t af = peer.ss_family;
  struct in_addr mapped;
  if (af == AF_INET) {
    addr = &reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr;
  } else if (af == AF_INET6) {
    const struct in6_addr *a6 = &reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr;
    // An IPv4 peer on an IPv6 socket shows up as a mapped address. Its last 4 of 16 bytes are the
    // IPv4 address, and checking it as AF_INET lets it match IPv4 host entries.
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      memcpy(&mapped, a6->s6_addr + 12, 4);
      addr = &mapped;
      af = AF_INET;
    } else {
      addr = a6;
    }
  } else {
    // Set by hand because no call failed here; the caller logs errno as the reason.
    errno = EAFNOSUPPORT;
    return -1;
  }
  // The 0 says that the local user is not the superuser, so the system-wide hosts file counts as
  // well as the user's own. A result of 0 means a match.
  return iruserok_af(addr, 0, user, user, af);
}

void peer_address_text(char *out, size_t len) {
  struct sockaddr_storage peer;
  socklen_t plen = sizeof peer;
  out[0] = '\0';
  if (getpeername(0, reinterpret_cast<struct sockaddr *>(&peer), &plen) == 0)
    getnameinfo(reinterpret_cast<struct sockaddr *>(&peer), plen, out, static_cast<socklen_t>(len), nullptr, 0,
                NI_NUMERICHOST);
}

void host_based_check() {
  jobd_log("Doing ruserok() user validation \n");
  int rc = -1, err = 0;
  for (int n = 1; n <= JOBD_LOOKUP_ATTEMPTS; n++) {
    errno = 0;
    rc = peer_is_trusted(username);
    // Saved at once, since the pause and the log calls can change errno. The values logged below
    // belong to the last attempt.
    err = errno;
    jobd_retry_pause(n);
    if (rc == 0) break;
  }
  if (rc != 0) {
    if (jobdlog) {
      char peer[NI_MAXHOST];
      peer_address_text(peer, sizeof peer);
      jobd_say(MSG_DEST_FILE, MSG_ERROR, 213, myname, username, homenodename);
      jobd_log("username = <%s>\n", username);
      jobd_log("homename = <%s>\n", homenodename);
      jobd_log("peer address = <%s>\n", peer);
      jobd_log("rc = %d, errno = %d\n", rc, err);
      jobd_log("error text:%s\n", strerror(err));
      // The user's own .rhosts, from the user entry (never a path of the block).
      struct passwd *pw = getpwnam(username);
      const char *home = pw != nullptr ? pw->pw_dir : nullptr;
      if (home != nullptr) {
        char path[JOBD_PATH_SIZE];
        snprintf(path, sizeof path, "%s/.rhosts", home);
        struct stat st;
        int src = stat(path, &st);
        int serr = errno;
        jobd_log("rc = %d from stat %s, errno = %d\n", src, path, src == 0 ? 0 : serr);
        if (src != 0) jobd_log("error text:%s\n", strerror(serr));
      }
    }
    jobd_error_report_buffer(213, myname, username, homenodename);
    jobd_fail(1);
  }
  jobd_log("User validation complete\n");
  jobd_log("About to do user root chk\n");
}

// ---- every daemon -----------------------------------------------------------------
// The user named in the block must exist, must not be root, and must have
// the block's user id: the tasks run with the entry of that name.
void check_user_identity() {
  if (userid == 0) {
    jobd_error_report(216);
    jobd_fail(1);
  }
  jobd_log("User root check complete\n");
  passwd_struct = look_up_user(username);
  if (passwd_struct == nullptr) {
    jobd_error_report_buffer(255, username, myname);
    if (jobdlog) jobd_say(MSG_DEST_FILE, MSG_ERROR, 255, username, myname);
    jobd_fail(1);
  }
  // Tested again on the looked-up entry, because a name other than root can also carry user id 0.
  if (passwd_struct->pw_uid == 0) {
    jobd_error_report(216);
    jobd_fail(1);
  }
  // Compared as long so that an unsigned id and a negative one do not meet by conversion: with a
  // 64-bit long, 4294967295 and -1 stay different.
  if (static_cast<long>(passwd_struct->pw_uid) != static_cast<long>(userid)) {
    char text[JOBD_MSGBUF_SIZE];
    snprintf(text, sizeof text, "ERROR: jobd on %s: the user %.64s does not have the user id %d of the start block",
             myname, username, userid);
    jobd_send_error_text(my_taskid, text);
    jobd_fail(1);
  }
}

// The tasks' library paths (the job's environment, never the daemon's).
void put_library_paths() {
  pm_job_setenv("LIBPATH", libpath_value ? libpath_value : "");
  // LIBPATH is set even when it is empty, while LD_LIBRARY_PATH stays untouched when there is no
  // value or only the _EMPTY_PATH_ marker.
  if (ld_library_path_value != nullptr && strcmp(ld_library_path_value, "_EMPTY_PATH_") != 0)
    pm_job_setenv("LD_LIBRARY_PATH", ld_library_path_value);
}

void acknowledge() {
  char int_buf[SSM_ACK_PAYLOAD];
  // The frame has a fixed length, so the bytes after the short number must be zero rather than
  // leftover stack contents.
  memset(int_buf, 0, sizeof int_buf);
  snprintf(int_buf, sizeof int_buf, "%d\n", jobd_qssec_exchanged ? SSM_SEC_DONE : 2);
  if (jobd_up_frame(int_buf, SSM_ACK_PAYLOAD, SSM_ACK, my_taskid, SSM_HOME_NODE) != 0) {
    jobd_error_report(639, "initial data");
    jobd_fail(1);
  }
}

void keep_or_remove_log() {
  jobd_log("task information parsed\n");
  if (!(jobdlog_wanted & 1)) jobd_remove_log();
  // From here on jobd_fail leaves the log as it is, for example when the group lookup fails.
  jobd_log_decided = 1;
}

}  // namespace

void jobd_check_peer() {
  if (getuid() == 0) {
    check_security_method();
    // sec_meth is set by the call above, so the exchange cannot move ahead of it.
    if (sec_meth == SEC_METH_QSSEC) jobd_qssec_exchange();
    host_based_check();
  }
  check_user_identity();
  // Set last, so that a refusal in any check still finds 0 and jobd_fail removes an undecided log.
  jobd_peer_accepted = 1;
}

void jobd_accept_job() {
  put_library_paths();
  acknowledge();
  keep_or_remove_log();
  group_struct = look_up_group(groupname);
  if (group_struct == nullptr) {
    jobd_error_report_buffer(256, groupname, myname);
    if (jobdlog) jobd_say(MSG_DEST_FILE, MSG_ERROR, 256, groupname, myname);
    jobd_fail(1);
  }
  // jobd_remove_log clears jobdlog, so only a kept log gets here.
  if (jobdlog) jobd_place_log();
}
