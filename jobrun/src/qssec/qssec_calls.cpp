// The entry points of the cluster security library (libqs_sec.so).
//
// The launcher proves its user's id to each daemon with a credential that
// only root can decode; the daemon proves it runs as root in the same realm
// with a credential that only that user can decode.  Both credentials name
// the service, the daemon's host and the two endpoints of the one TCP
// connection, and carry the launcher's nonce, so neither can be used for
// another daemon, host or connection; the credential service refuses one
// that is replayed on the same node or has expired.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pm_qssec.h"
#include "qssec_endpoints.h"
#include "qssec_mechs.h"
#include "qssec_munge.h"
#include "qssec_payload.h"
#include "qssec_state.h"

using namespace qssec;

namespace {

const char *const MECHS_VARIABLE = "QS_SEC_IMP_MECHS";
const char *const DEFAULT_MECHS = "unix";

std::string text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Accepts 1 to MAX_FIELD bytes, each from 33 to 126, so blanks, control characters and non-ASCII
// bytes are refused. The unsigned type keeps bytes above 127 from comparing as negative numbers.
bool printable_word(const std::string &s) {
  if (s.empty() || s.size() > MAX_FIELD) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 127) return false;
  return true;
}

// Drops the pointer without freeing it. The calls below clear their output buffers this way on
// entry, so a value left from an earlier call must be released first or it leaks.
void clear_buffer(sec_buffer_desc *b) {
  if (b != nullptr) *b = sec_buffer_desc{0, nullptr};
}

// The context of handle h for the given side, or null.
context_entry *context_of(sec_context_t h, bool acceptor) {
  context_entry *c = contexts().find(h);
  // A handle of the other side counts as missing, so the launcher's calls cannot advance a
  // daemon's context or the reverse.
  return c != nullptr && c->acceptor == acceptor ? c : nullptr;
}

int context_failed(sec_status_t *status, context_entry *c, const std::string &why) {
  // A failed context matches none of the stages that the handshake calls accept, so one error ends
  // the exchange for good and a new context is needed. c may be null, which lets callers pass on a
  // lookup that found nothing.
  if (c != nullptr) c->at = stage::failed;
  return fail(status, why);
}

// The daemon's first round: the launcher's request is decoded and checked,
// and the answer is made for the user it proves.
int accept_request(sec_status_t *status, const token_entry &t, context_entry *c, const sec_buffer_desc *input,
                   sec_buffer_desc *output) {
  decoded_credential d;
  std::string why;
  if (!decode_credential(buffer_text(input), &d, &why)) return context_failed(status, c, why);
  payload p;
  if (!parse_payload(d.payload, &p, &why)) return context_failed(status, c, why);
  // The endpoints are mirrored here: the launcher wrote its own end as client and the far end as
  // server, so the client is c->peer and the server is c->local on this side. The lambda lets the
  // host name be tested against the address on which this connection arrived.
  why = check_request(p, t.service_name, c->local, c->peer,
                      [c](const std::string &host) { return host_names_this_node(host, c->local_addr); });
  if (!why.empty()) return context_failed(status, c, why);
  // The answer repeats the request's service, host, endpoints and nonce, and only the kind
  // differs. It is encoded for d.uid, the uid that the decoded credential gave, not for one the
  // launcher merely claims.
  payload reply = p;
  reply.kind = KIND_REPLY;
  std::string credential;
  if (!make_credential(format_payload(reply), d.uid, &credential, &why)) return context_failed(status, c, why);
  if (!put_buffer(output, credential)) return context_failed(status, c, "no memory for the answer");
  // The context changes only once the answer is in the output buffer. The saved nonce is needed
  // for the second round, and uid and gid for sec_create_id_context.
  c->request = p;
  c->uid = d.uid;
  c->gid = d.gid;
  c->at = stage::replied;
  // The extra argument 1 sets this result apart from the second round, which calls succeed without
  // it: the launcher's confirmation is still to come.
  return succeed(status, 1);
}

}  // namespace

