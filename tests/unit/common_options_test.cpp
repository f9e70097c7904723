// The launcher's option parser: (command line, environment) -> (result,
// remaining arguments, settings, exported variables, messages).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_paths.h"
#include "pm_tables.h"
#include "sayMessage.h"

// Runs pm_parse_args over tables of rows, where one row pairs a command line and an environment
// with the result expected from them. The fixture's run() puts a row into effect, parses with
// descriptor 2 captured, then compares the return code, the remaining arguments, the environment,
// the messages and the global settings. The process environment and those globals are shared by
// all rows, and the parser both reads and exports MP_ variables, so run() has to clear them before
// each row. The tests at the end call pm_delete_arg, pm_run_companion and the "-v" exit directly,
// without a table.
extern char **environ;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The rows fill this struct by position, so a new field in the middle shifts every table in the
// file. Add fields at the end, where existing rows leave them empty.
struct Case {
  const char *name;
  std::vector<std::string> args;  // after the program name "jobrun"
  Env env;
  // Rows use 0 for success, -1 for an error after which parsing still delivers its remaining
  // arguments, and 1 for a parse that stops at once.
  int rc;
  // Compared for -1 rows too: {"prog", "-procs"} fails for want of a value, yet the flag is taken
  // out and {"prog"} is left. For a return of PM_PARSE_STOP it is not compared, so such rows leave
  // it empty.
  std::vector<std::string> rest;  // after "jobrun"
  // Exported variables: value, or "<unset>".
  std::vector<std::pair<std::string, std::string>> exports;
  // An empty list is an expectation of its own: run() then requires that no numbered message was
  // written at all.
  std::vector<std::string> msgs;  // texts that must appear (ids, values)
  // Called last in run(), while the globals still hold what this row's parse left in them; nullptr
  // means the row has no settings to look at.
  std::function<void()> check;    // settings
};

// Stands for a null from getenv, so that a row can tell a variable that is not set from one set to
// the empty string.
const std::string kUnset = "<unset>";

// Removes DOCKHBATCH and each variable whose name begins with "MP_", which covers the ones the
// parser exported itself as well as the ones a row set.
void clear_mp_environment() {
  // Names are gathered first and removed afterwards, because unsetenv changes the very array that
  // environ points to and would upset the walk over it.
  std::vector<std::string> names;
  for (char **e = environ; *e; e++) {
    std::string s(*e);
    std::string name = s.substr(0, s.find('='));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "MP_PROCS" is taken, "XMP_PROCS" is not.
    if (name.rfind("MP_", 0) == 0 || name == "DOCKHBATCH") names.push_back(name);
  }
  for (const std::string &n : names) unsetenv(n.c_str());
}

