// jobrun's manual page names every flag and variable of the option table.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "pm_common_options_int.h"

namespace {

std::string page_source() {
  std::ifstream in(PM_MAN_SOURCE);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when word stands in text as a whole name (no name character after it).
bool names(const std::string &text, const std::string &word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    size_t end = at + word.size();
    if (end == text.size() || !(isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) return true;
  }
  return false;
}

// A flag as the roff source writes it: its leading "-" escaped.
std::string roff_flag(const char *flag) { return std::string("\\-") + (flag + 1); }

TEST(ManualPage, NamesEveryFlagAndVariable) {
  std::string text = page_source();
  ASSERT_FALSE(text.empty()) << "cannot read " << PM_MAN_SOURCE;
  for (int i = 0; i < pm_options_count; i++) {
    const pm_option &o = pm_options[i];
    if (o.flag != nullptr) {
      EXPECT_TRUE(names(text, roff_flag(o.flag))) << o.flag;
    }
    if (o.flag2 != nullptr) {
      EXPECT_TRUE(names(text, roff_flag(o.flag2))) << o.flag2;
    }
    if (o.var != nullptr) {
      EXPECT_TRUE(names(text, o.var)) << o.var;
    }
  }
  EXPECT_TRUE(names(text, "\\-h") && names(text, "\\-v"));
}

}  // namespace
