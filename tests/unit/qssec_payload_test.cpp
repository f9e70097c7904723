// The security library pair: the credential payloads and the checks each
// side makes, mechanism lists, endpoint texts, and one exchange through the
// built libraries with the local credential service (root and a running
// munged only).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_qssec.h"
#include "qssec_endpoints.h"
#include "qssec_mechs.h"
#include "qssec_payload.h"

using namespace qssec;

namespace {

// The two ends of the connection the payload tests pretend to have, in the address:port form that
// endpoint_text() produces. The checks compare endpoints as text, so the form matters.
const std::string LAUNCHER = "127.0.2.1:40001";
const std::string DAEMON = "127.0.2.3:16123";

// A request that passes every check. The tests below start from it and change one thing at a time,
// so a refusal can be traced to that change.
payload request() {
  payload p;
  p.kind = KIND_REQUEST;
  p.service = "qsjobd";
  p.host = "node3";
  p.client = LAUNCHER;
  p.server = DAEMON;
  p.nonce = std::string(NONCE_HEX, 'a');
  return p;
}

// Stands in for the test of the node's own name, so the result does not depend on the machine the
// tests run on.
bool only_node3(const std::string &host) { return host == "node3"; }

TEST(QssecPayload, RoundTripAndMalformedTexts) {
  payload back;
  std::string why;
  ASSERT_TRUE(parse_payload(format_payload(request()), &back, &why)) << why;
  // Compares the formatted texts, which covers each field that is written without needing an
  // equality operator on payload.
  EXPECT_EQ(format_payload(back), format_payload(request()));

  const std::string good = format_payload(request());
  // The line must occur in the good text as given: if it does not, find() returns npos and erase()
  // throws, so a changed format cannot turn these rows into silent passes.
  auto without = [&](const std::string &line) {
    std::string t = good;
    t.erase(t.find(line), line.size());
    return t;
  };
  // The parser takes exactly the expected lines, no fewer and no more. The NUL row replaces the
  // "d" of node3 and keeps the length, so code that treated the text as a C string would stop in
  // the middle of the host line.
  struct {
    const char *name;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"host missing", without("host node3\n")},
      {"nonce missing", without("nonce " + request().nonce + "\n")},
      {"extra line", good + "uid 0\n"},
      {"blank in a value", [&] { payload p = request(); p.host = "node3 node4"; return format_payload(p); }()},
      {"short nonce", [&] { payload p = request(); p.nonce = "abc"; return format_payload(p); }()},
      {"upper-case nonce", [&] { payload p = request(); p.nonce = std::string(NONCE_HEX, 'A'); return format_payload(p); }()},
      {"no magic", good.substr(good.find('\n') + 1)},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"NUL in a value", [&] { std::string t = good; t[t.find("node3") + 2] = '\0'; return t; }()},
  };
  for (const auto &c : bad) EXPECT_FALSE(parse_payload(c.text, &back, &why)) << c.name;
}