// Fixture for the table tests. It opens the message catalog once for the suite and gives run() to
// the tests as the one way to execute a row.
class OptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_built_catalog();
    // The handle is a global that outlives the suite, so it is opened just when still null; a
    // repeated run of the suite in the same process keeps the one it has.
    if (jobrun_cat == nullptr) jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
    setMessageLevel_noX(0);
  }
  // Covers the start of a test only. One test executes many rows, so run() repeats both steps for
  // each of them.
  void SetUp() override {
    clear_mp_environment();
    pm_options_reset();
  }
  // Keeps the exports of the last row from reaching later tests in the same process. The settings
  // are left as they are until the next reset.
  void TearDown() override { clear_mp_environment(); }

  // Executes one row from a fresh state. The checks are EXPECTs, so a row with several differences
  // reports all of them and the rows after it still run.
  void run(const Case &t) {
    // All rows fail on the same source lines below, so the row's name in the trace is what tells
    // them apart.
    SCOPED_TRACE(t.name);
    // Without this an earlier row's export would be input to the next one: MP_PROCS=4 left by
    // "-procs 4" would be read as a variable and replace the default of 1.
    clear_mp_environment();
    pm_options_reset();
    // Must follow the clearing above, which would otherwise remove the row's own variables. If a
    // row names a variable twice, the later value stands.
    for (const auto &kv : t.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    // Owns the characters that argv points to, and lives until the row's checks are done. It has
    // to be complete before the pointers are taken, since growing the vector can move its strings.
    std::vector<std::string> words{"jobrun"};
    words.insert(words.end(), t.args.begin(), t.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    // The closing null is not counted in argc: {"prog", "-procs", "4", "arg"} gives five words
    // with "jobrun", so argc is 5 and argv has six entries.
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    // Capturing begins right before the parse and ends right after it, so out holds the parser's
    // messages alone and descriptor 2 is back in place before the checks.
    StderrCapture cap;
    int rc = pm_parse_args(&argc, argv.data(), 1);
    std::string out = cap.finish();
    EXPECT_EQ(rc, t.rc) << out;
    // The parser shortens argc and argv in place. From "jobrun prog -procs 4 arg" argc comes back
    // as 3, with "prog" and "arg" at 1 and 2. After a stop the arguments are in no state a row
    // could rely on, so they are skipped.
    if (rc != PM_PARSE_STOP) {
      std::vector<std::string> rest;
      for (int i = 1; i < argc; i++) rest.push_back(argv[static_cast<size_t>(i)]);
      EXPECT_EQ(rest, t.rest);
      // The shortened list must still end in a null at its new length, as exec requires of an
      // argument vector.
      EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
    }
    for (const auto &kv : t.exports) {
      // Reads the environment as the parse left it. A variable the row set itself shows up here as
      // well, for example MP_STDOUTMODE, given as "ordered" and expected back as "ORDERED".
      const char *v = getenv(kv.first.c_str());
      EXPECT_EQ(v ? std::string(v) : kUnset, kv.second) << kv.first;
    }
    // Each text is looked for anywhere in the output, in no particular order, so rows name message
    // numbers and values rather than whole sentences.
    for (const std::string &m : t.msgs) EXPECT_NE(out.find(m), std::string::npos) << m << " in:\n" << out;
    // Applies to rows that expect silence. A row that does list texts accepts further messages
    // beside them, so it cannot show that some other message stayed away.
    if (t.msgs.empty()) {
      EXPECT_EQ(out.find("4163-"), std::string::npos) << out;
    }
    if (t.check) t.check();
  }
};

using V = std::vector<std::string>;

// Flags are handled before variables: "-procs 5" with MP_PROCS=abc succeeds, as the bad variable
// is not looked at. A repeated setting takes the later value, so "-infolevel 9 -ilevel 0" ends at
// 0, but "-retry WAIT -retry 5" stays at PM_RETRY_WAIT. The same mistake has its own number by
// source: 4163-071 for the flag -procs, 4163-092 for MP_PROCS.
TEST_F(OptionsTest, NumbersAndCommandLine) {
  // Limits are tested on both sides. 2147483647 is the last value accepted for -procs and
  // 134217728 the last for -instances; one more is refused. A refused "-instances 0" still sets
  // instances_set but exports nothing.
  const Case cases[] = {
      {"flag removed with its value", {"prog", "-procs", "4", "arg"}, {}, 0, {"prog", "arg"},
       {{"MP_PROCS", "4"}}, {}, [] { EXPECT_EQ(mp_procs, 4); EXPECT_EQ(procs_set, 1); }},
      {"missing value", {"prog", "-procs"}, {}, -1, {"prog"}, {}, {"4163-082", "-procs"}, nullptr},
      {"below range", {"-procs", "0"}, {}, -1, {}, {}, {"4163-071", "\"0\""}, nullptr},
      {"range ends", {"-procs", "2147483647", "-infolevel", "9", "-ilevel", "0"}, {}, 0, {},
       {{"MP_PROCS", "2147483647"}, {"MP_INFOLEVEL", "0"}}, {},
       [] { EXPECT_EQ(mp_procs, 2147483647); EXPECT_EQ(mp_infolevel, 0); }},
      {"above 32 bits", {"-procs", "2147483648"}, {}, -1, {}, {}, {"4163-071"}, nullptr},
      {"infolevel above range", {"-infolevel", "10"}, {}, -1, {}, {}, {"4163-076"}, nullptr},
      {"variable bad", {}, {{"MP_PROCS", "abc"}}, -1, {}, {}, {"4163-092", "MP_PROCS", "abc"},
       nullptr},
      {"variable infolevel bad", {}, {{"MP_INFOLEVEL", "10"}}, -1, {}, {}, {"4163-093"}, nullptr},
      {"flag wins over variable", {"-procs", "5"}, {{"MP_PROCS", "abc"}}, 0, {},
       {{"MP_PROCS", "5"}}, {}, [] { EXPECT_EQ(mp_procs, 5); }},
      {"variable read", {}, {{"MP_PROCS", "6"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_procs, 6); EXPECT_EQ(procs_set, 1); }},
      {"unknown flag stays", {"-foo", "prog", "-procs", "2", "x"}, {}, 0, {"-foo", "prog", "x"},
       {}, {}, [] { EXPECT_EQ(mp_procs, 2); }},
      {"nodes not exported", {"-nodes", "2", "-tasks_per_node", "3"}, {}, 0, {},
       {{"MP_NODES", kUnset}, {"MP_TASKS_PER_NODE", kUnset}}, {},
       [] { EXPECT_EQ(mp_nodes, 2); EXPECT_EQ(mp_tasks_per_node, 3); }},
      {"nodes bad", {"-nodes", "0"}, {}, -1, {}, {}, {"4163-308", "-nodes"}, nullptr},
      {"retransmit interval range", {"-retransmit_interval", "999"}, {}, -1, {}, {},
       {"4163-308", "-retransmit_interval", "999"}, nullptr},
      {"qmsg trace level", {"-qmsg_trace_level", "6"}, {{"MP_QMSG_TRACE_LEVEL", "9"}}, 0, {},
       {{"MP_QMSG_TRACE_LEVEL", "6"}}, {}, [] { EXPECT_EQ(mp_qmsg_trace_level, 6); }},
      {"timeout below 1", {}, {{"MP_TIMEOUT", "0"}}, -1, {}, {}, {"4163-308", "MP_TIMEOUT"},
       nullptr},
      {"pulse", {"-pulse", "-1"}, {}, -1, {}, {}, {"4163-412"}, nullptr},
      {"retry wait", {"-retry", "WAIT", "-retry", "5"}, {}, 0, {}, {{"MP_RETRY", kUnset}}, {},
       [] { EXPECT_EQ(mp_retry, PM_RETRY_WAIT); EXPECT_EQ(retry_wait, 1); }},
      {"retry number", {"-retry", "5"}, {}, 0, {}, {{"MP_RETRY", kUnset}}, {},
       [] { EXPECT_EQ(mp_retry, 5); }},
      {"retry bad", {"-retry", "soon"}, {}, -1, {}, {}, {"4163-078"}, nullptr},
      {"retry variable", {}, {{"MP_RETRY", "wait"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_retry, PM_RETRY_WAIT); }},
      {"retry variable bad", {}, {{"MP_RETRY", "x"}}, -1, {}, {}, {"4163-095"}, nullptr},
      {"retry count", {"-retrycount", "-1"}, {}, -1, {}, {}, {"4163-806", "-1"}, nullptr},
      {"stdout ordered", {"-stdoutmode", "ordered", "-stdinmode", "none"}, {}, 0, {},
       {{"MP_STDOUTMODE", "ORDERED"}, {"MP_STDINMODE", "NONE"}}, {},
       [] { EXPECT_EQ(mp_stdoutmode, -2); EXPECT_EQ(mp_stdinmode, -9); }},
      {"stdin task", {"-stdinmode", "3"}, {}, 0, {}, {{"MP_STDINMODE", "3"}}, {},
       [] { EXPECT_EQ(mp_stdinmode, 3); EXPECT_EQ(mp_stdoutmode, PM_STDOUT_UNORDERED); }},
      {"stdout bad", {"-stdoutmode", "-1"}, {}, -1, {}, {}, {"4163-133"}, nullptr},
      {"stdout variable upper-cased", {}, {{"MP_STDOUTMODE", "ordered"}}, 0, {},
       {{"MP_STDOUTMODE", "ORDERED"}}, {}, [] { EXPECT_EQ(mp_stdoutmode, -2); }},
      {"stdin variable bad", {}, {{"MP_STDINMODE", "some"}}, -1, {}, {}, {"4163-134"}, nullptr},
      {"instances", {"-instances", "max"}, {}, 0, {}, {{"MP_INSTANCES", "max"}}, {},
       [] { EXPECT_STREQ(mp_instances, "max"); EXPECT_EQ(instances_set, 1); }},
      {"instances top", {"-instances", "134217728"}, {}, 0, {}, {{"MP_INSTANCES", "134217728"}},
       {}, nullptr},
      {"instances zero", {"-instances", "0"}, {}, -1, {}, {{"MP_INSTANCES", kUnset}},
       {"4163-308", "instances"}, [] { EXPECT_EQ(instances_set, 1); }},
      {"instances above", {"-instances", "134217729"}, {}, -1, {}, {}, {"4163-308"}, nullptr},
      {"instances variable", {}, {{"MP_INSTANCES", "abc"}}, -1, {}, {},
       {"4163-308", "MP_INSTANCES"}, [] { EXPECT_STREQ(mp_instances, "abc"); }},
  };
  // Rows may be added or moved freely, since run() lets nothing of one row reach the next.
  for (const Case &t : cases) run(t);
}

// The suffixes count in powers of 1024 and are exported in upper case: "64k" is 64 * 1024 = 65536
// and leaves "64K", "2mb" is 2 * 1048576 = 2097152 and leaves "2MB". The limit of 128M, or
// 134217728, is itself allowed.
TEST_F(OptionsTest, Sizes) {
  // Refusals differ by cause: 129M is over the limit (4163-308), 4096M is 2 to the power 32 and
  // does not fit (4163-090), and 12X cannot be read (4163-091). Plain digits that are too large,
  // such as 99999999999, give 4163-308 and not the message about fitting. MP_RFIFO_SIZE has a
  // lower limit of its own, 16M.
  const Case cases[] = {
      {"suffix upper-cased", {"-io_buffer_size", "64k"}, {}, 0, {},
       {{"MP_IO_BUFFER_SIZE", "64K"}}, {}, [] { EXPECT_EQ(mp_io_buffer_size, 65536); }},
      {"with B", {"-io_buffer_size", "2mb"}, {}, 0, {}, {{"MP_IO_BUFFER_SIZE", "2MB"}}, {},
       [] { EXPECT_EQ(mp_io_buffer_size, 2097152); }},
      {"limit", {"-io_buffer_size", "128M"}, {}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_io_buffer_size, 134217728); }},
      {"above limit", {"-io_buffer_size", "129M"}, {}, -1, {}, {},
       {"4163-308", "io_buffer_size", "129M"}, nullptr},
      {"does not fit 32 bits", {"-io_buffer_size", "4096M"}, {}, -1, {}, {}, {"4163-090"},
       nullptr},
      {"digits limit", {"-io_buffer_size", "134217728"}, {}, 0, {}, {}, {}, nullptr},
      {"digits above", {"-io_buffer_size", "134217729"}, {}, -1, {}, {}, {"4163-308"}, nullptr},
      {"digits overflow", {"-io_buffer_size", "99999999999"}, {}, -1, {}, {}, {"4163-308"},
       nullptr},
      {"no scan", {"-io_buffer_size", "12X"}, {}, -1, {}, {}, {"4163-091", "12X"}, nullptr},
      {"G not allowed", {"-io_buffer_size", "1G"}, {}, -1, {}, {}, {"4163-091"}, nullptr},
      {"variable no scan", {}, {{"MP_IO_BUFFER_SIZE", "12X"}}, -1, {}, {},
       {"4163-102", "MP_IO_BUFFER_SIZE"}, nullptr},
      {"variable out of range", {}, {{"MP_IO_BUFFER_SIZE", "0k"}}, -1, {}, {}, {"4163-101"},
       nullptr},
      {"variable upper-cased", {}, {{"MP_IO_BUFFER_SIZE", "1m"}}, 0, {},
       {{"MP_IO_BUFFER_SIZE", "1M"}}, {}, [] { EXPECT_EQ(mp_io_buffer_size, 1048576); }},
      {"rfifo", {}, {{"MP_RFIFO_SIZE", "16M"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_rfifo_size, 16777216); }},
      {"rfifo above", {}, {{"MP_RFIFO_SIZE", "17m"}}, -1, {}, {}, {"4163-308", "MP_RFIFO_SIZE"},
       nullptr},
  };
  for (const Case &t : cases) run(t);
}

