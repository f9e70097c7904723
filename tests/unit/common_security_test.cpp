// The security method file, the binding of the cluster security libraries
// and the test libraries' scripted exchange.  The libraries are the test
// replacements built under tests/fakes/qssec, loaded by path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_contact_security.h"
#include "pm_paths.h"
#include "test_support.h"

namespace {

// Checks how the security method is chosen from a file, how the two shared libraries are loaded
// and bound, and how a complete login exchange runs over the bound calls. The fixture points the
// library's process-wide paths at a temporary file and the replacement libraries, and resets its
// state around each test. Tests that make security calls must first succeed in
// dlopen_and_get_ravel_syms, which fills the sec_dlsyms table that exchange uses. Environment
// variables then steer the replacement libraries towards more rounds or a chosen failure.
std::string fake_dir() { return fake_qssec_dir(); }

class SecurityTest : public ::testing::Test {
 protected:
  std::string dir, file, sec_lib, cu_lib;

  void SetUp() override {
    // These tests run in one process, so the catalog is opened once and kept in the global that
    // later tests find already set.
    if (!jobrun_cat) jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
    char tmpl[] = "/tmp/sec_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/jobrun.security";
    sec_lib = fake_dir() + "/libqs_sec.so";
    cu_lib = fake_dir() + "/libqs_cu.so";
    ASSERT_EQ(access(sec_lib.c_str(), R_OK), 0) << sec_lib << " not built";
    pm_security_paths_for_test(file.c_str(), sec_lib.c_str(), cu_lib.c_str());
    pm_security_reset_for_test();
    unsetenv("FAKE_QSSEC_SCRIPT");
  }
  void TearDown() override {
    pm_security_reset_for_test();
    // Puts the built-in paths back, so that later tests in this process do not look into the
    // directory removed below.
    pm_security_paths_for_test(PM_SECURITY_FILE, PM_QSSEC_LIB, PM_QSCU_LIB);
    unsetenv("FAKE_QSSEC_SCRIPT");
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  void write(const std::string &text) {
    std::ofstream(file, std::ios::trunc) << text;
  }
};

TEST_F(SecurityTest, MethodFileCases) {
  const std::string comment78 = "#" + std::string(77, 'c');  // 78 characters before the newline
  const std::string comment79 = "#" + std::string(78, 'c');  // read in two pieces
  struct row {
    const char *what;
    std::string text;
    bool cu_present;
    int expected;
  };
  const std::vector<row> rows = {
      {"QSSEC", "QSSEC\n", true, 1},
      {"lower case", "qssec\n", true, 1},
      {"COMPAT in mixed case, comments around it", "# method\n!x\n\nCompat\n# end\n", true, 2},
      {"no newline at the end", "COMPAT", true, 2},
      {"leading blank", " QSSEC\n", true, -1},
      {"trailing blank", "QSSEC \n", true, -1},
      {"COMPAT then QSSEC", "COMPAT\nQSSEC\n", true, -2},
      {"COMPAT then other text", "COMPAT\nkerberos\n", true, -1},
      {"comments only", "# one\n! two\n\n", true, -1},
      {"78-character comment", comment78 + "\nCOMPAT\n", true, 2},
      {"79-character comment", comment79 + "\nCOMPAT\n", true, -1},
      {"QSSEC without the error-text library", "QSSEC\n", false, -4},
      {"... then other text", "QSSEC\nfoo\n", false, -1},
      {"... then COMPAT", "QSSEC\nCOMPAT\n", false, -2},
  };
  // The rows run without a reset, so pm_sec_meth has to read the file anew each time. 1 means
  // QSSEC and 2 COMPAT. Faults in the file outrank a missing library: without libqs_cu, "QSSEC"
  // gives -4, but "QSSEC" followed by "foo" gives -1.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    write(r.text);
    std::string cu = r.cu_present ? cu_lib : dir + "/missing_libqs_cu.so";
    // A null argument leaves that path as it was, so only the error-text library changes between
    // rows.
    pm_security_paths_for_test(nullptr, nullptr, cu.c_str());
    EXPECT_EQ(pm_sec_meth(), r.expected);
  }
  unlink(file.c_str());
  EXPECT_EQ(pm_sec_meth(), -3);
}

TEST_F(SecurityTest, MethodMessagesNameTheNode) {
  const std::vector<std::pair<int, const char *>> rows = {
      {-3, "4163-452"}, {-1, "4163-439"}, {-4, "4163-440"}, {-2, "4163-442"}};
  for (const auto &[result, id] : rows) {
    testing::internal::CaptureStderr();
    pm_sec_meth_message(result, "nodeA");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(id), std::string::npos) << err;
    EXPECT_NE(err.find("nodeA"), std::string::npos) << err;
  }
  // A usable method gives 0 here, so callers can pass on any result of pm_sec_meth.
  EXPECT_EQ(pm_sec_meth_message(1, "nodeA"), 0);
}

