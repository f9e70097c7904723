// Daemon contact against fake daemons on loopback TCP, the broadcasts over
// socket pairs and the time-out report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_contact_security.h"
#include "pm_contact_windows.h"

namespace {

// Runs f with standard error going to a temporary file; returns the text.
std::string capture_stderr(const std::function<void()> &f) {
  char path[] = "/tmp/contact_test_XXXXXX";
  int tmp = mkstemp(path);
  fflush(stderr);
  int saved = dup(2);
  dup2(tmp, 2);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  unlink(path);
  return out;
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The built catalog, looked up in the plain C language.
void open_catalog() {
  setMessageDestination_noX(MSG_DEST_STDERR, 2);
  setMessageLevel_noX(MSG_INFO);
  if (jobrun_cat != nullptr && jobrun_cat->cat_found) return;
  setenv("LANG", "C", 1);
  unsetenv("LC_MESSAGES");
  unsetenv("LC_ALL");
  if (jobrun_cat != nullptr) closeMessage_noX(jobrun_cat);
  jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
  setMessageDestination_noX(MSG_DEST_STDERR, 2);
}

struct Frame {
  int rc = 1;
  std::string payload;
  int type = 0, srce = 0, dest = 0;
};

// Reads one frame within ms milliseconds.
Frame read_frame(int fd, int ms) {
  Frame f;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return f;
  char *data = nullptr;
  int len = 0;
  f.rc = pm_SSM_read(fd, &data, &len, &f.type, &f.srce, &f.dest);
  if (f.rc == 0 && data != nullptr) {
    f.payload.assign(data, static_cast<size_t>(len));
    free(data);
  }
  return f;
}

void send_frame(int fd, const std::string &payload, int type, int srce) {
  pm_SSM_write(fd, payload.data(), static_cast<int>(payload.size()), type, srce, SSM_HOME_NODE);
}

std::string ack(int code) {
  std::string a(SSM_ACK_PAYLOAD, '\0');
  snprintf(a.data(), a.size(), "%d\n", code);
  return a;
}

// A fake daemon: listens on one loopback address, accepts one connection,
// records the frames it receives and answers by its script.
struct FakeDaemon {
  int listen_fd = -1;
  int taskid = 0;
  // The script: called with the connection after the start block arrived.
  std::function<void(FakeDaemon &, int)> script;
  std::vector<Frame> got;
  std::atomic<bool> connected{false};
  std::thread th;

  bool listen_on(const char *ip, int port) {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    return listen(listen_fd, 4) == 0;
  }
  int port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
  }
  void start() {
    th = std::thread([this] {
      pollfd p{listen_fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      int c = accept(listen_fd, nullptr, nullptr);
      if (c < 0) return;
      connected = true;
      Frame f = read_frame(c, 10000);
      if (f.rc == 0) {
        got.push_back(f);
        if (script) script(*this, c);
      }
      // Stay until the launcher closes the connection.
      char b[256];
      pollfd q{c, POLLIN, 0};
      while (poll(&q, 1, 10000) > 0 && read(c, b, sizeof b) > 0) {
      }
      close(c);
    });
  }
  ~FakeDaemon() {
    if (th.joinable()) th.join();
    if (listen_fd >= 0) close(listen_fd);
  }
};

void acks(FakeDaemon &d, int c) { send_frame(c, ack(2), SSM_ACK, d.taskid); }

const char *const kCommon = "HOMENAME home\nUSERID 1000\nNPROCS 3\nMASTERS 3\n";

class ContactTest : public ::testing::Test {
 protected:
  std::vector<pm_node> node_tab;
  std::vector<adapter> ads;
  std::vector<pm_master> masters;
  std::vector<std::vector<int32_t>> task_lists;
  std::vector<std::string> texts;
  std::vector<char *> text_ptrs;
  std::vector<int> sock_tab, active_tab, tmap;
  std::vector<std::unique_ptr<FakeDaemon>> fakes;
  int ntasks = 0;

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    open_catalog();
    setDebugLevel_noX(1);
    for (const char *v : {"MP_TIMEOUT", "GANG_SCHEDULER", "MP_I_TAVO", "MP_JOBD_SLEEP", "MP_CHILD"}) unsetenv(v);
    max_err = 0;
    pm_terminate = 0;
    sec_meth = SEC_METH_NONE;
    load_wtab = 0;
    mp_batch = 0;
    interactive_dk = 0;
    rum = 0;
    isFamily = AF_INET;
    mp_hops = 1;
    pm_contact_connect_fn = connect;
  }
  void TearDown() override {
    for (auto &m : masters) {
      if (m.fd >= 0) close(m.fd);
      m.fd = -1;
    }
    fakes.clear();
    free(env_buf);
    env_buf = nullptr;
    env_bsize = env_strlen = 0;
    master_info = nullptr;
    num_masters = 0;
    nodes = nullptr;
    sockfd = active = nullptr;
    bptr = nullptr;
    tMap = nullptr;
    sec_dlsyms = nullptr;
    cu_dlsyms = nullptr;
    sec_meth = SEC_METH_NONE;
    setDebugLevel_noX(0);
  }

  // n daemons, daemon d on 127.0.0.(d+1) serving task d (one MPI IP instance).
  void make_tables(int n) {
    ntasks = n;
    node_tab.assign(static_cast<size_t>(n), pm_node{});
    ads.assign(static_cast<size_t>(n), adapter{});
    masters.assign(static_cast<size_t>(n), pm_master{});
    task_lists.assign(static_cast<size_t>(n), {});
    texts.clear();
    text_ptrs.clear();
    for (int d = 0; d < n; ++d) {
      pm_node &t = node_tab[static_cast<size_t>(d)];
      snprintf(t.name, sizeof t.name, "host%d", d);
      snprintf(t.addr, sizeof t.addr, "127.0.0.%d", d + 1);
      t.daemon = d;
      t.mpi_instances = 1;
      t.mpi_mode = 1;
      adapter &a = ads[static_cast<size_t>(d)];
      snprintf(a.mode, sizeof a.mode, "ip");
      snprintf(a.addr, sizeof a.addr, "127.0.0.%d", d + 1);
      snprintf(a.device, sizeof a.device, "none");
      t.mpi_adapters = &a;
      task_lists[static_cast<size_t>(d)] = {d};
      pm_master &m = masters[static_cast<size_t>(d)];
      m.fd = -1;
      m.taskid = d;
      m.count = 1;
      m.tasks = task_lists[static_cast<size_t>(d)].data();
      texts.push_back("TASKS 1!1:" + std::to_string(d));
    }
    for (auto &s : texts) text_ptrs.push_back(s.data());
    sock_tab.assign(static_cast<size_t>(n), -7);
    active_tab.assign(static_cast<size_t>(n), 9);
    nodes = node_tab.data();
    master_info = masters.data();
    num_masters = n;
    bptr = text_ptrs.data();
    sockfd = sock_tab.data();
    active = active_tab.data();
    env_buf = nullptr;
    env_bsize = env_strlen = 0;
    strappend(&env_buf, &env_bsize, &env_strlen, kCommon);
  }

  // Fake daemons for the given entries, all on one port; mainport set.
  void start_fakes(const std::vector<int> &entries, std::function<void(FakeDaemon &, int)> script) {
    int port = 0;
    for (int e : entries) {
      auto f = std::make_unique<FakeDaemon>();
      f->taskid = masters[static_cast<size_t>(e)].taskid;
      f->script = script;
      ASSERT_TRUE(f->listen_on(node_tab[static_cast<size_t>(e)].addr, port));
      port = f->port();
      fakes.push_back(std::move(f));
    }
    mainport = htons(static_cast<uint16_t>(port));
    for (auto &f : fakes) f->start();
  }

  // What daemon entry e must receive: common part, TASKS text, newline and,
  // with one level, its TASK_ENV line; then the NUL.
  std::string expected_block(int k, int e) {
    std::string b = std::string(kCommon) + texts[static_cast<size_t>(k)] + "\n";
    if (mp_hops <= 1) {
      char *line = nullptr;
      int size = 0, len = 0;
      strappend(&line, &size, &len, "");
      int saved = max_err;
      EXPECT_EQ(0, build_taskenv_str(e, nodes, nullptr, &line, &size, &len));
      max_err = saved;
      b += line;
      free(line);
    }
    return b + std::string(1, '\0');
  }

  int run(int ndaemons, std::string *err) {
    int rc = 0;
    *err = capture_stderr([&] { rc = pm_contact(ntasks, ndaemons, nodes); });
    for (auto &m : masters)
      if (m.fd >= 0) shutdown(m.fd, SHUT_RDWR);
    for (auto &f : fakes)
      if (f->th.joinable()) f->th.join();
    return rc;
  }
};

TEST_F(ContactTest, DaemonsReceiveTheirStartBlocksAndAcknowledge) {
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    make_tables(n);
    std::vector<int> all;
    for (int d = 0; d < n; ++d) all.push_back(d);
    start_fakes(all, acks);
    std::string err;
    EXPECT_EQ(0, run(n, &err)) << err;
    for (int d = 0; d < n; ++d) {
      FakeDaemon &f = *fakes[static_cast<size_t>(d)];
      ASSERT_EQ(1u, f.got.size());
      EXPECT_EQ(SSM_INITIAL_DATA, f.got[0].type);
      EXPECT_EQ(SSM_HOME_NODE, f.got[0].srce);
      EXPECT_EQ(d, f.got[0].dest);
      EXPECT_EQ(expected_block(d, d), f.got[0].payload);
      EXPECT_NE(std::string::npos, f.got[0].payload.find("TASK_ENV " + std::to_string(d) + ":1 "));
      EXPECT_EQ(1, active[d]);
      EXPECT_EQ(masters[static_cast<size_t>(d)].fd, sockfd[d]);
    }
    EXPECT_EQ(nullptr, env_buf);  // released at the end
    TearDown();
    SetUp();
  }
}