// The words are matched whole and in any case: "yEs" is exported as "YES", while "YESS" and, for
// -resd, "1" are refused. An empty MP_RESD is no error and leaves -1, a value distinct from both
// yes (1) and no (0).
TEST_F(OptionsTest, YesNoAndAlwaysRows) {
  // Options differ in how they treat their variable. MP_SHARED_MEMORY=bad is ignored without a
  // message, since only the flag counts there. MP_USE_BULK_XFER is read even after its flag
  // failed, so the row ends at 0 from "no" while the return stays -1. MP_PRIORITY_LOG,
  // MP_PRIORITY_NTP and MP_SYNC_QP are exported with their defaults when nothing is given.
  const Case cases[] = {
      {"yes any case", {"-labelio", "yEs", "-newjob", "no"}, {}, 0, {},
       {{"MP_LABELIO", "YES"}, {"MP_NEWJOB", "NO"}}, {},
       [] { EXPECT_EQ(mp_labelio, 1); EXPECT_EQ(mp_newjob, 0); }},
      {"bad flag", {"-labelio", "YESS"}, {}, -1, {}, {{"MP_LABELIO", kUnset}},
       {"4163-135", "YESS"}, nullptr},
      {"variable", {}, {{"MP_JOBDLOG", "Yes"}}, 0, {}, {}, {}, [] { EXPECT_EQ(mp_jobdlog, 1); }},
      {"resd empty variable", {}, {{"MP_RESD", ""}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_resd, -1); }},
      {"resd variable bad", {}, {{"MP_RESD", "maybe"}}, -1, {}, {}, {"4163-116"}, nullptr},
      {"resd flag", {"-resd", "yes"}, {}, 0, {}, {{"MP_RESD", "YES"}}, {},
       [] { EXPECT_EQ(mp_resd, 1); }},
      {"resd flag bad", {"-resd", "1"}, {}, -1, {}, {}, {"4163-115"}, nullptr},
      {"io_errlog variable message", {}, {{"MP_IO_ERRLOG", "x"}}, -1, {}, {}, {"4163-132"},
       nullptr},
      {"corefile_sigterm", {"-corefile_sigterm", "x"}, {}, -1, {}, {}, {"4163-162"}, nullptr},
      {"always row validates the export again", {"-use_bulk_xfer", "yes"}, {}, 0, {},
       {{"MP_USE_BULK_XFER", "YES"}}, {}, [] { EXPECT_EQ(mp_use_bulk_xfer, 1); }},
      {"always row reads variable after bad flag", {"-use_bulk_xfer", "x"},
       {{"MP_USE_BULK_XFER", "no"}}, -1, {}, {}, {"4163-308", "-use_bulk_xfer"},
       [] { EXPECT_EQ(mp_use_bulk_xfer, 0); }},
      {"when-not-given row skips variable after bad flag", {"-labelio", "x"},
       {{"MP_LABELIO", "bad"}}, -1, {}, {}, {"4163-135", "-labelio"}, nullptr},
      {"priority log default exported", {}, {}, 0, {},
       {{"MP_PRIORITY_LOG", "NO"}, {"MP_PRIORITY_NTP", "NO"}, {"MP_SYNC_QP", "YES"}}, {},
       [] { EXPECT_EQ(mp_priority_log, 0); EXPECT_EQ(mp_sync_qp, 1); }},
      {"sync qp variable", {}, {{"MP_SYNC_QP", "no"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_sync_qp, 0); }},
      {"affinity stripe validated", {}, {{"MP_AFFINITY_STRIPE", "x"}}, -1, {}, {},
       {"4163-308", "MP_AFFINITY_STRIPE"}, nullptr},
      {"flag-only row ignores variable", {}, {{"MP_SHARED_MEMORY", "bad"}}, 0, {}, {}, {},
       nullptr},
      {"flag-only row", {"-shared_memory", "yes"}, {}, 0, {}, {{"MP_SHARED_MEMORY", "YES"}}, {},
       [] { EXPECT_EQ(mp_shared_memory, 1); }},
  };
  for (const Case &t : cases) run(t);
}

