// The daemon's reading of the scheduler's level: whether the scheduler
// places the tasks (dk_331), by version text, library kind and settings.
#include <gtest/gtest.h>

#include "pm_jobd_affinity.h"
#include "pm_jobd_dk.h"

namespace {

// Default-library rows pass dotted texts, and 3.3.1 is the lowest row that expects dk_331 set.
// Rows with rmlib true take a plain number such as 340, and a dotted or absent text there expects
// -1. An empty affinity text still counts as set, because only nullptr means that the setting is
// absent.
TEST(DaemonSchedulerLevel, VersionsAndSettings) {
  struct {
    const char *label, *version;
    bool rmlib;
    const char *affinity, *rset;
    int rc, dk331;
  } cases[] = {
      {"3.3.0", "3.3.0", false, nullptr, nullptr, 0, 0},
      {"3.3.1", "3.3.1", false, nullptr, nullptr, 0, 1},
      {"3.4.0", "3.4.0", false, nullptr, nullptr, 0, 1},
      {"4.0.0", "4.0.0", false, nullptr, nullptr, 0, 1},
      {"3.2.9", "3.2.9", false, nullptr, nullptr, 0, 0},
      {"no version text from the default library", nullptr, false, nullptr, nullptr, 0, 0},
      {"MP_RMLIB library at 340", "340", true, nullptr, nullptr, 0, 1},
      {"MP_RMLIB library of a dotted version", "3.4.0", true, nullptr, nullptr, -1, 0},
      {"MP_RMLIB library without a version text", nullptr, true, nullptr, nullptr, -1, 0},
      {"MP_S_JOBRUN_AFFINITY with MP_RMLIB", "340", true, "", nullptr, 0, 0},
      {"MP_S_JOBRUN_AFFINITY with the default library", "3.4.0", false, "1", nullptr, 0, 1},
      {"DK_RSET_SUPPORT 2, default library", "3.4.0", false, nullptr, "2", 0, 0},
      {"DK_RSET_SUPPORT 2, MP_RMLIB library", "340", true, nullptr, "2", 0, 0},
      {"DK_RSET_SUPPORT 0 leaves it", "340", true, nullptr, "0", 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Seven is neither expected value, so a row passes only if the call stores dk_331 itself, on
    // the -1 return too.
    dk_331 = 7;
    EXPECT_EQ(jobd_dk_levels(c.version, c.rmlib, c.affinity, c.rset), c.rc);
    EXPECT_EQ(dk_331, c.dk331);
  }
  // The version text is kept bounded.
  std::string long_text(300, '9');
  // The 300 digits must be cut to sizeof dk_version_str - 1 characters, which leaves room for the
  // terminating null.
  jobd_dk_levels(long_text.c_str(), false, nullptr, nullptr);
  EXPECT_EQ(std::string(dk_version_str).size(), sizeof dk_version_str - 1);
}

}  // namespace
