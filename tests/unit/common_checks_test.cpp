// Value checks and number parsing: the edge values of each conversion,
// which must come out the same on 32-bit and 64-bit builds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"
#include "pm_common.h"
#include "pm_common_checks.h"
#include "sayMessage.h"

namespace {

class ChecksTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The catalog handle is shared by the process, so
  // it is opened only if nothing has opened it yet, and use_built_catalog has to come before that.
  static void SetUpTestSuite() {
    use_built_catalog();
    if (jobrun_cat == nullptr) jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
    setMessageLevel_noX(0);
  }
};

// Both markers are negative, so they cannot be confused with 0 or with ERANGE, which is positive.
constexpr int kRangeError = -2;  // expect ERANGE
constexpr int kFail = -1;        // expect a non-zero result

// The stored value is checked after failures too: 0 after a bad suffix or product, 2147483647
// after a range error.
struct AtoiCase {
  const char *text;
  int rc;  // 0, kFail or kRangeError
  uint32_t stored;
};

// A plain number is limited to the signed range, but a product with a suffix may use all 32 bits:
// 4095M is 4293918720 and fits, while 4096M is 4294967296, one more than the largest value.
TEST_F(ChecksTest, AtoiEdgeValues) {
  const AtoiCase cases[] = {
      {"65536", 0, 65536u},
      {"64K", 0, 65536u},
      {"64kb", 0, 65536u},
      {"2M", 0, 2097152u},
      {"1G", kFail, 0u},  // G is not allowed here
      {"0K", kFail, 0u},
      {"4096M", kFail, 0u},  // exactly 4 GiB does not fit
      {"4095M", 0, 4095u * 1048576u},
      {"4097M", kFail, 0u},
      {"4194304K", kFail, 0u},
      {"4194303K", 0, 4194303u * 1024u},
      {"12KX", kFail, 0u},
      {"12KBB", kFail, 0u},
      {"+8K", 0, 8192u},
      {"-8K", kFail, 0u},
      {"8 K", kFail, 0u},
      {"", 0, 0u},
      {"2147483647", 0, 2147483647u},
      {"2147483648", kRangeError, 2147483647u},
      {"99999999999", kRangeError, 2147483647u},
      {"99999999999K", kFail, 0u},
  };
  for (const AtoiCase &t : cases) {
    char buf[64];
    // pm_atoi upper-cases its argument in place, so it gets a writable copy and not the literal.
    strcpy(buf, t.text);
    // No row expects 12345, so every row also proves that pm_atoi has written a result.
    uint32_t v = 12345;
    int rc = pm_atoi(buf, &v);
    if (t.rc == kRangeError)
      EXPECT_EQ(rc, ERANGE) << t.text;
    else if (t.rc == kFail)
      EXPECT_NE(rc, 0) << t.text;
    else
      EXPECT_EQ(rc, 0) << t.text;
    EXPECT_EQ(v, t.stored) << t.text;
  }
  char lower[] = "64kb";
  uint32_t v;
  pm_atoi(lower, &v);
  EXPECT_STREQ(lower, "64KB");  // the caller's text is upper-cased
}

struct AtollCase {
  const char *text;
  int rc;
  int64_t stored;  // -7 stands for "unchanged"
};

// The rules differ from pm_atoi: G is allowed, zero may carry a suffix, a plus sign is refused,
// and a failure other than a range error leaves the result alone. 2048G gives 2199023255552.
TEST_F(ChecksTest, AtollEdgeValues) {
  const AtollCase cases[] = {
      {"5G", 0, INT64_C(5) * 1073741824},
      {"0M", 0, 0},
      {"7", 0, 7},
      {"+7", kFail, -7},
      {"3000000000", 0, INT64_C(3000000000)},
      {"4096M", 0, INT64_C(4096) * 1048576},
      {"64kB", 0, 65536},
      {"2048G", 0, INT64_C(2048) * 1073741824},
      {"1T", kFail, -7},
      {"99999999999999999999", kRangeError, INT64_MAX},
      {"99999999999K", kFail, -7},  // the number before the suffix is 32-bit
  };
  for (const AtollCase &t : cases) {
    char buf[64];
    strcpy(buf, t.text);
    int64_t v = -7;
    int rc = pm_atoll(buf, &v);
    if (t.rc == kRangeError)
      EXPECT_EQ(rc, ERANGE) << t.text;
    else if (t.rc == kFail)
      EXPECT_NE(rc, 0) << t.text;
    else
      EXPECT_EQ(rc, 0) << t.text;
    EXPECT_EQ(v, t.stored) << t.text;
  }
}