// A bad keyword has one of several outcomes, and each option keeps its own. "-cnxlib tcp" only
// warns, returns 0 and keeps the value. "-statistics x" returns -1 and exports nothing, while
// "-wait_mode spin" returns -1 and exports "SPIN" all the same. "-devtype xx" stops at once, so
// the "-procs 3" behind it is never read and mp_procs stays 1.
TEST_F(OptionsTest, KeywordsAndTexts) {
  // The flag value "NULL" clears a setting and its variable, yet cnxlib_set and cnxdevice_set
  // become 1, which separates "none was asked for" from "not given". The last row fixes the order
  // of processing: a bad MP_COREFILE_FORMAT stops after MP_PROCS and MP_PRIORITY_LOG were exported
  // and before MP_SYNC_QP.
  const Case cases[] = {
      {"cnxlib unknown", {"-cnxlib", "tcp"}, {}, 0, {}, {}, {"ATTENTION", "4163-128", "tcp"},
       [] { EXPECT_STREQ(mp_cnxlib, "tcp"); EXPECT_EQ(cnxlib_set, 1); }},
      {"cnxlib NULL", {"-cnxlib", "NULL"}, {}, 0, {}, {{"MP_CNXLIB", kUnset}}, {},
       [] { EXPECT_EQ(mp_cnxlib, nullptr); EXPECT_EQ(cnxlib_set, 1); }},
      {"cnxlib us", {"-cnxlib", "us"}, {}, 0, {}, {{"MP_CNXLIB", "us"}}, {},
       [] { EXPECT_STREQ(mp_cnxlib, "us"); }},
      {"pgmmodel", {"-pgmmodel", "mpmd"}, {}, 0, {}, {{"MP_PGMMODEL", "MPMD"}}, {},
       [] { EXPECT_EQ(mp_pgmmodel, PM_PGM_MPMD); }},
      {"pgmmodel bad", {}, {{"MP_PGMMODEL", "spmdx"}}, -1, {}, {}, {"4163-805", "spmdx"},
       nullptr},
      {"cpu and adapter use", {"-cpu_use", "Multiple", "-adapter_use", "shared"}, {}, 0, {},
       {{"MP_CPU_USE", "Multiple"}}, {},
       [] { EXPECT_EQ(mp_cpu_use, PM_CPU_MULTIPLE); EXPECT_EQ(mp_adapter_use, 2); }},
      {"cpu use unknown", {"-cpu_use", "x"}, {}, 0, {}, {{"MP_CPU_USE", kUnset}},
       {"ATTENTION", "4163-410"}, [] { EXPECT_EQ(mp_cpu_use, 0); }},
      {"adapter use variable", {}, {{"MP_ADAPTER_USE", "d"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_adapter_use, PM_ADAPTER_DEDICATED); }},
      {"adapter use unknown", {}, {{"MP_ADAPTER_USE", ""}}, 0, {}, {}, {"4163-411"}, nullptr},
      {"devtype", {"-devtype", "ib"}, {}, 0, {}, {{"MP_DEVTYPE", "IB"}}, {},
       [] { EXPECT_STREQ(mp_devtype, "IB"); }},
      {"devtype variable bad", {}, {{"MP_DEVTYPE", "xx"}}, -1, {}, {}, {"4163-816", "xx"},
       nullptr},
      {"devtype flag bad stops", {"-devtype", "xx", "-procs", "3"}, {}, 1, {}, {},
       {"4163-308", "MP_DEVTYPE"}, [] { EXPECT_EQ(mp_procs, 1); }},
      {"clock source bad stops", {"prog", "-clock_source", "xyz", "-procs", "4"}, {}, 1, {},
       {{"MP_PROCS", kUnset}}, {"4163-308", "-clock_source"}, [] { EXPECT_EQ(mp_procs, 1); }},
      {"clock source", {"-clock_source", "os"}, {}, 0, {}, {{"MP_CLOCK_SOURCE", "OS"}}, {},
       nullptr},
      {"stripe flags bad exported anyway", {"-mpi_stripe_flags", "bad"}, {}, -1, {},
       {{"MP_MPI_STRIPE_FLAGS", "BAD"}}, {"4163-308", "MP_MPI_STRIPE_FLAGS", "4163-817"},
       nullptr},
      {"qmsg stripe variable", {}, {{"MP_QMSG_STRIPE_FLAGS", "msg_failover"}}, 0, {},
       {{"MP_QMSG_STRIPE_FLAGS", "MSG_FAILOVER"}}, {}, nullptr},
      {"qmsg stripe variable bad", {}, {{"MP_QMSG_STRIPE_FLAGS", "x"}}, -1, {}, {}, {"4163-830"},
       nullptr},
      {"wait mode bad exported anyway", {"-wait_mode", "spin"}, {}, -1, {},
       {{"MP_WAIT_MODE", "SPIN"}}, {"4163-308", "MP_WAIT_MODE"}, nullptr},
      {"statistics unchanged", {"-statistics", "print"}, {}, 0, {}, {{"MP_STATISTICS", "print"}},
       {}, nullptr},
      {"statistics bad", {"-statistics", "x"}, {}, -1, {}, {{"MP_STATISTICS", kUnset}},
       {"4163-308"}, nullptr},
      {"rdma mode", {}, {{"MP_RDMA_MODE", "full"}}, 0, {}, {}, {},
       [] { EXPECT_STREQ(mp_rdma_mode, "full"); }},
      {"rdma mode bad", {"-rdma_mode", "half"}, {}, -1, {}, {}, {"4163-308"},
       [] { EXPECT_EQ(mp_rdma_mode, nullptr); }},
      {"hostfile NULL", {"-hostfile", "NULL"}, {}, 0, {}, {{"MP_HOSTFILE", kUnset}}, {},
       [] { EXPECT_EQ(mp_hostfile, nullptr); }},
      {"hostfile empty", {"-hfile", ""}, {}, 0, {}, {{"MP_HOSTFILE", kUnset}}, {},
       [] { EXPECT_EQ(mp_hostfile, nullptr); }},
      {"hfile", {"-hfile", "my.list"}, {}, 0, {}, {{"MP_HOSTFILE", "my.list"}}, {},
       [] { EXPECT_STREQ(mp_hostfile, "my.list"); }},
      {"hostfile variable", {}, {{"MP_HOSTFILE", "h2"}}, 0, {}, {}, {},
       [] { EXPECT_STREQ(mp_hostfile, "h2"); }},
      {"cnxdevice NULL", {"-cnxdevice", "NULL"}, {}, 0, {}, {{"MP_CNXDEVICE", kUnset}}, {},
       [] { EXPECT_EQ(mp_cnxdevice, nullptr); EXPECT_EQ(cnxdevice_set, 1); }},
      // Only the flag's "NULL" means none; the variable's is a device name.
      {"cnxdevice NULL variable", {}, {{"MP_CNXDEVICE", "NULL"}}, 0, {}, {}, {},
       [] { EXPECT_STREQ(mp_cnxdevice, "NULL"); }},
      {"rmpool not exported", {"-rmpool", "p1"}, {}, 0, {}, {{"MP_RMPOOL", kUnset}}, {},
       [] { EXPECT_STREQ(mp_rmpoolname, "p1"); }},
      {"texts", {"-savehostfile", "s", "-jobdlog_dir", "/d", "-buffer_mem", "64M"}, {}, 0, {},
       {{"MP_SAVEHOSTFILE", "s"}, {"MP_JOBDLOG_DIR", "/d"}, {"MP_BUFFER_MEM", "64M"}}, {},
       [] { EXPECT_STREQ(mp_jobdlog_dir, "/d"); }},
      {"text missing value", {"-mc_inet_base_addrv6"}, {}, -1, {}, {}, {"4163-082"}, nullptr},
      {"removed flags", {"-use_flow_control", "yes", "-shm_cc", "no", "p"}, {}, 0, {"p"}, {}, {},
       nullptr},
      {"dockhbatch", {}, {{"DOCKHBATCH", "yes"}}, 0, {}, {}, {}, [] { EXPECT_EQ(mp_batch, 1); }},
      {"dockhbatch other", {}, {{"DOCKHBATCH", "no"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_batch, 0); }},
      {"corefile format flag", {"-corefile_format", "lw"}, {}, 1, {}, {}, {"4163-019"}, nullptr},
      {"corefile format empty", {"-corefile_format", ""}, {}, 1, {}, {},
       {"4163-308", "corefile_format"}, nullptr},
      {"corefile format variable stops in place", {}, {{"MP_COREFILE_FORMAT", "x"}}, 1, {},
       {{"MP_PROCS", "1"}, {"MP_PRIORITY_LOG", "NO"}, {"MP_SYNC_QP", kUnset}}, {"4163-019"},
       nullptr},
  };
  for (const Case &t : cases) run(t);
}