extern "C" {

int sec_start(sec_status_t *status, uint32_t, sec_token_t *token) {
  if (token == nullptr) return fail(status, "sec_start: no place for the token");
  *token = tokens().add(token_entry{});
  return succeed(status);
}

int sec_login_as_service(sec_status_t *status, const char *service, sec_token_t token) {
  token_entry *t = tokens().find(token);
  if (t == nullptr) return fail(status, "sec_login_as_service: the library was not started");
  std::string name = text_or_empty(service);
  if (name != QS_SEC_SERVICE) return fail(status, "sec_login_as_service: unknown service \"" + name + "\"");
  // The launcher encodes its request for uid 0 and refuses an answer not made by uid 0, so a
  // daemon under another uid could not finish the exchange. Checking here reports that early.
  if (geteuid() != 0)
    return fail(status, "the service " + name + " runs as root only, not as uid " + std::to_string(geteuid()));
  std::string why;
  if (!service_answers(&why)) return fail(status, why);
  // sec_receive_sec_context refuses a token without this flag, so it is set only after the name,
  // the uid and the credential service have passed.
  t->service = true;
  t->service_name = name;
  return succeed(status);
}

// The socket must already be connected, because both endpoints are read from it now and later
// compared with those in the credentials. There is no status argument, so failures go to fail with
// a null status. On failure *context is left as it was.
int sec_setup_socket(sec_token_t token, int32_t fd, uint32_t flags, uint32_t, sec_context_t *context) {
  if (tokens().find(token) == nullptr) return fail(nullptr, "sec_setup_socket: the library was not started");
  if (context == nullptr) return fail(nullptr, "sec_setup_socket: no place for the context");
  context_entry c;
  // Ties the context to its token, so that sec_end can drop it along with the token.
  c.token = token;
  c.acceptor = (flags & SOCKET_ACCEPTOR) != 0;
  struct sockaddr_storage peer;
  std::string why;
  if (!connection_endpoints(fd, &c.local_addr, &peer, &why)) return fail(nullptr, why);
  c.local = endpoint_text(c.local_addr);
  c.peer = endpoint_text(peer);
  *context = contexts().add(c);
  return succeed(nullptr);
}

int sec_get_auth_methods(sec_buffer_desc *list, int32_t *count) {
  if (list == nullptr || count == nullptr) return fail(nullptr, "sec_get_auth_methods: bad argument");
  clear_buffer(list);
  *count = 0;
  const char *wanted = getenv(MECHS_VARIABLE);
  // A variable that is set replaces the default even when it is empty; "unix" applies only when it
  // is unset.
  std::vector<std::string> mechs = supported_of(parse_mechanisms(wanted != nullptr ? wanted : DEFAULT_MECHS));
  if (mechs.empty())
    return fail(nullptr, std::string("no implemented mechanism in ") + MECHS_VARIABLE + "=\"" +
                             text_or_empty(wanted) + "\"");
  if (!put_buffer(list, join_mechanisms(mechs))) return fail(nullptr, "no memory for the mechanism list");
  *count = static_cast<int32_t>(mechs.size());
  return succeed(nullptr);
}

int sec_reconcile_auth_methods(sec_buffer_desc *received, sec_buffer_desc *reconciled) {
  if (reconciled == nullptr) return fail(nullptr, "sec_reconcile_auth_methods: bad argument");
  // The result is cleared before the offer is read, so received and reconciled must be different
  // descriptors.
  clear_buffer(reconciled);
  std::string offered = buffer_text(received);
  std::vector<std::string> common = supported_of(parse_mechanisms(offered));
  if (common.empty())
    return fail(nullptr,
                "no common mechanism with the home node's list \"" + join_mechanisms(parse_mechanisms(offered)) + "\"");
  if (!put_buffer(reconciled, join_mechanisms(common))) return fail(nullptr, "no memory for the mechanism list");
  return succeed(nullptr);
}

int sec_start_sec_context(sec_status_t *status, sec_token_t token, sec_buffer_desc *mechs, const char *service,
                          const char *host, int32_t, sec_context_t *context, sec_buffer_desc *output) {
  clear_buffer(output);
  if (tokens().find(token) == nullptr) return fail(status, "sec_start_sec_context: the library was not started");
  context_entry *c = context != nullptr ? context_of(*context, false) : nullptr;
  if (c == nullptr || output == nullptr)
    return fail(status, "sec_start_sec_context: no connection was set up for this context");
  // A context serves one exchange. Calling this again on one whose request is already out marks it
  // failed and so breaks the running exchange as well.
  if (c->at != stage::fresh) return context_failed(status, c, "sec_start_sec_context: the context is in use");
  if (supported_of(parse_mechanisms(buffer_text(mechs))).empty())
    return context_failed(status, c, "the daemon offers no implemented mechanism");
  payload p;
  p.kind = KIND_REQUEST;
  p.service = text_or_empty(service);
  p.host = text_or_empty(host);
  if (!printable_word(p.service) || !printable_word(p.host))
    return context_failed(status, c, "sec_start_sec_context: bad service or host name");
  p.client = c->local;
  p.server = c->peer;
  p.nonce = new_nonce();
  if (p.nonce.empty()) return context_failed(status, c, "no random numbers for the nonce");
  std::string credential, why;
  // The 0 is the uid allowed to decode the credential, so only a daemon running as root can read
  // the nonce and answer.
  if (!make_credential(format_payload(p), 0, &credential, &why)) return context_failed(status, c, why);
  if (!put_buffer(output, credential)) return context_failed(status, c, "no memory for the credential");
  // The request is kept because sec_complete_sec_context compares the daemon's answer with it.
  c->request = p;
  c->at = stage::request_sent;
  return succeed(status);
}

// Called twice per connection, with the context's stage choosing the round. A fresh context takes
// the launcher's request and yields an answer; a replied one takes the confirmation, leaves output
// empty and becomes established. Input and output must be different descriptors, because output is
// cleared before input is read.
int sec_receive_sec_context(sec_status_t *status, sec_token_t token, sec_buffer_desc *input,
                            sec_context_t *context, sec_buffer_desc *output) {
  clear_buffer(output);
  token_entry *t = tokens().find(token);
  if (t == nullptr || !t->service)
    return fail(status, "sec_receive_sec_context: not logged in as a service");
  context_entry *c = context != nullptr ? context_of(*context, true) : nullptr;
  if (c == nullptr || output == nullptr)
    return fail(status, "sec_receive_sec_context: no connection was set up for this context");
  if (c->at == stage::fresh) return accept_request(status, *t, c, input, output);
  if (c->at == stage::replied) {
    // The confirmation is derived from the nonce, which the launcher chose and the daemon learned
    // by decoding the request. A match ties this message to the same exchange.
    if (buffer_text(input) != confirmation(c->request.nonce))
      return context_failed(status, c, "the home node's confirmation does not belong to this exchange");
    c->at = stage::established;
    return succeed(status);
  }
  return context_failed(status, c, "sec_receive_sec_context: the exchange is over");
}

int sec_complete_sec_context(sec_status_t *status, sec_buffer_desc *input, sec_context_t *context,
                             sec_buffer_desc *output) {
  // The confirmation leaves through input, so output stays empty on success too.
  clear_buffer(output);
  context_entry *c = context != nullptr ? context_of(*context, false) : nullptr;
  // The order of calls is strict: a second call after success finds the stage established, not
  // request_sent, and turns the context into a failed one.
  if (c == nullptr || input == nullptr || c->at != stage::request_sent)
    return context_failed(status, c, "sec_complete_sec_context: no request is waiting for an answer");
  decoded_credential d;
  std::string why;
  if (!decode_credential(buffer_text(input), &d, &why)) return context_failed(status, c, why);
  // Decoding alone shows only that the answer was meant for this user. The maker's uid must also
  // be 0, or another local user could pose as the daemon.
  if (d.uid != 0)
    return context_failed(status, c,
                          "the daemon's credential was made by uid " + std::to_string(d.uid) + ", not by root");
  payload reply;
  if (!parse_payload(d.payload, &reply, &why)) return context_failed(status, c, why);
  why = check_reply(reply, c->request, c->local, c->peer);
  if (!why.empty()) return context_failed(status, c, why);
  // The input now describes the confirmation; the received buffer stays
  // the caller's.
  if (!put_buffer(input, confirmation(c->request.nonce)))
    return context_failed(status, c, "no memory for the confirmation");
  c->at = stage::established;
  return succeed(status);
}

int sec_create_id_context(sec_status_t *status, sec_token_t token, uint32_t, sec_context_t context,
                          sec_identity_t *identity) {
  context_entry *c = context_of(context, true);
  // Only a daemon's context that has passed both rounds yields an identity; after the first round
  // alone the stage is replied and the call fails. The identity takes its own uid and gid from the
  // context.
  if (tokens().find(token) == nullptr || c == nullptr || c->at != stage::established || identity == nullptr)
    return fail(status, "sec_create_id_context: the security context is not established");
  *identity = identities().add(identity_entry{c->uid, c->gid});
  return succeed(status);
}

int sec_user_valid(sec_status_t *status, sec_identity_t identity, const char *user) {
  identity_entry *id = identities().find(identity);
  if (id == nullptr) return fail(status, "sec_user_valid: no such identity");
  std::string name = text_or_empty(user);
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with a null result for an unknown name, so both the return value and
  // found are tested.
  if (name.empty() || getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return fail(status, "the user \"" + name + "\" does not exist on this node");
  // Only the uid counts: two account names that share the proven uid are both accepted.
  if (found->pw_uid != id->uid)
    return fail(status, "the credential proves the uid " + std::to_string(id->uid) + ", but the user " + name +
                            " has the uid " + std::to_string(found->pw_uid));
  return succeed(status);
}

int sec_release_buffer(sec_buffer_desc *buffer) {
  if (buffer == nullptr) return fail(nullptr, "sec_release_buffer: no buffer");
  // The value is released with free, so it must come from the malloc family. Clearing the
  // descriptor afterwards makes a second release harmless, as free accepts null.
  free(buffer->value);
  clear_buffer(buffer);
  return 0;
}

int sec_end_context(sec_status_t *status, sec_context_t *context, sec_buffer_desc *) {
  if (context == nullptr) return fail(status, "sec_end_context: no context");
  contexts().drop(*context);
  *context = 0;
  return succeed(status);
}

int sec_end(sec_status_t *status, uint32_t, sec_token_t *token) {
  if (token == nullptr) return fail(status, "sec_end: no token");
  sec_token_t t = *token;
  // The token's contexts go first, since each refers to it by handle; contexts of other tokens
  // stay.
  contexts().drop_if([t](const context_entry &c) { return c.token == t; });
  tokens().drop(t);
  *token = 0;
  return succeed(status);
}

// For the error-text companion (libqs_cu.so): the last failure's result
// and text, cut to size bytes with a NUL.
int qs_sec_error_snapshot(int32_t *code, char *text, uint32_t size) {
  if (code != nullptr) *code = last_error_code();
  if (text != nullptr && size > 0) {
    const std::string &t = last_error_text();
    // At most size - 1 bytes are copied, so 1024 allows 1023 and the NUL. The test for size > 0
    // keeps the unsigned subtraction from wrapping.
    size_t n = t.size() < size - 1 ? t.size() : size - 1;
    memcpy(text, t.data(), n);
    text[n] = '\0';
  }
  return 0;
}

}  // extern "C"
