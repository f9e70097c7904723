// The node limits file and the daemon's tokenizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "pm_jobd.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_limits.h"

namespace {

const char *const kKeys[] = {"MP_BUFFER_MEM", "MP_USE_DK", "MP_CC_BUF_MEM"};

// Runs the limits reader on a file with the given text, with the given
// settings in the job's environment, and keeps the daemon log it wrote.
class LimitsFile : public ::testing::Test {
 protected:
  // Each test starts with an empty job environment, a directory of its own and an empty log. The
  // reader's messages go to jobd_lfp while jobdlog is nonzero.
  void SetUp() override {
    pm_job_env_take(nullptr, 0);
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/pm-limits.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/jobrun.limits";
    jobd_lfp = tmpfile();
    ASSERT_NE(jobd_lfp, nullptr);
    jobdlog = 1;
  }
  // The log pointer is cleared so that nothing later writes to the closed stream. The file goes
  // before its directory, because rmdir removes only an empty one. A test that never wrote the
  // file just gets an ignored unlink error.
  void TearDown() override {
    fclose(jobd_lfp);
    jobd_lfp = nullptr;
    jobdlog = 0;
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    pm_job_env_take(nullptr, 0);
  }
  void Run(const std::string &text) {
    FILE *fp = fopen(path_.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(text.c_str(), fp);
    // Closing writes out the buffered text, which the reader needs because it opens the file by
    // its path.
    fclose(fp);
    jobd_read_limits_file(path_.c_str());
  }
  std::string Log() {
    // The stream was last written to, so it must be flushed and repositioned before it can be
    // read. Call this after the reader has run, as it returns the whole log from the start.
    fflush(jobd_lfp);
    rewind(jobd_lfp);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, jobd_lfp)) > 0) out.append(buf, n);
    return out;
  }
  static std::string Env(const char *key) {
    const char *v = pm_job_getenv(key);
    // The marker keeps an absent setting distinct from an empty one, and also spares std::string a
    // null pointer.
    return v ? v : "<unset>";
  }
  std::string dir_, path_;
};

// One run of the reader: at most one setting beforehand, one file text, and one setting checked
// afterwards. The checked key may differ from the one set, which shows that a limit leaves other
// settings alone.
struct LimitCase {
  const char *name;
  const char *file;
  const char *env_key;    // one setting of the user, or nullptr
  const char *env_value;
  const char *check_key;  // the setting looked at afterwards
  const char *expected;   // its value, "<unset>" when absent
  const char *log;        // a text the log must hold, or nullptr
};