// A list may spread over several words, and the two kinds of list end differently. A numeric
// -task_affinity list goes on until the next flag: "0,1" "2" "-procs" becomes "0,1,2", and "0"
// "prog" fails because prog is taken as an item. For -msg_api a comma at the end of one word or
// the start of the next carries the list on, so "mpi," "qmsg" "p" leaves "p" in place.
TEST_F(OptionsTest, ListsAndCommaForms) {
  // The export of mpi with qmsg is "mpi,qmsg" in either order of input, and mp_msg_api is 3,
  // against 1 for the default. The combination "mpi_qmsg,mpi" gives 5 and has no exported form. A
  // single -rdma_count goes to the qmsg count; with two, the first is for mpi and the second for
  // qmsg.
  const Case cases[] = {
      {"affinity variable list", {}, {{"MP_TASK_AFFINITY", "0, 1,2"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_mcm_list_used, 1); }},
      {"affinity variable bad number", {}, {{"MP_TASK_AFFINITY", "0,-2"}}, -1, {}, {},
       {"4163-308", "MP_TASK_AFFINITY", "-2"}, nullptr},
      {"affinity core count", {"-task_affinity", "CORE:4"}, {}, 0, {},
       {{"MP_TASK_AFFINITY", "CORE:4"}}, {},
       [] { EXPECT_EQ(mp_task_core, 4); EXPECT_EQ(mp_parallel_threads, 4); EXPECT_EQ(mp_task_cpu, PM_UNSET); }},
      {"affinity cpu count with blanks", {}, {{"MP_TASK_AFFINITY", " cpu : 3 "}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_task_cpu, 3); EXPECT_EQ(mp_parallel_threads, 3); }},
      {"affinity bad keyword", {}, {{"MP_TASK_AFFINITY", "abc:2"}}, -1, {}, {},
       {"4163-308", "abc"}, nullptr},
      {"affinity count below -1", {"-task_affinity", "core:-2"}, {}, -1, {}, {},
       {"4163-308", "-2"}, nullptr},
      {"affinity keyword", {"-task_affinity", "mcm", "prog"}, {}, 0, {"prog"},
       {{"MP_TASK_AFFINITY", "mcm"}}, {}, [] { EXPECT_EQ(mp_mcm_list_used, PM_UNSET); }},
      {"affinity list continues", {"-task_affinity", "0,1", "2", "-procs", "3"}, {}, 0, {},
       {{"MP_TASK_AFFINITY", "0,1,2"}}, {},
       [] { EXPECT_EQ(mp_mcm_list_used, 1); EXPECT_EQ(mp_procs, 3); }},
      {"affinity list takes the program name", {"-task_affinity", "0", "prog"}, {}, -1, {}, {},
       {"4163-308", "prog"}, nullptr},
      {"affinity default", {}, {}, 0, {}, {{"MP_TASK_AFFINITY", "-1"}}, {}, nullptr},
      {"msg api comma ends entry", {"-msg_api", "mpi,", "qmsg", "p"}, {}, 0, {"p"},
       {{"MP_MSG_API", "mpi,qmsg"}}, {}, [] { EXPECT_EQ(mp_msg_api, 3); EXPECT_EQ(msg_api_set, 1); }},
      {"msg api comma alone", {"-msg_api", "MPI", ",", "qmsg"}, {}, 0, {},
       {{"MP_MSG_API", "mpi,qmsg"}}, {}, nullptr},
      {"msg api comma begins entry", {"-msg_api", "qmsg", ",mpi"}, {}, 0, {},
       {{"MP_MSG_API", "mpi,qmsg"}}, {}, nullptr},
      {"msg api single", {"-msg_api", "mpi_qmsg", "p"}, {}, 0, {"p"},
       {{"MP_MSG_API", "mpi_qmsg"}}, {}, [] { EXPECT_EQ(mp_msg_api, PM_MSG_API_MPI_QMSG); }},
      {"msg api other combination exports nothing", {"-msg_api", "mpi_qmsg,mpi"}, {}, 0, {},
       {{"MP_MSG_API", kUnset}}, {}, [] { EXPECT_EQ(mp_msg_api, 5); }},
      {"msg api bad item", {"-msg_api", "mpi,foo"}, {}, -1, {}, {}, {"4163-308", "foo"}, nullptr},
      {"msg api second item missing", {"-msg_api", "mpi,"}, {}, -1, {}, {}, {"4163-082"},
       nullptr},
      {"msg api variable", {}, {{"MP_MSG_API", " qmsg , mpi , junk"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_msg_api, 3); EXPECT_EQ(msg_api_set, 1); }},
      {"msg api variable bad", {}, {{"MP_MSG_API", "x"}}, -1, {}, {}, {"4163-308", "MP_MSG_API"},
       nullptr},
      {"msg api default", {}, {}, 0, {}, {{"MP_MSG_API", "MPI"}}, {},
       [] { EXPECT_EQ(mp_msg_api, 1); EXPECT_EQ(msg_api_set, 0); }},
      {"rdma count single", {"-rdma_count", "5"}, {}, 0, {}, {{"MP_RDMA_COUNT", kUnset}}, {},
       [] { EXPECT_EQ(mp_rdma_count_qmsg, 5); EXPECT_EQ(mp_rdma_count_mpi, PM_UNSET); }},
      {"rdma count two", {"-rdma_count", "3", ",", "4"}, {}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_rdma_count_mpi, 3); EXPECT_EQ(mp_rdma_count_qmsg, 4); }},
      {"rdma count variable", {}, {{"MP_RDMA_COUNT", "2, 9"}}, 0, {}, {}, {},
       [] { EXPECT_EQ(mp_rdma_count_mpi, 2); EXPECT_EQ(mp_rdma_count_qmsg, 9); }},
      {"rdma count bad", {"-rdma_count", "0"}, {}, -1, {}, {}, {"4163-308", "-rdma_count"},
       nullptr},
  };
  for (const Case &t : cases) run(t);
}

