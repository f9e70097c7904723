// The root daemon's side of the cluster security exchange: the library is
// started as the daemon's service, and when the launcher uses the method
// too, the mechanism list and the security context are exchanged with it
// and the user is validated by the identity the exchange established.
// Below the first level of a tree the peer is a parent daemon: the same
// exchange must prove that it runs as root, and the user is the one that
// daemon proved and passes on in the block.
#include <pwd.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_contact_security.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_start_block.h"

namespace {

sec_context_t sec_ctx_tkn = 0;
sec_identity_t sec_id_tkn = 0;
int sec_rc = 0;
sec_buffer_desc sec_mechbuf{0, nullptr};
sec_buffer_desc sec_rec_mechbuf{0, nullptr};
sec_buffer_desc sec_ccd{0, nullptr};
sec_buffer_desc sec_s_ccd{0, nullptr};
int start_tod = 0;

int tod() { return static_cast<int>(time(nullptr)); }

void log_step(const char *what) {
  jobd_log("Before %s...elapsed time is %d, current TOD is %d\n", what, tod() - start_tod, tod());
}

// A failed library call: its message (and the library's error text as
// message 449 when the call says one is available) into the log and as
// error reports; then the daemon ends with status 2.
template <typename... A>
[[noreturn]] void refuse(bool with_text, int number, A... args) {
  char *text = with_text ? pm_sec_error_text() : nullptr;
  if (jobdlog) {
    jobd_say(MSG_DEST_FILE, MSG_ERROR, number, args...);
    if (text) jobd_say(MSG_DEST_FILE, MSG_ERROR, 449, text);
  }
  jobd_say(MSG_DEST_BUFFER, MSG_ERROR, number, args...);
  jobd_send_msgbuf(my_taskid);
  if (text) {
    jobd_say(MSG_DEST_BUFFER, MSG_ERROR, 449, text);
    jobd_send_msgbuf(my_taskid);
    free(text);
  }
  jobd_fail(2);
}

// Reads the next frame of the exchange; anything but one of type `want`
// ends the daemon with the message.
void read_exchange(int want, const char *what, int number) {
  free(SSM_read_buf);
  SSM_read_buf = nullptr;
  // The peer is not authenticated yet: the frame must come whole, in time
  // and within the size of a start block.
  int rc = jobd_read_bounded_frame(0, JOBD_START_BLOCK_MAX, &SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce,
                                   &SSM_dest);
  if (rc == 0 && SSM_type == want) return;
  jobd_log("jobd: error reading %s, SSM_type is %d, rc from SSM read is %d\n", what, SSM_type, rc);
  jobd_error_report(number, myname);
  jobd_fail(1);
}

void send_exchange(int type, const sec_buffer_desc *buf, const char *what) {
  // The launcher answers this frame: it leaves before the next read.
  if (jobd_up_frame(buf->value, static_cast<int>(buf->length), type, my_taskid, SSM_HOME_NODE) != 0) {
    jobd_error_report(639, what);
    jobd_fail(1);
  }
  jobd_up_drain(jobd_block_wait_s * 1000);
}

// A block without SECONHOME would let anyone skip the credential: refused
// unless the administrator accepts launchers that do not use the method.
void refuse_compat_launcher() {
  if (jobd_accepts_compat_launchers()) {
    jobd_log("The launcher does not use QSSEC; accepted with the host-based check alone (administrator setting)\n");
    return;
  }
  char text[JOBD_MSGBUF_SIZE];
  snprintf(text, sizeof text,
           "ERROR: jobd on %s: the security method of this node is QSSEC, but the launcher does not use it "
           "(no SECONHOME record in the start block); the job is refused",
           myname);
  jobd_send_error_text(my_taskid, text);
  jobd_fail(2);
}

void load_libraries() {
  sec_flags = SEC_START_FLAGS;
  sec_tkn = 0;
  // The libraries are loaded with the daemon's own environment, which the
  // job's never replaces.
  if (dlopen_and_get_ravel_syms() != 0) exit(255);
  sec_mechbuf = sec_rec_mechbuf = sec_ccd = sec_buffer_desc{0, nullptr};
}

void exchange_mechanisms() {
  read_exchange(SSM_SEC_MECHS, "security mechanism", 680);
  // The launcher's list ends with a NUL that the library does not count.
  sec_mechbuf = sec_buffer_desc{static_cast<uint32_t>(SSM_byte > 0 ? SSM_byte - 1 : 0), SSM_read_buf};
  log_step("sec_reconcile_auth_methods");
  int rc = sec_dlsyms->sec_reconcile_auth_methods(&sec_mechbuf, &sec_rec_mechbuf);
  if (rc != 0) {
    jobd_error_report(690, myname, rc);
    jobd_fail(2);
  }
  send_exchange(SSM_SEC_MECHS, &sec_rec_mechbuf, "security mechanism");
  jobd_log("QSSec reconciled security mechanism information passed to home node.\n");
  sec_dlsyms->sec_release_buffer(&sec_rec_mechbuf);
  sec_mechbuf = sec_buffer_desc{0, nullptr};  // the payload stays with SSM_read_buf
}

void exchange_context() {
  for (;;) {
    read_exchange(SSM_SEC_CONTEXT, "security credentials", 700);
    sec_ccd = sec_buffer_desc{static_cast<uint32_t>(SSM_byte), SSM_read_buf};
    log_step("sec_receive_sec_context");
    sec_rc = sec_dlsyms->sec_receive_sec_context(&sec_status, sec_tkn, &sec_ccd, &sec_ctx_tkn, &sec_s_ccd);
    jobd_log("QSSec security context information received, rc = %d \n", sec_rc);
    if (sec_rc > 1 || sec_rc < 0) refuse(sec_rc == SEC_RC_TEXT, 450, myname, sec_rc);
    if (sec_s_ccd.length > 0 && sec_s_ccd.value != nullptr) {
      send_exchange(sec_rc == 1 ? SSM_SEC_CONTEXT : SSM_SEC_DONE, &sec_s_ccd, "security context");
      jobd_log("QSSec security context information passed to home node\n");
      sec_dlsyms->sec_release_buffer(&sec_s_ccd);
    }
    if (sec_rc == 0) return;
  }
}

// The name of the user id 0 on this node.
std::string root_name() {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(0, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return "root";
}

// Below the first level the block comes from a parent daemon, which the
// launcher never contacted: its credential must be root's, or anyone could
// write a block that names a level below the first and another user.
void prove_parent_daemon() {
  log_step("sec_user_valid");
  std::string root = root_name();
  int rc = sec_dlsyms->sec_user_valid(&sec_status, sec_id_tkn, root.c_str());
  if (rc == 0) {
    jobd_log("QSSec: the peer proved to be a root daemon of the cluster (this daemon is at level %d)\n",
             jobd_tree_level());
    return;
  }
  char *why = pm_sec_error_text();
  char text[JOBD_MSGBUF_SIZE];
  snprintf(text, sizeof text,
           "ERROR: jobd on %s: the start block places this daemon at level %d of a tree, which only a parent "
           "daemon running as root may ask, but the peer's credential does not prove root (%.300s); the job "
           "is refused",
           myname, jobd_tree_level(), why);
  free(why);
  jobd_send_error_text(my_taskid, text);
  jobd_fail(2);
}

void validate_user() {
  log_step("sec_user_valid");
  int rc = sec_dlsyms->sec_user_valid(&sec_status, sec_id_tkn, username);
  if (rc != 0) refuse(rc == SEC_RC_TEXT, 452, username, myname, rc);
}

}  // namespace

int jobd_qssec_exchanged = 0;

void jobd_qssec_exchange() {
  _sayDebug_noX(1, "JOBRUN security method is QSSEC ");
  start_tod = tod();
  jobd_log("Before sec_start...taking timings, current TOD is %d\n", start_tod);
  load_libraries();
  int rc = sec_dlsyms->sec_start(&sec_status, sec_flags, &sec_tkn);
  if (rc != 0) refuse(true, 444, myname, rc);
  log_step("sec_login_as_service");
  rc = sec_dlsyms->sec_login_as_service(&sec_status, QS_SEC_SERVICE, sec_tkn);
  if (rc != 0) refuse(rc == SEC_RC_TEXT, 448, myname, rc);
  log_step("sec_setup_socket");
  sec_flags |= SEC_SOCKET_DAEMON_ADD;
  rc = sec_dlsyms->sec_setup_socket(sec_tkn, 1, sec_flags, 0, &sec_ctx_tkn);
  if (rc != 0) {
    jobd_error_report(445, myname, my_taskid, rc);
    jobd_fail(2);
  }
  // A parent daemon on a node of this method always runs the exchange, so
  // below the first level it is required whatever the block says.
  bool below = jobd_below_first_level();
  if (home_qssec == 0 && !below) {
    refuse_compat_launcher();
    return;
  }
  exchange_mechanisms();
  exchange_context();
  log_step("sec_create_id_context");
  sec_flags = SEC_ID_FLAGS;
  rc = sec_dlsyms->sec_create_id_context(&sec_status, sec_tkn, SEC_ID_FLAGS, sec_ctx_tkn, &sec_id_tkn);
  if (rc != 0) refuse(rc == SEC_RC_TEXT, 451, myname, rc);
  if (below) prove_parent_daemon();
  else validate_user();
  jobd_qssec_exchanged = 1;
  jobd_log("QSSec security authorization complete ...elapsed time is %d, current TOD is %d\n", tod() - start_tod,
           tod());
}