// A string setting takes the file's value, while a memory setting is normally only lowered. 64M
// against 128M gives 64 * 1048576 = 67108864, but 32M stays as the user wrote it. The parts of a
// pair are limited separately: 16M,1G against 32M,512M gives 16777216 from the file and 536870912
// from the user. A setting that is absent or unreadable takes the file's text as it stands, such
// as 64M.
const LimitCase kCases[] = {
    {"string_reset", "MP_USE_DK no\n", "MP_USE_DK", "yes", "MP_USE_DK", "no",
     "Resetting MP_USE_DK to no from yes in environment\n"},
    {"string_equals_sign", "MP_USE_DK=no\n", "MP_USE_DK", "yes", "MP_USE_DK", "no", nullptr},
    {"string_blanks_around_equals", "MP_USE_DK = no\n", "MP_USE_DK", "yes", "MP_USE_DK", "no", nullptr},
    {"string_tab", "MP_USE_DK\tno\n", "MP_USE_DK", "yes", "MP_USE_DK", "no", nullptr},
    {"string_unset", "MP_USE_DK no\n", nullptr, nullptr, "MP_USE_DK", "no",
     "MP_USE_DK unset in environment, setting to no\n"},
    {"string_value_ends_at_blank", "MP_USE_DK no trailing words\n", "MP_USE_DK", "yes", "MP_USE_DK", "no",
     nullptr},
    {"string_last_line_without_newline", "MP_USE_DK no", "MP_USE_DK", "yes", "MP_USE_DK", "no", nullptr},
    {"mem_lowered", "MP_BUFFER_MEM 64M\n", "MP_BUFFER_MEM", "128M", "MP_BUFFER_MEM", "67108864",
     "MP_BUFFER_MEM reset to 67108864\n"},
    {"mem_already_lower", "MP_BUFFER_MEM 64M\n", "MP_BUFFER_MEM", "32M", "MP_BUFFER_MEM", "32M", nullptr},
    {"mem_lower_case_env_left_alone", "MP_BUFFER_MEM 64M\n", "MP_BUFFER_MEM", "32m", "MP_BUFFER_MEM", "32m",
     nullptr},
    {"mem_unset", "MP_BUFFER_MEM 64M\n", nullptr, nullptr, "MP_BUFFER_MEM", "64M",
     "MP_BUFFER_MEM unset in environment, setting to 64M\n"},
    {"mem_file_default_first_part", "MP_BUFFER_MEM ,500M\n", "MP_BUFFER_MEM", "64M", "MP_BUFFER_MEM",
     "67108864,524288000", "MP_BUFFER_MEM reset to 67108864\n"},
    {"mem_both_pairs", "MP_BUFFER_MEM 16M,1G\n", "MP_BUFFER_MEM", "32M,512M", "MP_BUFFER_MEM",
     "16777216,536870912", "MP_BUFFER_MEM reset to 16777216,536870912\n"},
    {"mem_both_pairs_within", "MP_BUFFER_MEM 32M,1G\n", "MP_BUFFER_MEM", "16M,512M", "MP_BUFFER_MEM",
     "16M,512M", nullptr},
    {"mem_both_defaults_lowered", "MP_BUFFER_MEM ,512M\n", "MP_BUFFER_MEM", ",1G", "MP_BUFFER_MEM",
     ",536870912", "MP_BUFFER_MEM reset to (default),536870912\n"},
    // With both first parts absent the value is always rewritten.
    {"mem_both_defaults_rewritten", "MP_BUFFER_MEM ,1G\n", "MP_BUFFER_MEM", ",512M", "MP_BUFFER_MEM", ",536870912",
     "MP_BUFFER_MEM reset to (default),536870912\n"},
    {"mem_env_default_first_part", "MP_BUFFER_MEM ,1G\n", "MP_BUFFER_MEM", "16M,512M", "MP_BUFFER_MEM",
     "16M,512M", nullptr},
    {"mem_file_single_env_pair", "MP_BUFFER_MEM 16M\n", "MP_BUFFER_MEM", "32M,1G", "MP_BUFFER_MEM",
     "16777216,1073741824", "MP_BUFFER_MEM reset to 16777216,1073741824\n"},
    {"mem_file_single_env_default", "MP_BUFFER_MEM 64M\n", "MP_BUFFER_MEM", ",1G", "MP_BUFFER_MEM",
     "67108864,1073741824", nullptr},
    {"mem_file_single_env_pair_within", "MP_BUFFER_MEM 64M\n", "MP_BUFFER_MEM", "32M,1G", "MP_BUFFER_MEM",
     "32M,1G", nullptr},
    {"mem_above_31_bits", "MP_BUFFER_MEM 4000M\n", "MP_BUFFER_MEM", "4095M", "MP_BUFFER_MEM", "4194304000",
     nullptr},
    {"cc_mem_lowered", "MP_CC_BUF_MEM 8M\n", "MP_CC_BUF_MEM", "16M", "MP_CC_BUF_MEM", "8388608",
     "MP_CC_BUF_MEM reset to 8388608\n"},
    {"cc_mem_leaves_buffer_mem", "MP_CC_BUF_MEM 8M\n", "MP_BUFFER_MEM", "16M", "MP_BUFFER_MEM", "16M",
     nullptr},
    {"file_value_unreadable", "MP_BUFFER_MEM 12KX\n", "MP_BUFFER_MEM", "32M", "MP_BUFFER_MEM", "32M",
     "Invalid value <12KX> in "},
    {"file_value_empty", "MP_USE_DK \n", "MP_USE_DK", "yes", "MP_USE_DK", "yes", "Invalid value <> in "},
    {"env_value_unreadable", "MP_BUFFER_MEM 64M\n", "MP_BUFFER_MEM", "lots", "MP_BUFFER_MEM", "64M",
     "Resetting MP_BUFFER_MEM to 64M from lots in environment\n"},
    {"comments_and_empty_lines", "# MP_USE_DK no\n! MP_USE_DK no\n\n", "MP_USE_DK", "yes", "MP_USE_DK", "yes",
     nullptr},
    {"unknown_key", "MP_FOO 1\nMP_USE_DK no\n", "MP_USE_DK", "yes", "MP_USE_DK", "no",
     "Invalid object <MP_FOO> in "},
    {"key_without_separator_keeps_newline", "MP_USE_DK\n", "MP_USE_DK", "yes", "MP_USE_DK", "yes",
     "Invalid object <MP_USE_DK\n> in "},
    {"leading_blank_gives_empty_key", " MP_USE_DK no\n", "MP_USE_DK", "yes", "MP_USE_DK", "yes",
     "Invalid object <> in "},
    {"keys_are_case_sensitive", "mp_use_dk no\n", "MP_USE_DK", "yes", "MP_USE_DK", "yes",
     "Invalid object <mp_use_dk> in "},
    // A line longer than the line buffer is read as several lines.
    {"long_line_split", "#xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxMP_USE_DK no\n",
     "MP_USE_DK", "yes", "MP_USE_DK", "no", nullptr},
};

// GoogleTest finds this by argument type and prints the row's name in its messages; otherwise it
// would dump the bytes of the struct.
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