TEST_F(ChecksTest, ScanAndUnitConversion) {
  char suffix = 0;
  char digits[PM_DIGITS_MAX + 1];
  EXPECT_EQ(pm_scan_str3("64KB", 'G', 'M', 'K', &suffix, digits), 0);
  EXPECT_EQ(suffix, 'K');
  EXPECT_STREQ(digits, "64");
  EXPECT_EQ(pm_scan_str("64k", 'M', 'K', &suffix, digits), 1);  // upper case only
  EXPECT_EQ(pm_scan_str("3G", 'M', 'K', &suffix, digits), 1);   // not allowed here
  EXPECT_EQ(pm_scan_str("", 'M', 'K', &suffix, digits), 1);
  EXPECT_STREQ(digits, "");
  // The digits buffer has room for PM_DIGITS_MAX digits and the terminator. The longest run must
  // fit exactly, and one digit more must be refused instead of written past the end.
  std::string longest(PM_DIGITS_MAX, '1');
  EXPECT_EQ(pm_scan_str((longest + "K").c_str(), 'M', 'K', &suffix, digits), 0);
  EXPECT_EQ(strlen(digits), static_cast<size_t>(PM_DIGITS_MAX));
  EXPECT_EQ(pm_scan_str((longest + "1K").c_str(), 'M', 'K', &suffix, digits), 1);

  uint32_t r = 0;
  EXPECT_EQ(pm_checkit(3, 'G', &r), 0);
  EXPECT_EQ(r, 3221225472u);
  EXPECT_EQ(pm_checkit(4, 'G', &r), 1);
  // 5 GiB cut to 32 bits would be 1073741824, a plausible value, so a test for a zero product
  // would catch 4 but not 5.
  EXPECT_EQ(pm_checkit(5, 'G', &r), 1);
  EXPECT_EQ(pm_checkit(0, 'M', &r), 1);
  EXPECT_EQ(pm_checkit(1, 'X', &r), 1);
  int64_t ll = 0;
  EXPECT_EQ(pm_checkll(5000, 'G', &ll), 0);
  EXPECT_EQ(ll, INT64_C(5000) * 1073741824);
  EXPECT_EQ(pm_checkll(1, 'B', &ll), 1);
  // There is nothing to compare; the call only has to return when given no text.
  uppers(nullptr);
}

// One row per text, with the inclusive limits, the expected return code and stored value, and
// whether a message must appear.
struct CheckIntCase {
  const char *text;
  int minimum, maximum;
  int rc;
  int stored;  // 999 stands for "unchanged"
  bool message;
};

// Text that is not a number leaves the result unchanged. A number outside the limits is still
// stored, and one too large for 32 bits is stored as the nearest limit, so 2147483648 gives
// INT32_MAX.
TEST_F(ChecksTest, CheckIntEdgeValues) {
  const CheckIntCase cases[] = {
      {"+12", 1, 20, 0, 12, false},
      {"-1", -1, INT32_MAX, 0, -1, false},
      {"-2147483648", INT32_MIN, INT32_MAX, 0, INT32_MIN, false},
      {"2147483647", 1, INT32_MAX, 0, INT32_MAX, false},
      {"12a", 1, 20, 1, 999, true},
      {"", 1, 20, 1, 999, true},
      {nullptr, 1, 20, 1, 999, true},
      {"+", 1, 20, 1, 999, true},
      {"1 ", 1, 20, 1, 999, true},
      {"21", 1, 20, 1, 21, true},  // stored although out of range
      {"2147483648", 1, INT32_MAX, 1, INT32_MAX, true},
      {"-2147483649", INT32_MIN, INT32_MAX, 1, INT32_MIN, true},
  };
  for (const CheckIntCase &t : cases) {
    int v = 999;
    StderrCapture cap;
    // The number passed is one higher than the one printed: 309 appears as 4163-308, and further
    // down 131 appears as 4163-130.
    int rc = pm_check_int(t.text, t.minimum, t.maximum, &v, 309, "-procs", t.text);
    std::string out = cap.finish();
    const char *label = t.text ? t.text : "(none)";
    EXPECT_EQ(rc, t.rc) << label;
    EXPECT_EQ(v, t.stored) << label;
    EXPECT_EQ(out.find("4163-308") != std::string::npos, t.message) << label << ": " << out;
  }
  // Message number -1: nothing printed.
  int v;
  StderrCapture cap;
  EXPECT_EQ(pm_check_int("x", 0, 1, &v, -1, nullptr, nullptr), 1);
  EXPECT_EQ(cap.finish(), "");
}