// The fence word ends flag handling and is itself removed: with MP_FENCE="--", "prog -procs 4 --
// -procs 8" sets 4 and leaves "prog -procs 8". A fence that contains a blank, or MP_NOARGLIST=yes,
// leaves the whole command line untouched. A bad MP_NOARGLIST returns -1, but the flags are still
// read.
TEST_F(OptionsTest, FenceNoarglistChildAndDefaults) {
  // With MP_CHILD set, flags such as -procs and -hostfile are removed with a warning and have no
  // effect, and the return stays 0. MP_PROCS is still read, so "-procs 4" with MP_PROCS=3 gives 3,
  // whereas MP_LABELIO=bad goes by without an error.
  const Case cases[] = {
      {"fence", {"prog", "-procs", "4", "--", "-procs", "8"}, {{"MP_FENCE", "--"}}, 0,
       {"prog", "-procs", "8"}, {{"MP_FENCE", " "}}, {}, [] { EXPECT_EQ(mp_procs, 4); }},
      {"fence with a blank", {"prog", "-procs", "4"}, {{"MP_FENCE", " x"}}, 0,
       {"prog", "-procs", "4"}, {}, {}, [] { EXPECT_EQ(mp_procs, 1); }},
      {"noarglist yes", {"prog", "-procs", "4"}, {{"MP_NOARGLIST", "yes"}}, 0,
       {"prog", "-procs", "4"}, {}, {}, [] { EXPECT_EQ(mp_procs, 1); }},
      {"noarglist bad", {"-procs", "4"}, {{"MP_NOARGLIST", "maybe"}}, -1, {}, {},
       {"4163-136", "MP_NOARGLIST"}, [] { EXPECT_EQ(mp_procs, 4); }},
      {"-v with a program stays", {"-v", "prog"}, {}, 0, {"-v", "prog"}, {}, {}, nullptr},
      {"child ignores -procs", {"prog", "-procs", "4", "-hostfile", "h"}, {{"MP_CHILD", "1"}}, 0,
       {"prog"}, {{"MP_PROCS", "1"}, {"MP_HOSTFILE", kUnset}},
       {"ATTENTION", "4163-800", "4", "4163-801"}, [] { EXPECT_EQ(mp_procs, 1); }},
      {"child reads MP_PROCS", {"-procs", "4"}, {{"MP_CHILD", "1"}, {"MP_PROCS", "3"}}, 0, {}, {},
       {"4163-800"}, [] { EXPECT_EQ(mp_procs, 3); }},
      {"child skips variables",
       {"-newjob", "yes", "-jobdlog", "yes", "-pgmmodel", "mpmd"},
       {{"MP_CHILD", "1"}, {"MP_HOSTFILE", "h"}, {"DOCKHBATCH", "y"}, {"MP_LABELIO", "bad"}}, 0,
       {}, {{"MP_TASK_AFFINITY", kUnset}, {"MP_MSG_API", kUnset}, {"MP_PGMMODEL", kUnset}},
       {"4163-802", "4163-803", "4163-804"},
       [] {
         // The default, although the row sets MP_HOSTFILE to "h".
         EXPECT_STREQ(mp_hostfile, "./host.list");
         EXPECT_EQ(mp_batch, 0);
         // Stays 0 although the row passes "-newjob yes"; the flag yields only its warning.
         EXPECT_EQ(mp_newjob, 0);
         EXPECT_EQ(mp_pgmmodel, 0);
         // A child does not even get the default of 1 that an ordinary start has, and MP_MSG_API
         // stays unset to match.
         EXPECT_EQ(mp_msg_api, 0);
       }},
      {"defaults", {}, {}, 0, {},
       {{"MP_PROCS", "1"}, {"MP_PGMMODEL", "SPMD"}, {"MP_CNXDEVICE", "eth0"},
        {"MP_CNXLIB", kUnset}, {"MP_STDOUTMODE", kUnset}, {"MP_FENCE", kUnset}},
       {},
       [] {
         EXPECT_EQ(mp_procs, 1);
         // Tells the default of 1 from a 1 that was asked for; a flag or MP_PROCS would make this
         // 1.
         EXPECT_EQ(procs_set, 0);
         EXPECT_EQ(mp_infolevel, 1);
         // Set here although MP_STDOUTMODE is expected to stay unset: a default in the settings is
         // not necessarily exported. The same holds for mp_cnxlib, "ip" here with MP_CNXLIB unset.
         EXPECT_EQ(mp_stdoutmode, PM_STDOUT_UNORDERED);
         EXPECT_EQ(mp_stdinmode, PM_STDIN_ALL);
         EXPECT_EQ(mp_pgmmodel, PM_PGM_SPMD);
         EXPECT_EQ(mp_pulse, 600);
         EXPECT_EQ(mp_resd, -1);
         EXPECT_EQ(mp_nodes, PM_UNSET);
         EXPECT_EQ(mp_rdma_count_mpi, PM_UNSET);
         EXPECT_STREQ(mp_hostfile, "./host.list");
         EXPECT_STREQ(mp_cnxlib, "ip");
         EXPECT_STREQ(mp_cnxdevice, "eth0");
         // An empty string and not a null pointer, which EXPECT_STREQ treats as different.
         // mp_savehostfile below is the opposite case.
         EXPECT_STREQ(mp_cnxlibpath, "");
         EXPECT_STREQ(mp_coredir, "coredir");
         EXPECT_STREQ(mp_profdir, "profdir");
         EXPECT_EQ(mp_savehostfile, nullptr);
         EXPECT_EQ(mp_sync_qp, 1);
       }},
  };
  for (const Case &t : cases) run(t);
}

