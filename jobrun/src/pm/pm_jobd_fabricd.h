// The daemon's binding of the network-services library, loaded at run time.
#pragma once

#include <cstdint>

// The library's entry points the daemon uses, in slot order.
struct fabricd_dlsyms_t {
  int (*fabricd_api_open)(int flags, int *handle);
  int (*fabricd_api_get_adapter_type)(int handle, const char *device, int16_t *type);
  int (*fabricd_api_get_devtype)(int16_t adapter_type, char *devtype);  // 10-byte buffer
  int (*fabricd_api_reserve_any_window)(int handle, int *window);
  int (*fabricd_api_load_wtab)(int handle, const void *table, int len);
  int (*fabricd_api_close)(int handle);
  int (*fabricd_api_get_pair_info)(int handle, int window, void *info);
};
extern fabricd_dlsyms_t fabricd_dlsyms;

// Loads the library afresh and looks its entry points up.  Returns 0, or the
// message that says what failed: 223 (not loadable; the loader's text goes
// to the log) or 222 with *missing naming the first missing entry point.
// The caller reports it: the daemon as error report, a task child as text.
int get_fabricd_dlsyms(const char **missing);

// Calls a network-services entry point again while it answers 22 (busy),
// one pause apart, at most 60 times; returns its last result.
template <typename Call>
int fabricd_retry(Call call);

// The pause between repeated calls in microseconds (one second; the tuning
// switch MP_S_FABRICD_RETRY_PAUSE, read from the daemon's own start-up
// environment, shortens it for tests).
extern long fabricd_retry_pause_us;

#include <unistd.h>
template <typename Call>
int fabricd_retry(Call call) {
  int rc = call();
  for (int n = 0; rc == 22 && n < 60; n++) {
    usleep(static_cast<useconds_t>(fabricd_retry_pause_us));
    rc = call();
  }
  return rc;
}