TEST_F(ContactTest, TreeSendsBranchTextsWithoutTaskEnvLine) {
  make_tables(3);
  mp_hops = 2;
  br_factor = 2;
  tmap = {0, 2};
  tMap = tmap.data();
  texts[0] = "TASKS 2!2!0+1!0!100007f!1!1:0*x";
  texts[1] = "TASKS 2!2!0+1!2!300007f!0!1:2*y";
  text_ptrs = {texts[0].data(), texts[1].data()};
  bptr = text_ptrs.data();
  start_fakes({0, 2}, acks);
  std::string err;
  EXPECT_EQ(0, run(2, &err)) << err;
  ASSERT_EQ(1u, fakes[1]->got.size());
  EXPECT_EQ(std::string(kCommon) + texts[1] + "\n" + std::string(1, '\0'), fakes[1]->got[0].payload);
  EXPECT_EQ(2, fakes[1]->got[0].dest);
  EXPECT_EQ(1, active[0]);
  EXPECT_EQ(1, active[2]);
}

TEST_F(ContactTest, SilentDaemonIsReportedAfterTheBudget) {
  make_tables(2);
  setenv("MP_TIMEOUT", "1", 1);
  start_fakes({0, 1}, [](FakeDaemon &d, int c) {
    if (d.taskid == 0) acks(d, c);
  });
  std::string err;
  EXPECT_EQ(-1, run(2, &err));
  EXPECT_EQ(1, count_of(err, "4163-630")) << err;  // 562
  EXPECT_EQ(1, count_of(err, "4163-618")) << err;  // 550
  EXPECT_EQ(1, count_of(err, "4163-623  task 1 on host1")) << err;
  EXPECT_EQ(0, count_of(err, "task 0 on")) << err;
}