// LimitsFile already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class LimitsTable : public LimitsFile, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitsTable, AppliesTheFile) {
  const LimitCase &c = GetParam();
  if (c.env_key) pm_job_setenv(c.env_key, c.env_value);
  // In the long_line_split row the # covers only the piece that it starts. The run of x must make
  // a split fall right before MP_USE_DK, so a change to the reader's line buffer length needs a
  // matching change in that row.
  Run(c.file);
  EXPECT_EQ(Env(c.check_key), c.expected);
  std::string log = Log();
  // This line is expected for every row, including those whose file holds only comments or errors.
  EXPECT_NE(log.find("Processing " + path_ + "...\n"), std::string::npos) << log;
  if (c.log) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // Applies to rows whose checked setting should keep the user's value, such as 32M under a limit
  // of 64M. The search is for the lower-case "reset" of the memory messages. Rows without a user
  // setting never match, since their key is compared with an empty text.
  if (strcmp(c.expected, c.env_value ? c.env_value : "<unset>") == 0 &&
      strcmp(c.check_key, c.env_key ? c.env_key : "") == 0) {
    EXPECT_EQ(log.find("reset"), std::string::npos) << "nothing changed, yet: " << log;
  }
}

// The row names become parts of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LimitsTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

TEST_F(LimitsFile, MissingFileIsLoggedAndChangesNothing) {
  pm_job_setenv("MP_USE_DK", "yes");
  std::string missing = dir_ + "/none";
  jobd_read_limits_file(missing.c_str());
  EXPECT_EQ(Env("MP_USE_DK"), "yes");
  // The whole log is compared, so a "Processing" line for a file that cannot be opened would fail
  // here.
  EXPECT_EQ(Log(), "Couldn't open " + missing + "\n");
}

TEST_F(LimitsFile, SeveralLinesApplyInOrder) {
  pm_job_setenv("MP_USE_DK", "yes");
  pm_job_setenv("MP_BUFFER_MEM", "128M");
  // The second MP_BUFFER_MEM line works on the result of the first: 128M becomes 67108864, which
  // 32M then lowers to 33554432. MP_CC_BUF_MEM was not set, so it takes the text 1M without
  // conversion to bytes.
  Run("MP_USE_DK no\nMP_BUFFER_MEM 64M\nMP_BUFFER_MEM 32M\nMP_CC_BUF_MEM 1M\n");
  EXPECT_EQ(Env("MP_USE_DK"), "no");
  EXPECT_EQ(Env("MP_BUFFER_MEM"), "33554432");
  EXPECT_EQ(Env("MP_CC_BUF_MEM"), "1M");
}

TEST_F(LimitsFile, NoLogLinesWhileTheLogIsOff) {
  // Turns off only the messages; the limit itself must still be applied.
  jobdlog = 0;
  pm_job_setenv("MP_USE_DK", "yes");
  Run("MP_USE_DK no\n");
  EXPECT_EQ(Env("MP_USE_DK"), "no");
  jobdlog = 1;
  EXPECT_EQ(Log(), "");
}

// ---- the tokenizer -----------------------------------------------------------

std::vector<std::string> Tokens(const char *text, const char *delimiters) {
  // The tokenizer writes into its text, so it works on a copy. The extra 1 takes in the
  // terminating null, which the vector would not add.
  std::vector<char> buf(text, text + strlen(text) + 1);
  std::vector<std::string> out;
  // The first call hands over the text, and the later calls pass nullptr to continue in it. An
  // empty token is a valid result, so only a null pointer ends the loop.
  for (char *t = jobdstrtok(buf.data(), delimiters); t != nullptr; t = jobdstrtok(nullptr, delimiters))
    out.push_back(t);
  return out;
}

// Each delimiter ends one token, even an empty one, and text left after the last delimiter forms a
// final token. So "a " gives one token, while "a  " gives two, the second being empty. Any
// character of the delimiter set counts, which is how "k=v\tw\n" splits into three.
TEST(Jobdstrtok, Rules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Tokens("a b", " "), (V{"a", "b"}));
  EXPECT_EQ(Tokens(" a", " "), (V{"", "a"}));             // leading delimiter: empty token
  EXPECT_EQ(Tokens("a  b", " "), (V{"a", "", "b"}));      // adjacent delimiters
  EXPECT_EQ(Tokens("a ", " "), (V{"a"}));                 // no empty last token
  EXPECT_EQ(Tokens("a  ", " "), (V{"a", ""}));
  EXPECT_EQ(Tokens("", " "), (V{}));
  EXPECT_EQ(Tokens("k=v\tw\n", "\t =\n"), (V{"k", "v", "w"}));
  EXPECT_EQ(Tokens("abc", " "), (V{"abc"}));
}

// The position is kept between calls for one text at a time. Starting on the second text drops the
// unread "y:z" of the first, so two texts cannot be split in turns.
TEST(Jobdstrtok, OverwritesDelimiterAndRestartsWithANewText) {
  char first[] = "x:y:z";
  char second[] = "p:q";
  EXPECT_STREQ(jobdstrtok(first, ":"), "x");
  EXPECT_EQ(first[1], '\0');
  EXPECT_STREQ(jobdstrtok(second, ":"), "p");  // a text restarts it
  EXPECT_STREQ(jobdstrtok(nullptr, ":"), "q");
  EXPECT_EQ(jobdstrtok(nullptr, ":"), nullptr);
  EXPECT_EQ(jobdstrtok(nullptr, ":"), nullptr);  // stays at the end
}

}  // namespace
