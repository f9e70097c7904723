// Test replacement of the cluster security library.  It keeps to what the
// callers pass and rely on, and exchanges plain-text context buffers:
//   launcher sec_start_sec_context   -> "QSCTX 1/n"
//   daemon   sec_receive_sec_context  "QSCTX k/n" -> "QSACK k/n", result 1 (k < n)
//                                                 -> "QSDONE n",  result 0 (k = n)
//   launcher sec_complete_sec_context "QSACK k/n" -> input becomes "QSCTX k+1/n",
//                                                    result 0 when k+1 = n, else 1
// so an exchange takes n context rounds; the daemon follows the count that
// the launcher's buffer carries.
//
// Script (environment variable FAKE_QSSEC_SCRIPT, or the contents of the file
// named by FAKE_QSSEC_SCRIPT_FILE; read at every call), items separated by
// commas:
//   succeed              every call succeeds (the default)
//   rounds=<n>           context rounds of the exchange (default 1)
//   fail_at=<call>[:rc]  that call fails with rc (default 3, "error text
//                        available"); may be given several times
// FAKE_QSSEC_LOG=<path> appends "<pid> <call> <rc>" per call.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_qssec.h"

namespace {

// The two arrays run in parallel: entry i of both comes from the same fail_at item, and just the
// first nfail entries count.
struct script_t {
  int rounds = 1;
  std::string fail_calls[8];
  int fail_rc[8] = {};
  int nfail = 0;
};

// A file that cannot be opened gives an empty text, which load_script takes as a script without
// items, so the defaults apply.
std::string read_file(const char *path) {
  std::string text;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// The variable wins over the file as soon as it is set, even to an empty text. Items that match
// neither prefix, "succeed" among them, change nothing.
script_t load_script() {
  script_t s;
  std::string text;
  if (const char *v = getenv("FAKE_QSSEC_SCRIPT")) {
    text = v;
  } else if (const char *p = getenv("FAKE_QSSEC_SCRIPT_FILE")) {
    text = read_file(p);
  }
  size_t pos = 0;
  // The test is <= so that an empty text or a trailing separator still ends cleanly: for
  // "rounds=2" (size 8) end becomes 8 and pos 9, which stops the loop.
  while (pos <= text.size()) {
    // A newline separates items too, so a script file can hold one item per line and its final
    // newline does not stick to the last item.
    size_t end = text.find_first_of(",\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.rfind("rounds=", 0) == 0) {
      int n = atoi(item.c_str() + 7);
      // Zero, negative and non-numeric counts become 1, because parse_round refuses a total below
      // the round number 1 that an exchange starts with.
      s.rounds = n > 0 ? n : 1;
    } else if (item.rfind("fail_at=", 0) == 0 && s.nfail < 8) {
      std::string call = item.substr(8);
      int rc = 3;
      size_t colon = call.find(':');
      if (colon != std::string::npos) {
        // The code is read before the name is cut at the colon: "sec_end:4" gives rc 4 and leaves
        // "sec_end". A code of 0 amounts to no failure, since scripted_failure uses 0 for "not
        // scripted".
        rc = atoi(call.c_str() + colon + 1);
        call.resize(colon);
      }
      s.fail_calls[s.nfail] = call;
      s.fail_rc[s.nfail] = rc;
      ++s.nfail;
    }
  }
  return s;
}

// Logging is best effort and never changes a call's result. The line goes out in one write on an
// O_APPEND descriptor, so processes sharing the log add to its end instead of overwriting each
// other.
void log_call(const char *call, int rc) {
  const char *path = getenv("FAKE_QSSEC_LOG");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[128];
  int n = snprintf(line, sizeof line, "%d %s %d\n", static_cast<int>(getpid()), call, rc);
  if (n > 0) {
    ssize_t w = write(fd, line, static_cast<size_t>(n));
    (void)w;
  }
  close(fd);
}

// Handles: the token of sec_start, and small numbers for contexts and
// identities (never pointers).
constexpr sec_token_t TOKEN = 0x5153;
// Counting starts well above 0 because a context value of 0 means "none yet" to the calls below.
uint32_t next_handle = 0x100;
constexpr int MAX_HANDLES = 1024;
uint32_t live[MAX_HANDLES];
// The live handles are live[0] to live[nlive - 1], in no particular order.
int nlive = 0;

// Contexts and identities draw on the same counter and table, so both are checked with is_live.
uint32_t new_handle() {
  uint32_t h = next_handle++;
  if (nlive < MAX_HANDLES) live[nlive++] = h;
  return h;
}
bool is_live(uint32_t h) {
  for (int i = 0; i < nlive; ++i)
    if (live[i] == h) return true;
  return false;
}
// The last entry fills the gap: dropping 0x100 from {0x100, 0x101, 0x102} leaves {0x102, 0x101}.
// An unknown handle is ignored, so ending a context twice does no harm.
void drop_handle(uint32_t h) {
  for (int i = 0; i < nlive; ++i)
    if (live[i] == h) {
      live[i] = live[--nlive];
      return;
    }
}

// The text of the last failure, read by the error-text companion.
char last_error[256] = "";

// Callers run this before anything can fail, so the status names the call on failure as well as on
// success. Clearing the area first removes what an earlier, longer name left behind.
void set_status(sec_status_t *status, const char *call) {
  if (status == nullptr) return;
  memset(status->area, 0, sizeof status->area);
  snprintf(reinterpret_cast<char *>(status->area), sizeof status->area, "%s", call);
}

// A scripted failure of call: its result, or 0 when it is not scripted.
int scripted_failure(const char *call) {
  // The script is loaded afresh here, so a test can change it between two calls. With several
  // entries for one call the first wins.
  script_t s = load_script();
  for (int i = 0; i < s.nfail; ++i)
    if (s.fail_calls[i] == call) return s.fail_rc[i];
  return 0;
}

// Records the text before returning, so the caller can fetch it right after the failed call.
// Successful calls leave it alone, so it stays until the next failure. The result is rc, which
// lets callers write "return fail(...)".
int fail(const char *call, int rc, const char *why) {
  snprintf(last_error, sizeof last_error, "fake security library: %s failed (rc %d): %s", call, rc, why);
  log_call(call, rc);
  return rc;
}

// For results that are not to replace the error text, including the 1 that means another round is
// needed.
int done(const char *call, int rc) {
  log_call(call, rc);
  return rc;
}

// The buffer gets its own malloc'ed copy, to be freed with sec_release_buffer. The old value is
// overwritten without being freed. The length leaves out the final NUL: "unix" takes 5 bytes and
// has length 4.
void put_text(sec_buffer_desc *b, const std::string &text) {
  char *p = static_cast<char *>(malloc(text.size() + 1));
  memcpy(p, text.c_str(), text.size() + 1);
  b->value = p;
  b->length = static_cast<uint32_t>(text.size());
}

// The text of a buffer (its length bytes).
std::string text_of(const sec_buffer_desc *b) {
  if (b == nullptr || b->value == nullptr || b->length == 0) return std::string();
  // Copying by length means that the caller's buffer need not end in a NUL.
  return std::string(static_cast<const char *>(b->value), b->length);
}

// The extra %c catches trailing characters: "QSCTX 1/2" converts 2 fields and passes, "QSCTX 1/2x"
// converts 3 and is refused. Success guarantees 1 <= k <= n.
bool parse_round(const std::string &text, const char *word, int *k, int *n) {
  char tail;
  std::string fmt = std::string(word) + " %d/%d%c";
  int got = sscanf(text.c_str(), fmt.c_str(), k, n, &tail);
  return got == 2 && *k >= 1 && *n >= *k;
}

// Returns from the function that uses it. It stands ahead of the argument checks, so a scripted
// failure is reported even when the arguments are bad too.
#define SCRIPTED(name)                                          \
  do {                                                          \
    int scripted_rc = scripted_failure(name);                   \
    if (scripted_rc != 0) return fail(name, scripted_rc, "scripted"); \
  } while (0)

}  // namespace

extern "C" {

// Read by the error-text companion through the global symbol scope.
const char *fake_qssec_last_error() { return last_error; }

int sec_start(sec_status_t *status, uint32_t, sec_token_t *token) {
  set_status(status, "sec_start");
  SCRIPTED("sec_start");
  if (token == nullptr) return fail("sec_start", 4, "no token");
  *token = TOKEN;
  return done("sec_start", 0);
}

int sec_login_as_service(sec_status_t *status, const char *service, sec_token_t token) {
  set_status(status, "sec_login_as_service");
  SCRIPTED("sec_login_as_service");
  if (token != TOKEN) return fail("sec_login_as_service", 3, "bad token");
  if (service == nullptr || strcmp(service, QS_SEC_SERVICE) != 0)
    return fail("sec_login_as_service", 3, "unknown service");
  return done("sec_login_as_service", 0);
}

// The handle is not tied to fd, which is only checked for being non-negative. Being live, it is
// kept by a later sec_start_sec_context on the same variable.
int sec_setup_socket(sec_token_t token, int32_t fd, uint32_t, uint32_t, sec_context_t *context) {
  SCRIPTED("sec_setup_socket");
  if (token != TOKEN || fd < 0 || context == nullptr) return fail("sec_setup_socket", 4, "bad argument");
  *context = new_handle();
  return done("sec_setup_socket", 0);
}

int sec_get_auth_methods(sec_buffer_desc *list, int32_t *count) {
  SCRIPTED("sec_get_auth_methods");
  if (list == nullptr || count == nullptr) return fail("sec_get_auth_methods", 4, "bad argument");
  put_text(list, "unix");
  *count = 1;
  return done("sec_get_auth_methods", 0);
}

int sec_reconcile_auth_methods(sec_buffer_desc *received, sec_buffer_desc *reconciled) {
  SCRIPTED("sec_reconcile_auth_methods");
  if (reconciled == nullptr) return fail("sec_reconcile_auth_methods", 4, "bad argument");
  // A substring search, so the received list may name other mechanisms beside "unix"; a null or
  // empty buffer fails here.
  if (text_of(received).find("unix") == std::string::npos)
    return fail("sec_reconcile_auth_methods", 4, "no common mechanism");
  put_text(reconciled, "unix");
  return done("sec_reconcile_auth_methods", 0);
}

int sec_start_sec_context(sec_status_t *status, sec_token_t token, sec_buffer_desc *mechs, const char *service,
                          const char *host, int32_t, sec_context_t *context, sec_buffer_desc *output) {
  set_status(status, "sec_start_sec_context");
  SCRIPTED("sec_start_sec_context");
  if (token != TOKEN || context == nullptr || output == nullptr)
    return fail("sec_start_sec_context", 4, "bad argument");
  if (text_of(mechs).find("unix") == std::string::npos) return fail("sec_start_sec_context", 4, "no mechanism");
  if (service == nullptr || strcmp(service, QS_SEC_SERVICE) != 0 || host == nullptr || host[0] == '\0')
    return fail("sec_start_sec_context", 4, "bad service or host");
  // A live context is carried on; 0 or an ended handle is replaced by a new one.
  if (*context == 0 || !is_live(*context)) *context = new_handle();
  // The script's round count enters the exchange only here; later steps take n from the buffer
  // they receive.
  put_text(output, "QSCTX 1/" + std::to_string(load_script().rounds));
  return done("sec_start_sec_context", 0);
}

// The buffer alone decides the step, nothing is remembered per context. With two rounds, "QSCTX
// 1/2" is answered by "QSACK 1/2" and result 1, then "QSCTX 2/2" by "QSDONE 2" and result 0.
int sec_receive_sec_context(sec_status_t *status, sec_token_t token, sec_buffer_desc *input,
                            sec_context_t *context, sec_buffer_desc *output) {
  set_status(status, "sec_receive_sec_context");
  SCRIPTED("sec_receive_sec_context");
  if (token != TOKEN || context == nullptr || output == nullptr)
    return fail("sec_receive_sec_context", 4, "bad argument");
  int k = 0, n = 0;
  if (!parse_round(text_of(input), "QSCTX", &k, &n)) return fail("sec_receive_sec_context", 3, "bad context buffer");
  if (*context == 0 || !is_live(*context)) *context = new_handle();
  if (k < n) {
    put_text(output, "QSACK " + std::to_string(k) + "/" + std::to_string(n));
    return done("sec_receive_sec_context", 1);
  }
  put_text(output, "QSDONE " + std::to_string(n));
  return done("sec_receive_sec_context", 0);
}

int sec_complete_sec_context(sec_status_t *status, sec_buffer_desc *input, sec_context_t *context,
                             sec_buffer_desc *output) {
  set_status(status, "sec_complete_sec_context");
  SCRIPTED("sec_complete_sec_context");
  if (input == nullptr || context == nullptr || !is_live(*context))
    return fail("sec_complete_sec_context", 4, "bad argument");
  int k = 0, n = 0;
  // An acknowledgement exists only while rounds remain, so k = n is refused; it would otherwise
  // produce a round k+1 beyond n.
  if (!parse_round(text_of(input), "QSACK", &k, &n) || k >= n)
    return fail("sec_complete_sec_context", 4, "bad context buffer");
  // The input now describes the buffer to send back; the received one stays
  // the caller's.
  put_text(input, "QSCTX " + std::to_string(k + 1) + "/" + std::to_string(n));
  // Emptied so that the caller can release output like any other buffer.
  if (output != nullptr) {
    output->length = 0;
    output->value = nullptr;
  }
  // With n = 3, "QSACK 1/3" yields "QSCTX 2/3" and 1, and "QSACK 2/3" yields "QSCTX 3/3" and 0. On
  // 0 the new input still has to be sent, as the daemon finishes on it.
  return done("sec_complete_sec_context", k + 1 == n ? 0 : 1);
}

int sec_create_id_context(sec_status_t *status, sec_token_t token, uint32_t, sec_context_t context,
                          sec_identity_t *identity) {
  set_status(status, "sec_create_id_context");
  SCRIPTED("sec_create_id_context");
  if (token != TOKEN || !is_live(context) || identity == nullptr)
    return fail("sec_create_id_context", 3, "no security context");
  *identity = new_handle();
  return done("sec_create_id_context", 0);
}

#ifndef FAKE_QSSEC_PARTIAL
// Any non-empty user name passes for a live identity. Building with FAKE_QSSEC_PARTIAL leaves out
// this one symbol, giving a library that lacks an entry point.
int sec_user_valid(sec_status_t *status, sec_identity_t identity, const char *user) {
  set_status(status, "sec_user_valid");
  SCRIPTED("sec_user_valid");
  if (!is_live(identity) || user == nullptr || user[0] == '\0')
    return fail("sec_user_valid", 3, "no identity or user");
  return done("sec_user_valid", 0);
}
#endif

// Has no scripted failure, and a null buffer goes through done, so cleaning up after a failed call
// keeps that call's error text. Clearing the pointer makes a second release harmless.
int sec_release_buffer(sec_buffer_desc *buffer) {
  if (buffer == nullptr) return done("sec_release_buffer", 4);
  free(buffer->value);
  buffer->value = nullptr;
  buffer->length = 0;
  return done("sec_release_buffer", 0);
}

// A scripted failure returns before the handle is dropped, so the context then stays live and the
// caller's variable keeps its value.
int sec_end_context(sec_status_t *status, sec_context_t *context, sec_buffer_desc *) {
  set_status(status, "sec_end_context");
  SCRIPTED("sec_end_context");
  if (context == nullptr) return fail("sec_end_context", 4, "bad argument");
  drop_handle(*context);
  *context = 0;
  return done("sec_end_context", 0);
}

// Clears only the caller's token; contexts and identities still live stay in the table.
int sec_end(sec_status_t *status, uint32_t, sec_token_t *token) {
  set_status(status, "sec_end");
  SCRIPTED("sec_end");
  if (token != nullptr) *token = 0;
  return done("sec_end", 0);
}

}  // extern "C"
