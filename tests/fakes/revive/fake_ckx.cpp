// Test replacement of the checkpoint control library: records every call;
// a checkpoint is "taken" when the readiness call returns; a control file
// makes a process behave as restarted from the checkpoint (its restart
// callback runs first).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_revive_control.h"
#include "pm_revive_api.h"

namespace {

bool restart_wanted() {
  std::string me = fake_revive_program();
  for (const std::string &l : fake_revive_lines("restart"))
    if (l == me) return true;
  return false;
}

int run_restart(ckx_restart_cb cb) {
  static std::vector<std::string> hosts;
  static std::vector<char *> list;
  hosts = fake_revive_lines("hosts");
  list.clear();
  for (std::string &h : hosts) list.push_back(h.data());
  list.push_back(nullptr);
  fake_revive_log("restart " + std::to_string(hosts.size()));
  return cb(list.data());
}

}  // namespace

extern "C" {

int ckx_init(int flags, int signo) {
  fake_revive_log("ckx_init " + std::to_string(flags) + " " + std::to_string(signo));
  return 0;
}

int ckx_ready_for_checkpoint(int status, ckx_restart_cb restart, int flags) {
  fake_revive_log("ready " + std::to_string(status) + " " + std::to_string(flags));
  if (status == CKX_READY && restart != nullptr && restart_wanted()) {
    int rc = run_restart(restart);
    fake_revive_log("restarted " + std::to_string(rc));
  }
  return 0;
}

char *ckx_getenv(const char *name) {
  std::string prefix = std::string(name) + "=";
  for (const std::string &l : fake_revive_lines("env"))
    if (l.compare(0, prefix.size(), prefix) == 0) {
      fake_revive_log(std::string("getenv ") + name);
      return strdup(l.c_str() + prefix.size());
    }
  return nullptr;
}
}
