// The batch scheduler's library in the launcher: loading it, its entry-point
// table, the fetch check and the version with the level flags.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_alloc_dk.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_paths.h"

// Loads the scheduler's library, fills the table of its entry points and turns its version into
// level flags that other code tests. pm_dk_load must succeed before pm_dk_version, which calls
// through that table. A non-empty MP_RMLIB names another library to load, and for that one only
// the version text 340 is accepted.
int dk_331 = 0, dk_342 = 0, dk_343 = 0, dk_retry_wait = 0;
int dk_ver = 0, dk_rel = 0, dk_lev = 0;
char dk_version_str[80];

namespace {

const char *rmlib() {
  const char *v = getenv("MP_RMLIB");
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

bool at_least(int v, int r, int l) {
  // The first part that differs decides: 3.4.0 is at least 3.3.1 because 4 > 3, and the last part
  // is not looked at.
  if (dk_ver != v) return dk_ver > v;
  if (dk_rel != r) return dk_rel > r;
  return dk_lev >= l;
}

void drop_library() {
  if (dk_funcs != nullptr) dlclose(dk_funcs);
  dk_funcs = nullptr;
  // The table is emptied together with the handle, so no slot keeps an address inside an unloaded
  // library.
  memset(dk_dlsyms, 0, sizeof dk_dlsyms);
}

}  // namespace

const char *pm_dk_name() { return rmlib() != nullptr ? rmlib() : "Dockhand"; }

int pm_dk_load() {
  _sayDebug_noX(1, "node allocation strategy = %d", 1);
  const char *path = PM_DKAPI_LIB;
  if (rmlib() != nullptr) {
    path = rmlib();
    _sayMessage_noX(MSG_INFO, jobrun_cat, 765, path);
  }
  dk_funcs = pm_dk_open(path);
  if (dk_funcs == nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 150, pm_dk_name());
    return -1;
  }
  int slots[DK_SLOTS];
  for (int s = 0; s < DK_SLOTS; ++s) slots[s] = s;
  const char *missing = nullptr;
  if (pm_dk_lookup(slots, DK_TASK_INST_PID_UPDATE, &missing) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 11, missing);
    drop_library();
    return -1;
  }
  // The symbols alone are not enough: the library must also answer this query as expected, or it
  // is unloaded again.
  if (dk_fn<dk_fetch_fn>(DK_FETCH)(nullptr, DK_FETCH_QUERY, nullptr) != DK_FETCH_ANSWER) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 414, pm_dk_name());
    drop_library();
    return -1;
  }
  return 0;
}

bool pm_dk_parse_version(const char *text) {
  dk_ver = dk_rel = dk_lev = 0;
  int v, r, l, used = 0;
  // The %n count lets the end be checked: "3.4.2" sets used to 5, where the text ends, while
  // "3.4.2x" is refused. Nine digits at most keep each number within an int.
  if (text == nullptr || sscanf(text, "%9d.%9d.%9d%n", &v, &r, &l, &used) != 3 || text[used] != '\0') return false;
  dk_ver = v;
  dk_rel = r;
  dk_lev = l;
  dk_331 = at_least(3, 3, 1);
  dk_342 = at_least(3, 4, 2);
  dk_343 = at_least(3, 4, 3);
  return true;
}

int pm_dk_version(bool interactive) {
  dk_331 = dk_342 = dk_343 = dk_retry_wait = 0;
  bool wait = mp_retry == PM_RETRY_WAIT;
  if (rmlib() != nullptr) {
    // MP_S_RMLIB_VER: the library's level is taken as given.
    const char *text = getenv("MP_S_RMLIB_VER") != nullptr ? "340" : dk_fn<dk_version_fn>(DK_VERSION)();
    snprintf(dk_version_str, sizeof dk_version_str, "%s", text != nullptr ? text : "");
    if (text == nullptr || strcmp(dk_version_str, "340") != 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 414, pm_dk_name());
      return -1;
    }
    // On this path dk_342 and dk_343 stay 0, so code for those levels is not used with an MP_RMLIB
    // library.
    dk_331 = 1;
    dk_retry_wait = wait ? 1 : 0;
  } else {
    const char *text = dk_fn<dk_version_fn>(DK_VERSION)();
    snprintf(dk_version_str, sizeof dk_version_str, "%s", text != nullptr ? text : "");
    if (text == nullptr || !pm_dk_parse_version(dk_version_str) || (dk_ver <= 2 && dk_rel <= 1)) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 414, pm_dk_name());
      return -1;
    }
    // Waiting for a retry is switched on only from version 3.2.0.
    dk_retry_wait = wait && at_least(3, 2, 0) ? 1 : 0;
  }
  _sayMessage_noX(MSG_INFO, jobrun_cat, 365, pm_dk_name(), interactive ? "set and query" : "query",
                  interactive ? "interactive" : "batch");
  return 0;
}