TEST_F(ChecksTest, GetClIntMarksGivenAndExportsOnlyGoodValues) {
  // A value inherited from the environment would otherwise make the check for an unset variable
  // fail.
  unsetenv("PM_T_INT");
  int v = 0, given = 0;
  StderrCapture cap;
  EXPECT_EQ(pm_getCL_int("0", 1, 10, &v, &given, "PM_T_INT", 309, "-x", "0"), 1);
  std::string out = cap.finish();
  // The option counts as given even though its value was refused; only the export depends on a
  // good value.
  EXPECT_EQ(given, 1);
  EXPECT_EQ(getenv("PM_T_INT"), nullptr);
  EXPECT_NE(out.find("4163-308"), std::string::npos);
  EXPECT_NE(out.find("-x"), std::string::npos) << out;
  // Cleared again so that the second call must set the mark itself.
  given = 0;
  EXPECT_EQ(pm_getCL_int("7", 1, 10, &v, &given, "PM_T_INT", 309, "-x", "7"), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(given, 1);
  ASSERT_NE(getenv("PM_T_INT"), nullptr);
  EXPECT_STREQ(getenv("PM_T_INT"), "7");
}

struct BoolCase {
  const char *text;
  int rc;
  int value;
};

// Case does not matter, but the whole word must match: a trailing blank, an extra letter or a
// single "Y" is refused and leaves -5 in place.
TEST_F(ChecksTest, YesNoValues) {
  const BoolCase cases[] = {
      {"yes", 0, 1}, {"YES", 0, 1}, {"No", 0, 0},  {"NO", 0, 0}, {"YES ", 1, -5},
      {"YESS", 1, -5}, {"Y", 1, -5}, {"N", 1, -5}, {"ok", 1, -5}, {"", 1, -5},
  };
  for (const BoolCase &t : cases) {
    int v = -5;
    char *copy = nullptr;
    StderrCapture cap;
    int rc = pm_check_bool(t.text, &v, &copy, 131, "-newjob", t.text);
    std::string out = cap.finish();
    EXPECT_EQ(rc, t.rc) << t.text;
    EXPECT_EQ(v, t.value) << t.text;
    // On success the caller owns a new string in upper case, whatever case was typed, and releases
    // it with free. On failure the pointer stays null.
    if (rc == 0) {
      ASSERT_NE(copy, nullptr);
      EXPECT_STREQ(copy, t.value ? "YES" : "NO");
      free(copy);
    } else {
      EXPECT_EQ(copy, nullptr);
      EXPECT_NE(out.find("4163-130"), std::string::npos) << out;
    }
  }
}

TEST_F(ChecksTest, GetClBoolExportsAndMarks) {
  unsetenv("PM_T_BOOL");
  int v = -1, given = 0;
  char *text = nullptr;
  EXPECT_EQ(pm_getCL_bool("nO", &text, &v, "PM_T_BOOL", &given, 309, "-x", "nO"), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(given, 1);
  // The text handed back keeps the spelling that was typed, while the exported variable gets the
  // upper-case form.
  EXPECT_STREQ(text, "nO");
  EXPECT_STREQ(getenv("PM_T_BOOL"), "NO");

  unsetenv("PM_T_BOOL");
  given = 0;
  StderrCapture cap;
  // The pointer for the text may be null when the caller does not want it.
  EXPECT_EQ(pm_getCL_bool("maybe", nullptr, &v, "PM_T_BOOL", &given, -1, nullptr, nullptr), 1);
  EXPECT_EQ(cap.finish(), "");  // message -1: silent
  EXPECT_EQ(given, 1);
  EXPECT_EQ(getenv("PM_T_BOOL"), nullptr);
}

TEST_F(ChecksTest, StoreEvCopies) {
  char src[] = "abc";
  char *dst = nullptr;
  pm_store_EV(src, &dst);
  // Changing the source after the call shows that dst is a separate copy, which the caller
  // releases with free.
  src[0] = 'x';
  EXPECT_STREQ(dst, "abc");
  free(dst);
}

}  // namespace