TEST_F(ContactTest, RefusedConnectionSendsNoStartBlock) {
  make_tables(2);
  start_fakes({0}, acks);  // nothing listens on 127.0.0.2
  std::string err;
  EXPECT_EQ(1, run(2, &err));
  EXPECT_EQ(1, count_of(err, "4163-619  Connection refused")) << err;
  EXPECT_TRUE(fakes[0]->connected);
  EXPECT_TRUE(fakes[0]->got.empty());
}

TEST_F(ContactTest, RepliesOtherThanAcknowledgementsRaiseTheStatus) {
  struct Case {
    const char *name;
    std::function<void(FakeDaemon &, int)> script;
    const char *expect;
  };
  const Case cases[] = {
      {"error text without NUL",
       [](FakeDaemon &d, int c) {
         send_frame(c, "node refused the job", SSM_ERROR, d.taskid);
         acks(d, c);
       },
       "node refused the job\n"},
      {"unexpected type",
       [](FakeDaemon &d, int c) {
         send_frame(c, "odd", SSM_STDOUT, d.taskid);
         acks(d, c);
       },
       "4163-622  Unexpected message from 0, type 20: odd"},
      {"empty acknowledgement",
       [](FakeDaemon &d, int c) {
         send_frame(c, "", SSM_ACK, d.taskid);
         acks(d, c);
       },
       "4163-622  Unexpected message from 0, type 3: "},
      {"acknowledgement from another source",
       [](FakeDaemon &, int c) {
         send_frame(c, ack(2), SSM_ACK, 5);
         send_frame(c, ack(2), SSM_ACK, 0);
       },
       "Unexpected message from 5, type 3"},
      {"security message without the security method",
       [](FakeDaemon &d, int c) {
         send_frame(c, "unix", SSM_SEC_MECHS, d.taskid);
         acks(d, c);
       },
       "type 91: unix"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make_tables(1);
    start_fakes({0}, c.script);
    std::string err;
    EXPECT_EQ(1, run(1, &err));
    EXPECT_NE(std::string::npos, err.find(c.expect)) << err;
    EXPECT_EQ(1, active[0]);
    TearDown();
    SetUp();
  }
}

TEST_F(ContactTest, DaemonClosingBeforeItsReplyEndsTheContact) {
  make_tables(1);
  start_fakes({0}, [](FakeDaemon &, int c) { shutdown(c, SHUT_WR); });
  std::string err;
  EXPECT_EQ(-1, run(1, &err));
  EXPECT_NE(std::string::npos, err.find("4163-024  Reading from the daemon on host0 failed, rc = -1")) << err;
}

TEST_F(ContactTest, ConnectTimeOutsAreRetriedFiveTimesAtMost) {
  static int failures;
  pm_contact_connect_fn = [](int fd, const sockaddr *a, socklen_t l) -> int {
    if (failures > 0) {
      --failures;
      errno = ETIMEDOUT;
      return -1;
    }
    return connect(fd, a, l);
  };
  failures = 3;
  make_tables(1);
  start_fakes({0}, acks);
  std::string err;
  EXPECT_EQ(0, run(1, &err)) << err;
  EXPECT_NE(std::string::npos, err.find("Connect to task 0 (host0) after 3 retries")) << err;
  TearDown();
  SetUp();

  pm_contact_connect_fn = [](int, const sockaddr *, socklen_t) -> int {
    ++failures;
    errno = ETIMEDOUT;
    return -1;
  };
  failures = 0;
  make_tables(1);
  EXPECT_EQ(1, run(1, &err));
  EXPECT_EQ(5, failures);
  EXPECT_NE(std::string::npos, err.find("4163-619  Connection timed out")) << err;
}

TEST(ContactTimeout, BudgetFromMpTimeout) {
  const struct {
    const char *value;
    int seconds;
  } cases[] = {{nullptr, 150}, {"0", 150}, {"-3", 150}, {"abc", 150}, {"7", 7}, {"12x", 12}};
  for (auto &c : cases) {
    if (c.value) setenv("MP_TIMEOUT", c.value, 1); else unsetenv("MP_TIMEOUT");
    EXPECT_EQ(c.seconds, pm_contact_timeout_seconds()) << (c.value ? c.value : "unset");
  }
  unsetenv("MP_TIMEOUT");
}

// ---- the security exchange with a scripted library ----------------------------
char kMechs[] = "unix";
char kCtx1[] = "ctx-1";
int sec_rounds_done;

sec_dlsyms_t stub_sec() {
  sec_dlsyms_t s{};
  s.sec_start = [](sec_status_t *, uint32_t, sec_token_t *t) { *t = 7; return 0; };
  s.sec_setup_socket = [](sec_token_t, int32_t, uint32_t, uint32_t, sec_context_t *c) { *c = 1; return 0; };
  s.sec_get_auth_methods = [](sec_buffer_desc *l, int32_t *n) {
    *l = sec_buffer_desc{4, kMechs};
    *n = 1;
    return 0;
  };
  s.sec_release_buffer = [](sec_buffer_desc *) { return 0; };
  s.sec_start_sec_context = [](sec_status_t *, sec_token_t, sec_buffer_desc *m, const char *svc, const char *,
                               int32_t, sec_context_t *, sec_buffer_desc *out) {
    if (m->length != 5 || strcmp(static_cast<char *>(m->value), "unix") != 0 || strcmp(svc, "qsjobd") != 0)
      return 9;
    *out = sec_buffer_desc{5, kCtx1};
    return 1;
  };
  s.sec_complete_sec_context = [](sec_status_t *, sec_buffer_desc *in, sec_context_t *, sec_buffer_desc *) {
    if (in->length != 5 || memcmp(in->value, "ctx-2", 5) != 0) return 5;
    *in = sec_buffer_desc{5, kCtx1};
    ++sec_rounds_done;
    return 0;
  };
  s.sec_end_context = [](sec_status_t *, sec_context_t *, sec_buffer_desc *) { return 0; };
  s.sec_end = [](sec_status_t *, uint32_t, sec_token_t *) { return 0; };
  return s;
}

TEST_F(ContactTest, SecurityExchangeAndItsAcknowledgementCode) {
  static sec_dlsyms_t sec = stub_sec();
  static cu_dlsyms_t cu{};
  for (int code : {92, 2}) {
    SCOPED_TRACE(code);
    make_tables(1);
    sec_meth = SEC_METH_QSSEC;
    sec_dlsyms = &sec;
    cu_dlsyms = &cu;
    sec_rounds_done = 0;
    static int ack_code;
    ack_code = code;
    start_fakes({0}, [](FakeDaemon &d, int c) {
      Frame m = read_frame(c, 5000);
      d.got.push_back(m);
      send_frame(c, std::string("unix", 5), SSM_SEC_MECHS, d.taskid);
      d.got.push_back(read_frame(c, 5000));
      send_frame(c, "ctx-2", SSM_SEC_CONTEXT, d.taskid);
      d.got.push_back(read_frame(c, 5000));
      send_frame(c, ack(ack_code), SSM_ACK, d.taskid);
    });
    std::string err;
    EXPECT_EQ(code == 92 ? 0 : 1, run(1, &err)) << err;
    FakeDaemon &f = *fakes[0];
    ASSERT_EQ(4u, f.got.size());
    EXPECT_EQ(SSM_SEC_MECHS, f.got[1].type);
    EXPECT_EQ(std::string("unix", 5), f.got[1].payload);
    EXPECT_EQ(SSM_SEC_CONTEXT, f.got[2].type);
    EXPECT_EQ("ctx-1", f.got[2].payload);
    EXPECT_EQ(SSM_SEC_CONTEXT, f.got[3].type);
    EXPECT_EQ(1, sec_rounds_done);
    EXPECT_EQ(code == 92 ? 0 : 1, count_of(err, "4163-025")) << err;
    TearDown();
    SetUp();
  }
}

// The window phase: a message that is not a window list is reported and
// waited past; the lists go into the task table, and every daemon gets the
// global window table.  A second network id ends the contact.
TEST_F(ContactTest, WindowPhaseGathersListsAndSendsTheTable) {
  for (bool same_netid : {true, false}) {
    SCOPED_TRACE(same_netid);
    make_tables(2);
    load_wtab = 1;
    mnetset = lnetset = 0;
    start_fakes({0, 1}, [same_netid](FakeDaemon &d, int c) {
      send_frame(c, ack(2), SSM_ACK, d.taskid);
      send_frame(c, std::string("hello", 6), 21, d.taskid);
      // Daemon 1 reports second.
      if (d.taskid == 1) usleep(200000);
      std::string netid = same_netid || d.taskid == 0 ? "4294967297" : "5";
      std::string list = std::to_string(d.taskid + 1) + " dev " + netid + " " + std::to_string(100 + d.taskid) + " ";
      send_frame(c, std::string(list.c_str(), list.size() + 1), SSM_WTAB_INFO, d.taskid);
      Frame f = read_frame(c, 5000);
      if (f.rc == 0) d.got.push_back(f);
    });
    std::string err;
    int rc = run(2, &err);
    if (!same_netid) {
      EXPECT_EQ(-1, rc) << err;
      EXPECT_EQ(1, count_of(err, "4163-147  The switch network id of the windows on host1 differs")) << err;
      for (auto &f : fakes) EXPECT_EQ(1u, f->got.size());
      break;
    }
    EXPECT_EQ(1, rc) << err;  // the two unexpected messages
    EXPECT_EQ(2, count_of(err, "4163-622  Unexpected message from")) << err;
    for (int d = 0; d < 2; ++d) {
      EXPECT_EQ(100 + d, nodes[d].mpi_adapters[0].window);
      EXPECT_STREQ("dev", nodes[d].mpi_adapters[0].device);
      EXPECT_EQ(d + 1, nodes[d].node_number);
      FakeDaemon &f = *fakes[static_cast<size_t>(d)];
      ASSERT_EQ(2u, f.got.size());
      EXPECT_EQ(SSM_WTAB_GLOBAL_INFO, f.got[1].type);
      EXPECT_EQ(SSM_BROADCAST, f.got[1].dest);
      const char table[] = "\x01\0\0\0\x03" "dev" "\x01\0" "\0\0" "\x64\0"
                           "\x02\0\0\0\x03" "dev" "\x01\0" "\x01\0" "\x65\0";
      EXPECT_EQ(std::string(table, sizeof table - 1), f.got[1].payload);
    }
    TearDown();
    SetUp();
  }
  load_wtab = 0;
}

// ---- broadcasts ------------------------------------------------------------------
class BroadcastTest : public ::testing::Test {
 protected:
  // Three daemons with task ids 0, 2 and 4, two tasks each.
  int peers[3] = {-1, -1, -1};
  std::vector<pm_master> masters = std::vector<pm_master>(3);
  int32_t tasks[3][2] = {{0, 1}, {2, 3}, {4, 5}};
  int act[3] = {1, 1, 1};
  int alive[6] = {1, 1, 1, 1, 1, 1};
  int ckpt[6] = {};
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    open_catalog();
    for (int d = 0; d < 3; ++d) {
      int sv[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
      masters[static_cast<size_t>(d)] = pm_master{sv[0], 2 * d, 2, d, tasks[d], nullptr};
      peers[d] = sv[1];
    }
    master_info = masters.data();
    num_masters = 3;
    mp_hops = 1;
    qv_dbg_stoptask = 0;
    qv_dbg_ckpt_jobd = ckpt;
  }
  void TearDown() override {
    for (int d = 0; d < 3; ++d) {
      close(masters[static_cast<size_t>(d)].fd);
      if (peers[d] >= 0) close(peers[d]);
    }
    master_info = nullptr;
    num_masters = 0;
    qv_dbg_stoptask = 0;
    qv_dbg_ckpt_jobd = nullptr;
  }
  // The destination daemon d received, or 1000 for nothing.
  int received(int d) {
    Frame f = read_frame(peers[d], 0);
    return f.rc == 0 ? f.dest : 1000;
  }
};

TEST_F(BroadcastTest, DestinationsByType) {
  constexpr int N = 1000;  // nothing sent
  const struct {
    bool active_routine;
    int stoptask;
    int type;
    int dest[3];
  } cases[] = {
      {true, 0, SSM_CMD_STR, {0, 2, 4}},
      {true, 0, SSM_JOBD_EXIT, {0, 2, 4}},
      {true, 0, SSM_RESTART_INFO, {0, 2, 4}},
      {true, 0, SSM_IO_CMD, {-5, -5, -5}},
      {true, 1, 53, {-5, -5, -5}},
      {false, 0, SSM_IO_CMD, {-5, -5, -5}},
      {false, 0, SSM_CMD_STR, {0, 2, 4}},
      {false, 0, 53, {0, 2, 4}},
      {false, 0, 55, {0, 2, 4}},
      {false, 0, 74, {-5, -5, -5}},
      {false, 1, SSM_JOBD_EXIT, {0, 2, 4}},
      {false, 1, 53, {N, 2, N}},  // daemon 2 marked for the checkpoint
      {false, 1, 74, {N, 2, N}},
      {false, 1, 84, {0, N, 4}},
      {false, 1, 86, {0, N, 4}},
      {false, 1, SSM_QV_INFO, {-5, -5, -5}},
      {false, 1, SSM_INFO_REINIT, {-5, -5, -5}},
  };
  ckpt[2] = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "active " << c.active_routine << " stop " << c.stoptask << " type " << c.type);
    qv_dbg_stoptask = c.stoptask;
    int rc = c.active_routine ? pm_broadcast_active(act, 3, "x", 1, c.type) : pm_broadcast(alive, 3, "x", 1, c.type);
    EXPECT_EQ(0, rc);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(c.dest[d], received(d)) << "daemon " << d;
  }
}