TEST_F(SecurityTest, BindsAllEntryPoints) {
  ASSERT_EQ(dlopen_and_get_ravel_syms(), 0);
  ASSERT_NE(sec_dlsyms, nullptr);
  ASSERT_NE(cu_dlsyms, nullptr);
  EXPECT_NE(ravel_sec, nullptr);
  EXPECT_NE(ravel_cu, nullptr);
  EXPECT_NE(sec_dlsyms->sec_user_valid, nullptr);
  EXPECT_NE(cu_dlsyms->cu_rel_error_1, nullptr);
  EXPECT_EQ(dlopen_and_get_ravel_syms(), 0);  // already bound
}

// A library that cannot be loaded gives 1 and stays silent, leaving the caller to decide what to
// print. The reason can be read from pm_sec_load_error. A failure on one library does not stop the
// attempt on the other.
TEST_F(SecurityTest, LibraryThatDoesNotLoadGivesOneAndNoMessage) {
  pm_security_paths_for_test(nullptr, (dir + "/no_such_libqs_sec.so").c_str(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dlopen_and_get_ravel_syms(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sec_dlsyms, nullptr);
  EXPECT_NE(ravel_cu, nullptr);  // the other one was still loaded
  EXPECT_NE(std::string(pm_sec_load_error()).find("no_such_libqs_sec.so"), std::string::npos);
}

// Unlike a library that does not load, one without a needed entry point gives -1 and a message
// naming that entry. The table stays null, so no partly filled table can be used. Message 11 has
// id 4163-010.
TEST_F(SecurityTest, MissingEntryPointGivesMessage11) {
  pm_security_paths_for_test(nullptr, (fake_dir() + "/libqs_sec_partial.so").c_str(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dlopen_and_get_ravel_syms(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("4163-010"), std::string::npos) << err;
  EXPECT_NE(err.find("sec_user_valid"), std::string::npos) << err;
  EXPECT_EQ(sec_dlsyms, nullptr);
}

// Runs both sides of the exchange in one process through the bound calls,
// as the launcher's contact and the daemon run them.  Returns the number of
// context rounds, or -(result) of the first call that failed.
int exchange(const char *user, int *failed_rc = nullptr) {
  sec_dlsyms_t &s = *sec_dlsyms;
  sec_status_t st{};
  sec_token_t ltok = 0, dtok = 0;
  sec_context_t lctx = 0, dctx = 0;
  sec_identity_t id = 0;
  // Every failure makes exchange return -1, and the failing call's own result leaves through
  // failed_rc when the caller asked for it.
  auto bad = [&](int rc) {
    if (failed_rc) *failed_rc = rc;
    return -1;
  };
  int rc;
  if ((rc = s.sec_start(&st, SEC_START_FLAGS, &ltok)) != 0) return bad(rc);
  if ((rc = s.sec_start(&st, SEC_START_FLAGS, &dtok)) != 0) return bad(rc);
  if ((rc = s.sec_login_as_service(&st, QS_SEC_SERVICE, dtok)) != 0) return bad(rc);
  if ((rc = s.sec_setup_socket(dtok, 1, SEC_START_FLAGS | SEC_SOCKET_DAEMON_ADD, 0, &dctx)) != 0) return bad(rc);
  if ((rc = s.sec_setup_socket(ltok, 5, SEC_SOCKET_LAUNCHER, 0, &lctx)) != 0) return bad(rc);
  sec_buffer_desc mechs{}, rec{};
  int32_t count = 0;
  if ((rc = s.sec_get_auth_methods(&mechs, &count)) != 0) return bad(rc);
  EXPECT_EQ(static_cast<const char *>(mechs.value)[mechs.length], '\0');
  if ((rc = s.sec_reconcile_auth_methods(&mechs, &rec)) != 0) return bad(rc);
  sec_buffer_desc out{};
  rc = s.sec_start_sec_context(&st, ltok, &rec, QS_SEC_SERVICE, "nodeB", SEC_CONTEXT_FLAGS, &lctx, &out);
  // Starting the context may return up to 2 without counting as a failure, while the calls in the
  // loop may return only up to 1. A scripted result of 2 from sec_receive_sec_context is therefore
  // an error.
  if (rc > 2) return bad(rc);
  int rounds = 0;
  for (;;) {
    sec_buffer_desc reply{};
    ++rounds;
    rc = s.sec_receive_sec_context(&st, dtok, &out, &dctx, &reply);
    // Released before the result is looked at, so the buffer is also given back when the receive
    // failed.
    s.sec_release_buffer(&out);
    if (rc > 1) return bad(rc);
    if (rc == 0) {
      s.sec_release_buffer(&reply);
      break;
    }
    sec_buffer_desc second{};
    // The launcher's result does not end the loop, only a 0 from the daemon's receive does. With
    // rounds=3 the last completion returns 0 and one more receive still follows. The call also
    // turns reply into the next buffer to send, which is why out takes it over.
    int crc = s.sec_complete_sec_context(&st, &reply, &lctx, &second);
    if (crc > 1) return bad(crc);
    out = reply;  // now the buffer to send back
  }
  if ((rc = s.sec_create_id_context(&st, dtok, SEC_ID_FLAGS, dctx, &id)) != 0) return bad(rc);
  if ((rc = s.sec_user_valid(&st, id, user)) != 0) return bad(rc);
  sec_buffer_desc none{};
  s.sec_end_context(&st, &lctx, &none);
  s.sec_end(&st, SEC_START_FLAGS, &ltok);
  s.sec_release_buffer(&mechs);
  s.sec_release_buffer(&rec);
  return rounds;
}

TEST_F(SecurityTest, ScriptedExchangeRoundsAndFailures) {
  ASSERT_EQ(dlopen_and_get_ravel_syms(), 0);
  EXPECT_EQ(exchange("alice"), 1);
  setenv("FAKE_QSSEC_SCRIPT", "succeed", 1);
  EXPECT_EQ(exchange("alice"), 1);
  setenv("FAKE_QSSEC_SCRIPT", "rounds=3", 1);
  std::string log = dir + "/calls";
  setenv("FAKE_QSSEC_LOG", log.c_str(), 1);
  EXPECT_EQ(exchange("alice"), 3);
  // TearDown does not clear this variable, so it is removed here to keep the exchanges below out
  // of the log.
  unsetenv("FAKE_QSSEC_LOG");
  // The log holds "<pid> <call> <rc>" per call: three receives, the first
  // two asking to go on, and two completions, the last one complete.
  std::ifstream in(log);
  std::string pid, call, calls;
  int rc;
  while (in >> pid >> call >> rc)
    if (call == "sec_receive_sec_context" || call == "sec_complete_sec_context")
      calls += (call == "sec_receive_sec_context" ? "receive=" : "complete=") + std::to_string(rc) + " ";
  EXPECT_EQ(calls, "receive=1 complete=1 receive=1 complete=0 receive=0 ");

  // Without a number after the colon the call fails with 3, otherwise with that number. The
  // completion case needs rounds=2, because in a single round the first receive returns 0 and
  // sec_complete_sec_context is never reached.
  const std::vector<std::pair<const char *, int>> failures = {
      {"fail_at=sec_start", 3},
      {"fail_at=sec_login_as_service", 3},
      {"rounds=2,fail_at=sec_complete_sec_context:7", 7},
      {"fail_at=sec_receive_sec_context:2", 2},
      {"fail_at=sec_start_sec_context:5", 5},
      {"fail_at=sec_user_valid", 3},
  };
  for (const auto &[script, expected_rc] : failures) {
    SCOPED_TRACE(script);
    setenv("FAKE_QSSEC_SCRIPT", script, 1);
    int rc = 0;
    EXPECT_EQ(exchange("alice", &rc), -1);
    EXPECT_EQ(rc, expected_rc);
    char *text = pm_sec_error_text();
    // Cuts the call's name out of the script; 8 is the length of "fail_at=". From
    // "rounds=2,fail_at=sec_complete_sec_context:7" this leaves "sec_complete_sec_context:7", and
    // the next line drops ":7".
    std::string call = std::string(script).substr(std::string(script).find("fail_at=") + 8);
    call = call.substr(0, call.find(':'));
    EXPECT_NE(std::string(text).find(call), std::string::npos) << text;
    // The error text belongs to the caller and was allocated for free.
    free(text);
  }
}

TEST_F(SecurityTest, ScriptFileIsReadWhenTheVariableIsUnset) {
  ASSERT_EQ(dlopen_and_get_ravel_syms(), 0);
  std::string script = dir + "/script";
  std::ofstream(script) << "rounds=2\n";
  // SetUp has removed FAKE_QSSEC_SCRIPT, so the file decides. TearDown does not clear this second
  // variable, so the test has to do it itself.
  setenv("FAKE_QSSEC_SCRIPT_FILE", script.c_str(), 1);
  EXPECT_EQ(exchange("bob"), 2);
  unsetenv("FAKE_QSSEC_SCRIPT_FILE");
}

}  // namespace
