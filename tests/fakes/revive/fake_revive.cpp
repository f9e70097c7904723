// Test replacement of the checkpoint product's start library: revive_execute
// records its 15 arguments, hands the init callback the addresses and the
// product command of the control file "command", and succeeds or fails as
// the control says.
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_revive_control.h"
#include "pm_revive_api.h"

namespace {
// A null pointer is logged as a bare null and an empty string as "", so the log tells them apart.
std::string text(const char *s) { return s != nullptr ? std::string("\"") + s + "\"" : "null"; }

// A null array still shows its count: n = 2 gives [null,null]. A count of 0 or less gives [].
std::string list(char **v, int n) {
  std::string s = "[";
  for (int i = 0; i < n; i++) s += (i ? "," : "") + text(v != nullptr ? v[i] : nullptr);
  return s + "]";
}
}  // namespace

extern "C" revive_error_t *revive_execute(const char *jobid, const char *physnet, int32_t zero1, int32_t zero2,
                                          int32_t count, char **names, const char *netmask, char **addrs,
                                          revive_config_t *config, revive_initcb_fn initcb, void *initdata,
                                          revive_execcb_fn execcb, void *execdata, int32_t zero3, int32_t zero4) {
  std::string rec = "execute " + text(jobid) + " " + text(physnet) + " " + std::to_string(zero1) + " " +
                    std::to_string(zero2) + " " + std::to_string(count) + " " + list(names, count) + " " +
                    text(netmask) + " " + list(addrs, count) + " {";
  // Without a config the braces stay empty, so the record keeps its shape.
  if (config != nullptr)
    rec += text(config->log_file) + "," + text(config->debug_dir) + "," + std::to_string(config->debug) + "," +
           std::to_string(config->reserved) + "," + text(config->stdio_restore);
  // Pointers are logged only as present or absent, because their values differ from run to run.
  rec += "} " + std::string(initcb ? "initcb" : "null") + " " + (initdata ? "data" : "0") + " " +
         (execcb ? "execcb" : "null") + " " + (execdata ? "data" : "0") + " " + std::to_string(zero3) + " " +
         std::to_string(zero4);
  fake_revive_log(rec);
  std::vector<std::string> words = fake_revive_lines("command");
  std::vector<char *> argv;
  // argv points into the strings of words, so words must not change while argv is in use, and the
  // callback's pointers end with this call.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The callback runs before the outcome is decided, so it is called even when execute_error makes
  // the call fail. The closing null pointer is not counted.
  if (initcb != nullptr) initcb(nullptr, count, nullptr, nullptr, addrs, static_cast<int>(words.size()), argv.data());
  std::vector<std::string> err = fake_revive_lines("execute_error");
  // The file's existence decides, not its content: an empty one fails with code 1.
  if (!fake_revive_exists("execute_error")) return nullptr;
  // Static so that the returned pointer outlives the call; the next failure overwrites it.
  static revive_error_t e;
  e.kind = 1;
  e.code = err.empty() ? 1 : atoi(err[0].c_str());
  return &e;
}