// The first argument chooses between removing the entry at index and stepping over it. The entries
// are compared as pointers, since the function moves pointers and not text.
TEST(OptionsArgv, DeleteArg) {
  char a[] = "a", b[] = "b", c[] = "c";
  char *argv[] = {a, b, c, nullptr};
  int argc = 3, index = 1, remaining = 2;
  // Removes b: c and the closing null move down one place and remaining drops from 2 to 1. index
  // stays at 1 because the next word to look at has moved there.
  pm_delete_arg(1, &index, &remaining, &argc, argv);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(remaining, 1);
  // The helper leaves argc as it was, so its caller must work out the shorter length.
  EXPECT_EQ(argc, 3);
  EXPECT_EQ(argv[1], c);
  EXPECT_EQ(argv[2], nullptr);
  // With 0 nothing moves: index advances from 1 to 2 past c, and remaining reaches 0, which ends a
  // scan.
  pm_delete_arg(0, &index, &remaining, &argc, argv);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(argv[1], c);
}

// The return value tells whether the program could be started, not how it ended: /bin/false exits
// with 1 and still gives 0 here.
TEST(OptionsCompanion, RunsDirectly) {
  EXPECT_EQ(pm_run_companion("/bin/true"), 0);
  EXPECT_EQ(pm_run_companion("/bin/false"), 0);  // it ran
  // Started only for the failing call, whose message is to be examined; reading the captured text
  // also ends the capture.
  testing::internal::CaptureStderr();
  EXPECT_EQ(pm_run_companion("/nonexistent/companion"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot run"), std::string::npos);
}

// A lone "-v" ends the process inside pm_parse_args, whereas "-v prog" in the table above returns
// with both words kept. It therefore needs a death test, which runs the call in a child process.
TEST(OptionsCompanion, DashVExits) {
  // In this style the child starts the test binary afresh and runs just this test, instead of
  // carrying on from a bare fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char p[] = "jobrun", v[] = "-v";
  char *argv[] = {p, v, nullptr};
  int argc = 2;
  // The companion is not installed on a build machine: the launcher says
  // so and fails; where it is installed it runs and the launcher exits 0.
  int expected = access(PM_COMPANION, X_OK) == 0 ? 0 : 1;
  // Fails if the call returns instead of exiting. The empty pattern matches whatever the child
  // writes, so only the exit code is checked.
  EXPECT_EXIT(pm_parse_args(&argc, argv, 1), testing::ExitedWithCode(expected), "");
}

}  // namespace
