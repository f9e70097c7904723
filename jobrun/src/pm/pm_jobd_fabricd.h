// The daemon's binding of the network-services library, loaded at run time,
// and the state of the switch windows it reserved and loaded.
#pragma once

#include <cstdint>

#include "pm_jobd_fabricd_api.h"

// The library's entry points, in slot order.
struct fabricd_dlsyms_t {
  fabricd_open_fn *fabricd_api_open;
  fabricd_get_adapter_type_fn *fabricd_api_get_adapter_type;
  fabricd_get_devtype_fn *fabricd_api_get_devtype;
  fabricd_reserve_any_window_fn *fabricd_api_reserve_any_window;
  fabricd_load_wtab_fn *fabricd_api_load_wtab;
  fabricd_close_fn *fabricd_api_close;
  fabricd_get_pair_info_fn *fabricd_api_get_pair_info;
};
extern fabricd_dlsyms_t fabricd_dlsyms;

// Loads the library afresh and looks its entry points up.  Returns 0, or the
// message that says what failed: 223 (not loadable; the loader's text goes
// to the log) or 222 with *missing naming the first missing entry point.
// The caller reports it: the daemon as error report, a task child as text.
int get_fabricd_dlsyms(const char **missing);

// The most calls of one entry point while it answers busy (22): the first
// and 60 repetitions.
constexpr int FABRICD_MAX_CALLS = 61;

// Calls a network-services entry point again while it answers 22 (busy),
// one pause apart, FABRICD_MAX_CALLS times at most; returns its last result.
template <typename Call>
int fabricd_retry(Call call);

// The pause between repeated calls in microseconds (one second; the tuning
// switch MP_S_FABRICD_RETRY_PAUSE, read from the daemon's own start-up
// environment, shortens it for tests).
extern long fabricd_retry_pause_us;

// ---- the switch windows of this daemon (LOAD_WTAB) ------------------------------
extern int fabricd_hdl;                 // the handle of fabricd_api_open
extern int fabricd_flags;               // the open flags
extern unsigned short adptr_type;       // the adapter type
extern const char *devtype;             // MP_DEVTYPE of the job ("" when unset)
// The window information records of the reservations.
extern unsigned char mpi_wininfo[FABRICD_WININFO_SIZE];
extern unsigned char qmsg_wininfo[FABRICD_WININFO_SIZE];
// The device names of the records, NUL-terminated (at most 32 characters).
extern char mpi_device[FABRICD_WININFO_DEVICE_SIZE + 1];
extern char qmsg_device[FABRICD_WININFO_DEVICE_SIZE + 1];
// The reserved windows: count x num_tasks entries, slot-major.
extern unsigned short *mpi_winlist;
extern unsigned short *qmsg_winlist;

#include <unistd.h>
template <typename Call>
int fabricd_retry(Call call) {
  int rc = call();
  for (int n = 1; rc == FABRICD_TRY_AGAIN && n < FABRICD_MAX_CALLS; n++) {
    usleep(static_cast<useconds_t>(fabricd_retry_pause_us));
    rc = call();
  }
  return rc;
}
