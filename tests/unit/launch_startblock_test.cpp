// The common part of the start block written by pm_contact_setup: the
// records in their order for a small fixed environment, the enciphered
// identity, the security record, the environment records and the checks of
// MP_ names and MP_JOBDSUFFIX.
#include <grp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pm_alloc.h"
#include "pm_b2b.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_security.h"
#include "pm_contact_setup.h"
#include "pm_contact_setup_tree.h"
#include "pm_jobrun.h"
#include "pm_paths.h"
#include "test_support.h"
#include "pm_tables.h"

// The tests replace the whole process environment, by clearenv and putenv or by pointing this
// variable at an array of their own, and pass it to pm_contact_setup.
extern char **environ;

namespace {

// The daemon service must exist: as root the test adds the line the node
// set-up adds, once.
bool ensure_service() {
  // Looking first keeps the line from being added a second time. Without root the file can't be
  // changed, and the caller skips the test.
  if (getservbyname("rur5", "tcp") != nullptr) return true;
  if (geteuid() != 0) return false;
  std::ofstream("/etc/services", std::ios::app) << "rur5\t\t16123/tcp\t\t\t# jobd\n";
  // Closes the services database, so that the next lookup reads the file with the new line in it.
  endservent();
  return getservbyname("rur5", "tcp") != nullptr;
}

std::string fake_dir() { return fake_qssec_dir(); }

// The length in front counts the newline that ends the record: a string of 5 bytes is written with
// the number 6. A reader can therefore take values that contain newlines themselves.
std::string rec(const std::string &s) { return std::to_string(s.size() + 1) + " " + s + "\n"; }

// The value of record keyword (text after "KEYWORD " up to the newline).
std::string value_of(const std::string &block, const std::string &keyword) {
  size_t p = block.find(keyword + " ");
  // Only the first match is looked at, and it must stand at the start of a line; otherwise the
  // result is empty, the same as for a missing keyword.
  if (p == std::string::npos || (p > 0 && block[p - 1] != '\n')) return "";
  p += keyword.size() + 1;
  return block.substr(p, block.find('\n', p) - p);
}

class StartBlockTest : public ::testing::Test {
 protected:
  std::vector<std::string> saved_env;
  std::string dir, secfile;

