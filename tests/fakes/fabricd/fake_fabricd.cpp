// A network-services library for tests.  fabricd_api_get_devtype answers
// "DEV<n>" for adapter type n, busy (22) for the first FAKE_FABRICD_BUSY
// calls of a process, and FAKE_FABRICD_FAIL as its result when that is set.
// The other entry points exist and report failure: the daemon does not call
// them without switch windows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
int env_number(const char *name) {
  const char *v = getenv(name);
  return v ? atoi(v) : 0;
}
int busy_calls = 0;
}  // namespace

extern "C" {
int fabricd_api_open(int, int *) { return 1; }
int fabricd_api_get_adapter_type(int, const char *, int16_t *) { return 1; }
int fabricd_api_get_devtype(int16_t adapter_type, char *devtype) {
  if (busy_calls++ < env_number("FAKE_FABRICD_BUSY")) return 22;
  if (int fail = env_number("FAKE_FABRICD_FAIL")) return fail;
  snprintf(devtype, 10, "DEV%d", adapter_type);
  return 0;
}
int fabricd_api_reserve_any_window(int, int *) { return 1; }
int fabricd_api_load_wtab(int, const void *, int) { return 1; }
int fabricd_api_close(int) { return 0; }
int fabricd_api_get_pair_info(int, int, void *) { return 1; }
}