TEST_F(BroadcastTest, BrokenConnectionIsDroppedAndTheOthersStillSent) {
  for (bool active_routine : {true, false}) {
    SCOPED_TRACE(active_routine);
    close(peers[1]);
    peers[1] = -1;
    int rc = 0;
    std::string err = capture_stderr([&] {
      rc = active_routine ? pm_broadcast_active(act, 3, "x", 1, SSM_CMD_STR) : pm_broadcast(alive, 3, "x", 1, 5);
    });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(1, count_of(err, "4163-633  The connection to the daemon of task 2 is broken.")) << err;
    EXPECT_NE(1000, received(0));
    EXPECT_NE(1000, received(2));
    if (active_routine) {
      EXPECT_EQ(0, act[1]);
      EXPECT_EQ(1, act[0]);
      EXPECT_EQ(1, act[2]);
    } else {
      EXPECT_EQ(0, alive[2]);
      EXPECT_EQ(0, alive[3]);
      EXPECT_EQ(1, alive[1]);
      EXPECT_EQ(1, alive[4]);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(BroadcastTest, NothingToSendReturnsZero) {
  int none[6] = {};
  EXPECT_EQ(0, pm_broadcast(none, 3, "x", 1, SSM_CMD_STR));
  EXPECT_EQ(0, pm_broadcast(alive, 0, "x", 1, SSM_CMD_STR));
  int inactive[3] = {};
  EXPECT_EQ(0, pm_broadcast_active(inactive, 3, "x", 1, SSM_CMD_STR));
  for (int d = 0; d < 3; ++d) EXPECT_EQ(1000, received(d));
  // A daemon serving one live task gets the message once.
  alive[0] = alive[1] = 0;
  alive[2] = 0;
  EXPECT_EQ(0, pm_broadcast(alive, 3, "x", 1, SSM_CMD_STR));
  EXPECT_EQ(1000, received(0));
  EXPECT_EQ(2, received(1));
  EXPECT_EQ(1000, received(1));
  EXPECT_EQ(4, received(2));
}

TEST_F(BroadcastTest, TimeOutReportForms) {
  pm_node tab[6] = {};
  for (int t = 0; t < 6; ++t) snprintf(tab[t].name, sizeof tab[t].name, "n%d", t);
  setDebugLevel_noX(1);
  int task_flags[6] = {1, 0, 1, 1, 0, 1};
  std::string err = capture_stderr([&] { pm_timeout(-2147483647, 6, task_flags, tab); });
  EXPECT_EQ(1, count_of(err, "4163-630  Timed out waiting for the daemons of a 6-task job")) << err;
  EXPECT_EQ(1, count_of(err, "4163-618")) << err;
  EXPECT_EQ(2, count_of(err, "4163-623")) << err;
  EXPECT_EQ(1, count_of(err, "task 1 on n1")) << err;
  EXPECT_EQ(1, count_of(err, "task 4 on n4")) << err;

  int daemon_flags[3] = {0, 1, 0};
  err = capture_stderr([&] { pm_timeout(6, 6, daemon_flags, tab); });
  EXPECT_EQ(1, count_of(err, "signal in pm_contact, nprocs=6, code=6")) << err;
  EXPECT_EQ(0, count_of(err, "4163-629") + count_of(err, "4163-630")) << err;
  EXPECT_EQ(1, count_of(err, "4163-618")) << err;
  EXPECT_EQ(1, count_of(err, "task 0 on n0")) << err;
  EXPECT_EQ(1, count_of(err, "task 4 on n4")) << err;
  EXPECT_EQ(0, count_of(err, "task 2 on")) << err;

  err = capture_stderr([&] { pm_timeout(0, 6, daemon_flags, tab); });
  EXPECT_EQ(1, count_of(err, "4163-629")) << err;
  setDebugLevel_noX(0);
}

}  // namespace