  void SetUp() override {
    if (!jobrun_cat) jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
    // TearDown runs after a skip as well. At this point saved_env and dir are still empty, which
    // is why it tests both before using them.
    if (!ensure_service()) GTEST_SKIP() << "service rur5 is not defined and cannot be added (not root)";
    // The strings are copied, because the tests clear the environment and TearDown has to build it
    // again.
    for (char **e = environ; e && *e; ++e) saved_env.emplace_back(*e);
    char tmpl[] = "/tmp/startblock_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    secfile = dir + "/jobrun.security";
    method("COMPAT\n");
    pm_security_paths_for_test(secfile.c_str(), (fake_dir() + "/libqs_sec.so").c_str(),
                               (fake_dir() + "/libqs_cu.so").c_str());
    // What the security code remembers from an earlier test is dropped, so that the new paths and
    // method file are really used.
    pm_security_reset_for_test();
    pm_options_reset();
    load_wtab = ckpt_ev_set = mp_batch = interactive_dk = 0;
    mp_jobdlog = 0;
    mp_newjob = 0;
    sec_meth = 0;
    max_err = 0;
    // One task on the loopback address is enough for a full block. The number of tasks is set
    // before the node table is reset.
    mp_procs = 1;
    pm_reset_procs();
    snprintf(nodes[0].name, sizeof nodes[0].name, "localhost");
    snprintf(nodes[0].addr, sizeof nodes[0].addr, "127.0.0.1");
    isFamily = AF_INET;
    // The last value contains a newline on purpose, to show that a record is delimited by its
    // length and not by its line.
    fixed_env({"PATH=/usr/bin:/bin", "MP_S_TRACE=1", "A=x\ny"});
  }
  void TearDown() override {
    pm_free_master_info();
    pm_security_reset_for_test();
    pm_security_paths_for_test(PM_SECURITY_FILE, PM_QSSEC_LIB, PM_QSCU_LIB);
    if (!saved_env.empty()) {
      clearenv();
      // putenv stores the pointer it is given and makes no copy. Each string therefore gets its
      // own heap copy, which must stay allocated while it is in the environment.
      for (const std::string &s : saved_env) putenv(strdup(s.c_str()));
    }
    if (!dir.empty()) {
      std::string cmd = "rm -rf " + dir;
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
  }
  void method(const std::string &text) { std::ofstream(secfile, std::ios::trunc) << text; }
  void fixed_env(const std::vector<std::string> &strings) {
    clearenv();
    for (const std::string &s : strings) putenv(strdup(s.c_str()));
  }
  // The length comes from env_strlen and not from a terminating zero. Without a buffer the result
  // is empty, so tests of failed calls can search it too.
  std::string block() { return env_buf ? std::string(env_buf, static_cast<size_t>(env_strlen)) : ""; }
  // The environment records the block must end with (after the three
  // MP_ISATTY settings the writer adds).
  std::string env_records(const std::vector<std::string> &strings) {
    // The count covers the three added settings: three strings passed in give "ENVC 6". Their
    // values are asked for at run time, since they depend on how the test was started.
    std::vector<std::string> all = strings;
    all.push_back(std::string("MP_ISATTY_STDIN=") + (isatty(0) ? "1" : "0"));
    all.push_back(std::string("MP_ISATTY_STDOUT=") + (isatty(1) ? "1" : "0"));
    all.push_back(std::string("MP_ISATTY_STDERR=") + (isatty(2) ? "1" : "0"));
    std::string out = "ENVC " + std::to_string(all.size()) + "\n";
    for (const std::string &s : all) out += rec(s);
    return out;
  }
};

TEST_F(StartBlockTest, GoldenBlockInRecordOrder) {
  ASSERT_EQ(pm_contact_setup(1, nodes, environ), 0);
  std::string b = block();

  char host[1024];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  struct hostent *he = gethostbyname(host);
  ASSERT_NE(he, nullptr);
  // gethostbyname returns storage that a later lookup may overwrite, so the name is copied before
  // it is used further.
  std::string official = he->h_name;
  EXPECT_EQ(std::string(homenodename), official);

  // The enciphered fields decipher to the user's name and group id.
  uid_t uid = getuid();
  std::string name = getpwuid(uid)->pw_name;
  std::string hex = value_of(b, "USERNAME");
  // Each byte of the name is written as two hexadecimal digits, so the field is twice as long as
  // the name.
  ASSERT_EQ(hex.size(), 2 * name.size()) << b;
  std::string plain;
  for (size_t i = 0; i < hex.size(); i += 2) plain += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  // The official host name and the user id are the inputs needed to decipher, and the text is
  // changed in place.
  pmb2b(plain.data(), official.c_str(), uid, PM_B2B_DECIPHER, static_cast<int>(plain.size()));
  EXPECT_EQ(plain, name);
  std::string gid_text = value_of(b, "GROUPID");
  // The group id was enciphered as a 32-bit word and printed as a number. It is read back into a
  // word of the same type, so that its four bytes are in the order pmb2b expects.
  uint32_t word = static_cast<uint32_t>(std::stoul(gid_text, nullptr, 16));
  // "%X": upper-case digits without leading zeros.
  EXPECT_EQ(gid_text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << gid_text;
  EXPECT_TRUE(gid_text == "0" || gid_text[0] != '0') << gid_text;
  pmb2b(&word, official.c_str(), uid, PM_B2B_DECIPHER, 4);
  EXPECT_EQ(word, static_cast<uint32_t>(getgid()));

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The two enciphered fields are taken from the block itself, as they were checked above.
  // Everything else is built independently, so a missing, extra or misplaced record makes the
  // comparison fail.
  std::string expected = "HOMENAME " + official + "\n" + "USERID " + std::to_string(uid) + "\n" + "USERNAME " + hex +
                         "\n" + "GROUPID " + gid_text + "\n" + "GROUPNAME " + getgrgid(getgid())->gr_name + "\n" +
                         "PWD " + cwd + "\n" + "PRIORITY " + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n" +
                         "NPROCS 1\n"
                         "JOBDLOG 0\n"
                         "NEWJOB 0\n"
                         "USER_SPACE 0\n"
                         "LIBPATH /opt/hollin/qvx.jobrun/lib/libmpi\n"
                         "LD_LIBRARY_PATH _EMPTY_PATH_\n"
                         "VERSION 5100\n"
                         "JOBID " +
                         std::to_string(jobid) + "\n" + env_records({"PATH=/usr/bin:/bin", "MP_S_TRACE=1", "A=x\ny"}) +
                         "MASTERS 1\n";
  EXPECT_EQ(b, expected);
  // The two-line value is one record of length 6 spanning two lines.
  EXPECT_NE(b.find("\n6 A=x\ny\n"), std::string::npos);
  EXPECT_EQ(std::string(save_cwd), cwd);
  EXPECT_EQ(sec_meth, SEC_METH_COMPAT);
  // Both sides are in network byte order, as s_port is, so neither is converted.
  EXPECT_EQ(mainport, getservbyname("rur5", "tcp")->s_port);
  EXPECT_EQ(num_masters, 1);
}

TEST_F(StartBlockTest, SeconhomeOnlyUnderQssecOnHostListJobs) {
  method("QSSEC\n");
  ASSERT_EQ(pm_contact_setup(1, nodes, environ), 0);
  std::string b = block();
  // The search text includes the neighbouring records, which checks the place of SECONHOME between
  // JOBID and ENVC as well as its presence.
  EXPECT_NE(b.find("\nJOBID " + std::to_string(jobid) + "\nSECONHOME 1\nENVC "), std::string::npos) << b;
  EXPECT_EQ(sec_meth, SEC_METH_QSSEC);
  EXPECT_EQ(sec_flags, SEC_START_FLAGS);
  EXPECT_EQ(sec_tkn, 0u);
  EXPECT_NE(sec_dlsyms, nullptr);

  // A batch scheduler job does not read the method.
  pm_free_master_info();
  pm_security_reset_for_test();
  // Cleared by hand so that the 0 expected after the batch run shows the method was not read,
  // rather than being left from the run before.
  sec_meth = 0;
  mp_batch = 1;
  ASSERT_EQ(pm_contact_setup(1, nodes, environ), 0);
  b = block();
  EXPECT_EQ(b.find("SECONHOME"), std::string::npos) << b;
  EXPECT_EQ(sec_meth, 0);
  EXPECT_EQ(std::string(suff_jobd), PM_JOBD_PROGRAM);
}

TEST_F(StartBlockTest, SecurityFailuresAbandonTheBlock) {
  struct row {
    const char *what;
    const char *text;  // null: no file
    std::string sec_lib;
    const char *id;
  };
  const std::vector<row> rows = {
      {"no method file", nullptr, fake_dir() + "/libqs_sec.so", "4163-452"},
      {"unknown method", "KERBEROS\n", fake_dir() + "/libqs_sec.so", "4163-439"},
      {"two methods", "COMPAT\nCOMPAT\n", fake_dir() + "/libqs_sec.so", "4163-442"},
      {"QSSEC without its library", "QSSEC\n", dir + "/none.so", "4163-440"},
      {"QSSEC with a library missing an entry point", "QSSEC\n", fake_dir() + "/libqs_sec_partial.so", "4163-010"},
  };
  // Each row changes the method file or the library path, then resets the security state so that
  // the earlier row has no influence. The message number tells which check stopped the block.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.text) {
      method(r.text);
    } else {
      unlink(secfile.c_str());
    }
    pm_security_paths_for_test(nullptr, r.sec_lib.c_str(), nullptr);
    pm_security_reset_for_test();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pm_contact_setup(1, nodes, environ), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.id), std::string::npos) << err;
    // The block may already hold its earlier records; what counts is that it stops before the
    // security and environment records.
    EXPECT_EQ(block().find("SECONHOME"), std::string::npos);
    EXPECT_EQ(block().find("ENVC"), std::string::npos);
  }
}

