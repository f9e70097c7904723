// The launcher's rules for checkpointing under the checkpoint product: the
// checkpoint directory, the product's job id, the texts of the task map and
// node files, the names of the copies, and the one-level rule of a
// checkpointed job.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "pm_alloc.h"
#include "pm_common_options.h"
#include "pm_contact_setup_tree.h"
#include "pm_jobrun.h"
#include "pm_manager.h"
#include "pm_manager_revive.h"
#include "pm_tables.h"
#include "test_support.h"

namespace {

std::string take(char *heap) {
  std::string s = heap != nullptr ? heap : "(null)";
  free(heap);
  return s;
}

TEST(ReviveRules, CheckpointDirectory) {
  struct {
    const char *dir, *want;
  } cases[] = {
      {nullptr, "/home/u/run"},          // unset: the working directory
      {"ckpt", "/home/u/run/ckpt"},      // relative: below it
      {"a/b", "/home/u/run/a/b"},
      {"/scratch/ck", "/scratch/ck"},    // absolute: as given
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(pm_ckptdir_for(c.dir, "/home/u/run")), c.want) << (c.dir ? c.dir : "unset");
  // Never longer than the directory text holds.
  std::string longdir(5000, 'd');
  EXPECT_EQ(take(pm_ckptdir_for(longdir.c_str(), "/w")).size(), static_cast<size_t>(PM_CKPTDIR_MAX));
}

TEST(ReviveRules, JobIdLayout) {
  const time_t now = 0x12345678;  // bits 8 to 23: 0x3456
  EXPECT_EQ(pm_revive_jobid_at(5, now), (5 << 16) | 0x3456);
  // 0 and 32768 share the upper half; the id is always positive.
  EXPECT_EQ(pm_revive_jobid_at(0, now), pm_revive_jobid_at(32768, now));
  EXPECT_EQ(pm_revive_jobid_at(32768 + 7, now), pm_revive_jobid_at(7, now));
  EXPECT_GT(pm_revive_jobid_at(32767, static_cast<time_t>(0xFFFFFFFF)), 0);
  EXPECT_EQ(pm_revive_jobid_at(32767, static_cast<time_t>(0xFFFFFFFF)) & 0xFFFF, 0xFFFF);
}

TEST(ReviveRules, JobIdsThatMayNameFiles) {
  for (const char *ok : {"1", "0042", "4242", "1234567890123456789012345678901"}) EXPECT_TRUE(pm_revive_jobid_ok(ok)) << ok;
  for (const char *bad : {"", "12345678901234567890123456789012", "12a", "../1", "1/2", "-1", " 1", "1 ", "+5"})
    EXPECT_FALSE(pm_revive_jobid_ok(bad)) << '"' << bad << '"';
  EXPECT_FALSE(pm_revive_jobid_ok(nullptr));
}

TEST(ReviveRules, CopyNames) {
  EXPECT_STREQ(pm_revive_copy_name("/tmp/.jobrun.77.map"), ".jobrun.77.map");
  EXPECT_STREQ(pm_revive_copy_name("/var/x/.jobrun.77.env"), ".jobrun.77.env");
  EXPECT_STREQ(pm_revive_copy_name("plain"), "plain");
}

class ReviveTables : public ::testing::Test {
 protected:
  void SetUp() override {
    open_test_catalog();
    pm_options_reset();
    pm_free_master_info();
    unsetenv("MP_I_HOPS");
    unsetenv("MP_RMLIB");
    alloc_mode = PM_ALLOC_HOSTLIST;
    interactive_dk = 0;
    isFamily = AF_INET;
    ckpt_ev_set = 0;
  }
  void TearDown() override {
    ckpt_ev_set = 0;
    unsetenv("MP_I_HOPS");
  }
  // Tasks on hosts by address text; the host name is "h" and the address.
  void hosts(const std::vector<std::string> &addrs) {
    mp_procs = static_cast<int>(addrs.size());
    pm_reset_procs();
    for (int t = 0; t < mp_procs; t++) {
      snprintf(nodes[t].addr, sizeof nodes[t].addr, "%s", addrs[t].c_str());
      snprintf(nodes[t].name, sizeof nodes[t].name, "h%s", addrs[t].c_str());
    }
  }
  void distinct_hosts(int n) {
    std::vector<std::string> a;
    for (int i = 0; i < n; i++) a.push_back("10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1));
    hosts(a);
  }
  int setup(std::string *err = nullptr) {
    StderrCapture cap;
    int rc = pm_setup_master_info(nodes);
    std::string e = cap.finish();
    if (err != nullptr) *err = e;
    return rc;
  }
};

TEST_F(ReviveTables, MapAndNodeFileBytes) {
  hosts({"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3"});
  ASSERT_EQ(setup(), 0);
  EXPECT_EQ(take(pm_revive_map_text()), "3 0 1 3\n1 2\n1 4\n");
  EXPECT_EQ(take(pm_revive_nodes_text("home")), "home\nh10.0.0.1\nh10.0.0.2\nh10.0.0.3\n");
}

TEST_F(ReviveTables, CheckpointedJobsRunOnOneLevel) {
  distinct_hosts(10);
  setenv("MP_I_HOPS", "2", 1);
  ASSERT_EQ(setup(), 0);
  EXPECT_EQ(mp_hops, 2);  // the tree, without checkpointing
  pm_free_master_info();
  ckpt_ev_set = 1;
  ASSERT_EQ(setup(), 0);
  EXPECT_EQ(mp_hops, 1);
  EXPECT_EQ(pm_first_level_count(), 10);
}

TEST_F(ReviveTables, CheckpointedJobOverOneLevelIsRefused) {
  ckpt_ev_set = 1;
  distinct_hosts(4097);
  std::string err;
  EXPECT_NE(setup(&err), 0);
  EXPECT_NE(err.find("one level"), std::string::npos) << err;
  pm_free_master_info();
  distinct_hosts(4096);
  EXPECT_EQ(setup(), 0);
  EXPECT_EQ(mp_hops, 1);
}

}  // namespace

namespace {

// The restart markers at their predictable names: a planted link is never
// followed, an existing scheduler marker is neither emptied nor taken when
// it is not a regular file.
class ReviveMarkers : public ::testing::Test {
 protected:
  std::string id = std::to_string(900000 + getpid() % 100000);
  std::string dk = "/tmp/.jobrun." + id + ".dk", no_dk = "/tmp/.jobrun." + id + ".no_dk";
  std::string target = "/tmp/pm_revive_target." + id;
  void SetUp() override {
    open_test_catalog();
    cleanup();
    free(ckptdir);
    ckptdir = strdup("/ck/dir");
    std::ofstream(target) << "keep";
  }
  void TearDown() override { cleanup(); }
  void cleanup() {
    for (const std::string &p : {dk, no_dk, target}) unlink(p.c_str());
    jobrunckpt_file_name[0] = '\0';
  }
  static std::string read(const std::string &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool quiet(bool (*f)(const char *)) {
    StderrCapture cap;
    bool ok = f(id.c_str());
    cap.finish();
    return ok;
  }
};

TEST_F(ReviveMarkers, HostListMarker) {
  ASSERT_TRUE(quiet(pm_revive_hostlist_marker));
  EXPECT_EQ(read(no_dk), "/ck/dir\n");
  EXPECT_EQ(std::string(jobrunckpt_file_name), no_dk);
  struct stat st;
  ASSERT_EQ(stat(no_dk.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted at the name is replaced, never written through.
  unlink(no_dk.c_str());
  ASSERT_EQ(symlink(target.c_str(), no_dk.c_str()), 0);
  quiet(pm_revive_hostlist_marker);
  EXPECT_EQ(read(target), "keep");
}

// The attach file after a restart counts the lines it holds: tasks whose
// attach data never came have none.
TEST_F(ReviveMarkers, RestartAttachFileCountsItsLines) {
  mp_procs = 3;
  pm_dbg_alloc_tables(3);
  std::string path = "/tmp/.qvx." + id + ".attach.cfg";
  pm_revive_attach_file(id.c_str());
  EXPECT_EQ(read(path), "5100 ;\n0 ;\n");
  EXPECT_EQ(std::string(attach_file_name), path);
  pm_remove_attach_file();
  attach_file_name[0] = '\0';
  mp_procs = 0;
}

TEST_F(ReviveMarkers, SchedulerMarker) {
  ASSERT_TRUE(quiet(pm_revive_scheduler_marker));
  EXPECT_EQ(read(dk), "");
  // An existing marker of this user keeps what it holds.
  std::ofstream(dk) << "old";
  ASSERT_TRUE(quiet(pm_revive_scheduler_marker));
  EXPECT_EQ(read(dk), "old");
  // A link or a directory at the name is refused; the link's target stays.
  unlink(dk.c_str());
  ASSERT_EQ(symlink(target.c_str(), dk.c_str()), 0);
  EXPECT_FALSE(quiet(pm_revive_scheduler_marker));
  EXPECT_EQ(read(target), "keep");
  unlink(dk.c_str());
  ASSERT_EQ(mkfifo(dk.c_str(), 0600), 0);
  EXPECT_FALSE(quiet(pm_revive_scheduler_marker));
}

}  // namespace
