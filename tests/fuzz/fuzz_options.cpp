// The option parser pm_parse_args.  Input: byte 0 gives the number of
// environment entries (byte % 4) and bit 2 the delete flag; the rest is
// split at NUL bytes: the first entries, each "NAME=VALUE", become MP_NAME
// variables, the others the arguments after "jobrun".  Every MP_ variable is
// cleared and the settings reset between runs.
//
// "jobrun -v" runs the companion program and exits: that input is skipped.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common_options.h"

extern char **environ;

namespace {
void clear_mp_vars() {
  std::vector<std::string> names;
  for (char **e = environ; e && *e; e++)
    if (strncmp(*e, "MP_", 3) == 0) names.emplace_back(*e, strcspn(*e, "="));
  for (const std::string &n : names) unsetenv(n.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  int env_entries = data[0] % 4;
  int delete_flag = (data[0] >> 2) & 1;
  std::vector<std::string> fields;
  const char *p = reinterpret_cast<const char *>(data + 1);
  const char *end = reinterpret_cast<const char *>(data + size);
  while (p < end) {
    const char *nul = static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
    const char *stop = nul ? nul : end;
    fields.emplace_back(p, static_cast<size_t>(stop - p));
    p = stop + 1;
  }

  clear_mp_vars();
  size_t f = 0;
  for (; f < fields.size() && static_cast<int>(f) < env_entries; f++) {
    size_t eq = fields[f].find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = "MP_" + fields[f].substr(0, eq);
    setenv(name.c_str(), fields[f].c_str() + eq + 1, 1);
  }
  std::vector<char *> argv;
  argv.push_back(strdup("jobrun"));
  for (; f < fields.size(); f++) argv.push_back(strdup(fields[f].c_str()));
  std::vector<char *> owned = argv;
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size()) - 1;

  bool companion = argc == 2 && strcmp(argv[1], "-v") == 0;
  if (!companion) {
    int before = argc;
    int rc = pm_parse_args(&argc, argv.data(), delete_flag);
    if (rc != PM_PARSE_OK && rc != PM_PARSE_BAD && rc != PM_PARSE_STOP) abort();
    if (argc < 1 || argc > before) abort();
    if (delete_flag && rc != PM_PARSE_STOP && argv[argc] != nullptr) abort();
    if (strcmp(argv[0], "jobrun") != 0) abort();
  }
  for (char *a : owned) free(a);
  pm_options_reset();
  clear_mp_vars();
  return 0;
}