TEST_F(StartBlockTest, EnvironmentRecordsAndTheMpNameCheck) {
  // An empty string in the environment is neither counted nor written.
  static char s0[] = "MP_FOO=1", s1[] = "", s2[] = "MP_S_FOO=2", s3[] = "MP_I_FOO=3", s4[] = "MP_LABELIO=yes";
  static char *env[] = {s0, s1, s2, s3, s4, nullptr};
  // The array and its strings are static because environ still points to them after the test body
  // returns, until TearDown replaces the environment.
  environ = env;
  testing::internal::CaptureStderr();
  ASSERT_EQ(pm_contact_setup(1, nodes, environ), 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::string b = block();
  // Four strings and the three added settings make seven records. The empty string in the middle
  // is left out without ending the list.
  EXPECT_NE(b.find(env_records({"MP_FOO=1", "MP_S_FOO=2", "MP_I_FOO=3", "MP_LABELIO=yes"}) + "MASTERS 1\n"),
            std::string::npos)
      << b;
  EXPECT_NE(err.find("4163-606"), std::string::npos) << err;
  // The blank after the name makes the search match the complete name. The other three names must
  // not be reported: two have the prefixes MP_S_ and MP_I_, and MP_LABELIO is a known option.
  EXPECT_NE(err.find("MP_FOO "), std::string::npos) << err;
  EXPECT_EQ(err.find("MP_S_FOO"), std::string::npos) << err;
  EXPECT_EQ(err.find("MP_I_FOO"), std::string::npos) << err;
  EXPECT_EQ(err.find("MP_LABELIO"), std::string::npos) << err;
  EXPECT_EQ(mpi_env_vars_count, 113);
}

// An unset or empty mp_cnxlibpath gives the default directory in LIBPATH, but adds nothing to
// LD_LIBRARY_PATH. A value goes in front of the user's own path in both, so "/x" and "/y" give
// "/x:/y". If nothing remains for LD_LIBRARY_PATH, the word _EMPTY_PATH_ stands in its place.
TEST_F(StartBlockTest, LibraryPathRecords) {
  struct row {
    const char *cnx, *libpath, *ld;
    const char *libpath_record, *ld_record;
  };
  const std::vector<row> rows = {
      {nullptr, nullptr, nullptr, "LIBPATH /opt/hollin/qvx.jobrun/lib/libmpi", "LD_LIBRARY_PATH _EMPTY_PATH_"},
      {"", nullptr, "/y", "LIBPATH /opt/hollin/qvx.jobrun/lib/libmpi", "LD_LIBRARY_PATH /y"},
      {"/x", nullptr, "/y", "LIBPATH /x", "LD_LIBRARY_PATH /x:/y"},
      {"/x", "/z", nullptr, "LIBPATH /x:/z", "LD_LIBRARY_PATH /x"},
      {nullptr, "/z", "", "LIBPATH /opt/hollin/qvx.jobrun/lib/libmpi:/z", "LD_LIBRARY_PATH _EMPTY_PATH_"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.libpath_record);
    // Each round builds a new block, so the tables of the round before are released first.
    pm_free_master_info();
    fixed_env({"PATH=/bin"});
    if (r.libpath) setenv("LIBPATH", r.libpath, 1);
    if (r.ld) setenv("LD_LIBRARY_PATH", r.ld, 1);
    mp_cnxlibpath = const_cast<char *>(r.cnx);
    ASSERT_EQ(pm_contact_setup(1, nodes, environ), 0);
    std::string b = block();
    EXPECT_NE(b.find(std::string("\n") + r.libpath_record + "\n" + r.ld_record + "\nVERSION 5100\n"),
              std::string::npos)
        << b;
  }
  // The global would otherwise keep the value of the last row and change the blocks of later
  // tests.
  mp_cnxlibpath = nullptr;
}

TEST_F(StartBlockTest, SwitchTablesUserSpaceAndQueuePairs) {
  auto *a = static_cast<adapter *>(calloc(1, sizeof(adapter)));
  snprintf(a->mode, sizeof a->mode, "us");
  snprintf(a->device, sizeof a->device, "mlx0");
  a->device_type = 32;
  nodes[0].mpi_instances = 1;
  nodes[0].mpi_mode = 3;
  nodes[0].mpi_adapters = a;
  load_wtab = 1;
  // Both layers are requested, but only the MPI one has an adapter instance. LOAD_WTAB is followed
  // by one number for each layer on its own line, here 1 for MPI and 0 for the other.
  mp_msg_api = PM_MSG_API_MPI | PM_MSG_API_QMSG;
  setenv("MP_SYNC_QP", "Yes", 1);
  ASSERT_EQ(pm_contact_setup(1, nodes, environ), 0);
  std::string b = block();
  EXPECT_NE(b.find("\nUSER_SPACE 1\n"), std::string::npos) << b;
  // The layers with windows are those of task 0's adapter instances (one
  // MPI instance here), whatever else MP_MSG_API holds.
  EXPECT_NE(b.find("\nVERSION 5100\nLOAD_WTAB 1\n0\nJOBID "), std::string::npos) << b;
  EXPECT_NE(b.find("\nIB_INSTANCES 1\nMASTERS 1\n"), std::string::npos) << b;
  EXPECT_STREQ(mp_instances, "1");

  pm_free_master_info();
  setenv("QWN_WINDOW_COUNT", "4", 1);
  // Now the other layer alone has an instance, so the two numbers swap to 0 and 1. The queue pair
  // count follows QWN_WINDOW_COUNT and becomes 4.
  mp_msg_api = PM_MSG_API_QMSG;
  nodes[0].mpi_instances = 0;
  nodes[0].qmsg_instances = 1;
  nodes[0].qmsg_mode = 3;
  nodes[0].qmsg_adapters = a;
  ASSERT_EQ(pm_contact_setup(1, nodes, environ), 0);
  b = block();
  EXPECT_NE(b.find("\nLOAD_WTAB 0\n1\nJOBID "), std::string::npos) << b;
  // Both layers pointed to the same adapter. The node table is global, so its pointers are cleared
  // before the single free.
  nodes[0].qmsg_instances = 0;
  nodes[0].qmsg_adapters = nullptr;
  EXPECT_NE(b.find("\nIB_INSTANCES 4\nMASTERS 1\n"), std::string::npos) << b;
  nodes[0].mpi_adapters = nullptr;
  free(a);
}

TEST_F(StartBlockTest, JobdSuffixIsCheckedAndLookedUp) {
  // The rejected forms contain a slash, a blank or a semicolon, or begin with a hyphen. A hyphen
  // further in is accepted, as "t1.x_y-z" shows below.
  for (const char *bad : {"../x", "-x", "a/b", "a b", "x;y"}) {
    SCOPED_TRACE(bad);
    pm_free_master_info();
    setenv("MP_JOBDSUFFIX", bad, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pm_contact_setup(1, nodes, environ), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MP_JOBDSUFFIX"), std::string::npos) << err;
    EXPECT_FALSE(pm_jobdsuffix_ok(bad));
  }
  EXPECT_TRUE(pm_jobdsuffix_ok("t1.x_y-z"));
  pm_free_master_info();
  // This suffix is well formed, so it passes the check and fails one step later: it is appended to
  // the service name, and the message shows the joined name that was not found.
  setenv("MP_JOBDSUFFIX", "nosuchsuffix9", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pm_contact_setup(1, nodes, environ), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("4163-011"), std::string::npos) << err;
  EXPECT_NE(err.find("rur5nosuchsuffix9"), std::string::npos) << err;
}

TEST_F(StartBlockTest, AddressesAreCompletedFromTheHostName) {
  nodes[0].addr[0] = '\0';
  ASSERT_EQ(pm_contact_setup(1, nodes, environ), 0);
  EXPECT_STREQ(nodes[0].addr, "127.0.0.1");

  pm_free_master_info();
  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on any
  // correctly configured machine.
  snprintf(nodes[0].name, sizeof nodes[0].name, "no-such-host.invalid");
  nodes[0].addr[0] = '\0';
  testing::internal::CaptureStderr();
  int rc = pm_contact_setup(1, nodes, environ);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("IPv4...task=0...no-such-host.invalid."), std::string::npos) << err;
  EXPECT_NE(rc, 0);  // the empty address then stops the daemon table
}

}  // namespace