TEST(QssecPayload, DaemonChecksTheRequest) {
  struct {
    const char *name;
    // The rows need no captured state, so plain lambdas convert to this function pointer.
    void (*change)(payload *);
    const char *why;  // part of the reason, "" when accepted
  } cases[] = {
      {"as sent", [](payload *) {}, ""},
      {"endpoints swapped", [](payload *p) { std::swap(p->client, p->server); }, "connection"},
      {"another launcher port", [](payload *p) { p->client = "127.0.2.1:40002"; }, "connection"},
      {"another service", [](payload *p) { p->service = "other"; }, "service other"},
      {"a reply", [](payload *p) { p->kind = KIND_REPLY; }, "not a launcher's request"},
      {"another host", [](payload *p) { p->host = "node2"; }, "host node2"},
  };
  for (const auto &c : cases) {
    payload p = request();
    c.change(&p);
    // The checking side's own endpoint comes first and its peer's second: DAEMON, LAUNCHER here,
    // and LAUNCHER, DAEMON in check_reply(). An empty result means accepted; otherwise it is the
    // reason for the refusal.
    std::string why = check_request(p, "qsjobd", DAEMON, LAUNCHER, only_node3);
    // Acceptance needs its own comparison, because find("") succeeds on any text and would let
    // every refusal through.
    if (c.why[0] == '\0') EXPECT_EQ(why, "") << c.name;
    else EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

TEST(QssecPayload, LauncherChecksTheReply) {
  struct {
    const char *name;
    void (*change)(payload *);
    const char *why;
  } cases[] = {
      {"echoed", [](payload *) {}, ""},
      {"nonce wrong", [](payload *p) { p->nonce = std::string(NONCE_HEX, 'b'); }, "nonce"},
      {"endpoints swapped", [](payload *p) { std::swap(p->client, p->server); }, "connection"},
      {"host changed", [](payload *p) { p->host = "node4"; }, "node4"},
      {"a request", [](payload *p) { p->kind = KIND_REQUEST; }, "not a reply"},
  };
  for (const auto &c : cases) {
    // A good reply is the request with only the kind changed, so the nonce, the host and both
    // endpoints have to come back as they were sent.
    payload reply = request();
    reply.kind = KIND_REPLY;
    c.change(&reply);
    std::string why = check_reply(reply, request(), LAUNCHER, DAEMON);
    if (c.why[0] == '\0') EXPECT_EQ(why, "") << c.name;
    else EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
  // Two calls must differ, since the nonce is what ties a reply to its own request.
  EXPECT_NE(new_nonce(), new_nonce());
  EXPECT_EQ(new_nonce().size(), NONCE_HEX);
}

TEST(QssecMechanisms, ListsAndTheCommonPart) {
  // The length of 16 takes in the NUL after the 15 visible characters, as a counted buffer may
  // include it. Names are lower-cased, split at commas and blanks, and kept once in the order
  // first seen, so the second "unix" drops out.
  EXPECT_EQ(parse_mechanisms(std::string("UNIX, krb5,unix\0", 16)), (std::vector<std::string>{"unix", "krb5"}));
  EXPECT_EQ(join_mechanisms(supported_of(parse_mechanisms("krb5 unix"))), "unix");
  // The empty piece between the two commas is no mechanism, and neither krb5 nor gss is supported,
  // so nothing is left.
  EXPECT_TRUE(supported_of(parse_mechanisms("krb5,,gss")).empty());
  EXPECT_TRUE(supported_of(parse_mechanisms("")).empty());
}

struct sockaddr_storage v4(const char *addr, int port) {
  struct sockaddr_storage s;
  // Clears the whole storage, so the fields not set below are zero.
  memset(&s, 0, sizeof s);
  auto *a = reinterpret_cast<struct sockaddr_in *>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  // The result is not looked at, so callers have to pass a valid numeric address, not a host name.
  inet_pton(AF_INET, addr, &a->sin_addr);
  return s;
}

struct sockaddr_storage v6(const char *addr, int port) {
  struct sockaddr_storage s;
  memset(&s, 0, sizeof s);
  auto *a = reinterpret_cast<struct sockaddr_in6 *>(&s);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, addr, &a->sin6_addr);
  return s;
}

TEST(QssecEndpoints, OneTextWhateverTheFamily) {
  EXPECT_EQ(endpoint_text(v4("127.0.2.3", 16123)), "127.0.2.3:16123");
  // An IPv4 peer on an IPv6 socket appears as a mapped address. It must give the same text as on
  // an IPv4 socket, or the two sides would disagree about one connection. A real IPv6 address gets
  // brackets to keep its colons apart from the port's.
  EXPECT_EQ(endpoint_text(v6("::ffff:127.0.2.3", 16123)), "127.0.2.3:16123");
  EXPECT_EQ(endpoint_text(v6("::1", 80)), "[::1]:80");
}

TEST(QssecEndpoints, NamesOfThisNode) {
  char own[HOST_NAME_MAX + 1] = "";
  ASSERT_EQ(gethostname(own, sizeof own), 0);
  auto local = v4("127.0.0.1", 16123);
  EXPECT_TRUE(host_names_this_node(own, local));
  EXPECT_TRUE(host_names_this_node("127.0.0.1", local));
  EXPECT_TRUE(host_names_this_node("localhost", local));
  EXPECT_FALSE(host_names_this_node("127.0.0.2", local));
  EXPECT_FALSE(host_names_this_node("", local));
  EXPECT_FALSE(host_names_this_node("127.0.0.2", local));
}

// ---- one exchange through the built libraries ----------------------------------------
template <typename F>
F bind(void *lib, const char *name) {
  void *sym = dlsym(lib, name);
  F f = nullptr;
  // Copies the bits because dlsym() returns an object pointer, which C++ does not portably cast to
  // a function pointer. An absent symbol gives null.
  if (sym != nullptr) memcpy(&f, &sym, sizeof f);
  return f;
}

// Plays both sides in one process: ltok, lctx and client belong to the launcher, dtok, dctx and
// server to the daemon. SetUp() loads the libraries, starts both sides and connects them. A test
// then passes the credential from start() to receive(), the reply to sec_complete_sec_context(),
// and the confirmation to receive() again.
class QssecExchange : public ::testing::Test {
 protected:
  void *sec = nullptr, *cu = nullptr;
  sec_dlsyms_t s{};
  int client = -1, server = -1;
  sec_status_t st{};
  sec_token_t ltok = 0, dtok = 0;
  sec_context_t lctx = 0, dctx = 0;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's side)";
    std::string dir = std::string(getenv("PM_BUILD_DIR") ? getenv("PM_BUILD_DIR") : ".") + "/qssec/";
    // RTLD_NOW makes an unresolved symbol fail here, where it is reported, and not at a later
    // call. RTLD_GLOBAL offers the symbols to libraries loaded afterwards.
    sec = dlopen((dir + "libqs_sec.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    cu = dlopen((dir + "libqs_cu.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_TRUE(sec && cu) << dlerror();
// One identifier gives the field, its type with _t added, and the symbol to look up, so the three
// cannot drift apart.
#define B(name) s.name = bind<name##_t>(sec, #name)
    B(sec_complete_sec_context); B(sec_create_id_context); B(sec_end); B(sec_end_context);
    B(sec_get_auth_methods); B(sec_login_as_service); B(sec_receive_sec_context);
    B(sec_reconcile_auth_methods); B(sec_release_buffer); B(sec_setup_socket); B(sec_start);
    B(sec_start_sec_context); B(sec_user_valid);
#undef B
    ASSERT_EQ(s.sec_start(&st, SEC_START_FLAGS, &ltok), 0);
    ASSERT_EQ(s.sec_start(&st, SEC_START_FLAGS, &dtok), 0);
    // The first step that needs the credential service. Its failure skips the test, as a machine
    // without a running munged says nothing about the libraries.
    if (s.sec_login_as_service(&st, QS_SEC_SERVICE, dtok) != 0) GTEST_SKIP() << "munged does not answer: " << error();
    connect_pair();
  }
  void TearDown() override {
    // After a skip in SetUp() no socket was opened and both descriptors are still -1.
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  void connect_pair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port; getsockname() below puts the chosen one into addr
    // for connect().
    auto addr = v4("127.0.0.1", 0);
    socklen_t len = sizeof(struct sockaddr_in);
    // This is the socket call, not the template above: the sockaddr argument brings in the global
    // function, and the template takes two arguments.
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&addr), len), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // Completes before accept() because the listening socket queues the connection, so one thread
    // can do both ends.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), len), 0);
    server = accept(l, nullptr, nullptr);
    close(l);
    // Each context is set up on its own socket, so a new connection comes with new contexts on
    // both sides.
    ASSERT_EQ(s.sec_setup_socket(ltok, client, SEC_SOCKET_LAUNCHER, 0, &lctx), 0);
    ASSERT_EQ(s.sec_setup_socket(dtok, server, SEC_START_FLAGS | SEC_SOCKET_DAEMON_ADD, 0, &dctx), 0);
  }
  std::string error() {
    auto get = bind<cu_get_error_1_t>(cu, "cu_get_error_1");
    auto msg = bind<cu_get_errmsg_1_t>(cu, "cu_get_errmsg_1");
    cu_error_t e = 0;
    char *text = nullptr;
    get(&e);
    msg(e, &text);
    // The text has to be copied before the message and the error are released below.
    std::string t = text ? text : "";
    bind<cu_rel_errmsg_1_t>(cu, "cu_rel_errmsg_1")(text);
    bind<cu_rel_error_1_t>(cu, "cu_rel_error_1")(e);
    return t;
  }
  // The launcher's credential for host (mechanisms reconciled on the way).
  std::string start(const char *host) {
    sec_buffer_desc mechs{0, nullptr}, rec{0, nullptr}, out{0, nullptr};
    int32_t count = 0;
    // EXPECT and not ASSERT, because gtest allows ASSERT only in functions that return void.
    EXPECT_EQ(s.sec_get_auth_methods(&mechs, &count), 0);
    EXPECT_EQ(s.sec_reconcile_auth_methods(&mechs, &rec), 0);
    EXPECT_EQ(s.sec_start_sec_context(&st, ltok, &rec, QS_SEC_SERVICE, host, SEC_CONTEXT_FLAGS, &lctx, &out), 0);
    std::string cred(static_cast<char *>(out.value), out.length);
    s.sec_release_buffer(&mechs);
    s.sec_release_buffer(&rec);
    s.sec_release_buffer(&out);
    return cred;
  }
  int receive(const std::string &in, std::string *out) {
    sec_buffer_desc b{static_cast<uint32_t>(in.size()), const_cast<char *>(in.data())}, o{0, nullptr};
    // The tests see three results: 1 with a reply that the launcher must answer, 0 when the
    // exchange is complete, and SEC_RC_TEXT for a refusal whose text error() fetches.
    int rc = s.sec_receive_sec_context(&st, dtok, &b, &dctx, &o);
    *out = o.value ? std::string(static_cast<char *>(o.value), o.length) : "";
    s.sec_release_buffer(&o);
    return rc;
  }
};

TEST_F(QssecExchange, CompletesAndProvesTheIds) {
  std::string reply;
  ASSERT_EQ(receive(start("localhost"), &reply), 1) << error();
  std::string copy = reply;
  sec_buffer_desc in{static_cast<uint32_t>(copy.size()), copy.data()}, out2{0, nullptr};
  ASSERT_EQ(s.sec_complete_sec_context(&st, &in, &lctx, &out2), 0) << error();
  // The call uses its input buffer both ways: the reply goes in, and afterwards the same
  // descriptor holds the confirmation. That is why in is read and released here, not out2.
  std::string confirm(static_cast<char *>(in.value), in.length);
  s.sec_release_buffer(&in);
  std::string none;
  // One added byte is enough for the daemon to refuse.
  EXPECT_EQ(receive(confirm + "x", &none), SEC_RC_TEXT) << "a changed confirmation";
}

TEST_F(QssecExchange, DaemonSideRefusals) {
  std::string cred = start("localhost"), reply;
  ASSERT_EQ(receive(cred, &reply), 1) << error();
  // The same credential on a new connection: the credential service has
  // seen it.
  connect_pair();
  EXPECT_EQ(receive(cred, &reply), SEC_RC_TEXT);
  // The first letter is left out so that the match does not depend on its case.
  EXPECT_NE(error().find("eplayed"), std::string::npos) << error();
  connect_pair();
  EXPECT_EQ(receive(start("127.0.0.2"), &reply), SEC_RC_TEXT);
  EXPECT_NE(error().find("made for the host 127.0.0.2"), std::string::npos) << error();
  connect_pair();
  EXPECT_EQ(receive("MUNGE:garbage:", &reply), SEC_RC_TEXT);
}

TEST_F(QssecExchange, UserMustHaveTheProvenId) {
  std::string reply, none;
  ASSERT_EQ(receive(start("127.0.0.1"), &reply), 1) << error();
  sec_buffer_desc in{static_cast<uint32_t>(reply.size()), reply.data()}, out2{0, nullptr};
  ASSERT_EQ(s.sec_complete_sec_context(&st, &in, &lctx, &out2), 0) << error();
  std::string confirm(static_cast<char *>(in.value), in.length);
  s.sec_release_buffer(&in);
  // The second receive ends the exchange: it returns 0 and has nothing more to send.
  ASSERT_EQ(receive(confirm, &none), 0) << error();
  EXPECT_EQ(none, "");
  sec_identity_t id = 0;
  // Comes after the completed exchange, since the identity is taken from dctx, which by then holds
  // the proven id.
  ASSERT_EQ(s.sec_create_id_context(&st, dtok, SEC_ID_FLAGS, dctx, &id), 0);
  // The proven id is root's here (as a parent daemon's is): root is valid,
  // a user of another id is not, nor one that does not exist.
  EXPECT_EQ(s.sec_user_valid(&st, id, "root"), 0) << error();
  EXPECT_EQ(s.sec_user_valid(&st, id, "nobody"), SEC_RC_TEXT);
  EXPECT_NE(error().find("proves the uid 0"), std::string::npos) << error();
  EXPECT_EQ(s.sec_user_valid(&st, id, "pm-no-such-user"), SEC_RC_TEXT);
}

}  // namespace
