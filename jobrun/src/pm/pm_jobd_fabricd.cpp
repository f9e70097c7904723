// The network-services library: loaded by path (a build-time default, never
// from the job's environment) with every entry point the daemon may call.
#include "pm_jobd_fabricd.h"

#include <dlfcn.h>

#include "pm_jobd.h"
#include "pm_paths.h"

// Loads the network-services library and resolves its entry points by name into fabricd_dlsyms,
// next to the window state that the header declares. Nothing may be called through that table
// before get_fabricd_dlsyms returned 0: after 223 the call has not touched it, and after 222 it is
// filled only up to the entry that was not found.
fabricd_dlsyms_t fabricd_dlsyms;
long fabricd_retry_pause_us = 1000000;
int fabricd_hdl = -1;
int fabricd_flags = 0;
unsigned short adptr_type = 0;
const char *devtype = "";
unsigned char mpi_wininfo[FABRICD_WININFO_SIZE];
unsigned char qmsg_wininfo[FABRICD_WININFO_SIZE];
char mpi_device[FABRICD_WININFO_DEVICE_SIZE + 1];
char qmsg_device[FABRICD_WININFO_DEVICE_SIZE + 1];
unsigned short *mpi_winlist = nullptr;
unsigned short *qmsg_winlist = nullptr;

namespace {
struct slot {
  const char *name;
  void **fn;
};
}  // namespace

int get_fabricd_dlsyms(const char **missing) {
  *missing = nullptr;
  // RTLD_NOW makes an unresolved function of the library fail here, as 223, instead of at its
  // first call.
  void *lib = dlopen(PM_FABRICD_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    jobd_log("%s\n", dlerror());
    return 223;
  }
  fabricd_dlsyms_t &s = fabricd_dlsyms;
  const slot slots[] = {
      {"fabricd_api_open", reinterpret_cast<void **>(&s.fabricd_api_open)},
      {"fabricd_api_get_adapter_type", reinterpret_cast<void **>(&s.fabricd_api_get_adapter_type)},
      {"fabricd_api_get_devtype", reinterpret_cast<void **>(&s.fabricd_api_get_devtype)},
      {"fabricd_api_reserve_any_window", reinterpret_cast<void **>(&s.fabricd_api_reserve_any_window)},
      {"fabricd_api_load_wtab", reinterpret_cast<void **>(&s.fabricd_api_load_wtab)},
      {"fabricd_api_get_pair_info", reinterpret_cast<void **>(&s.fabricd_api_get_pair_info)},
      {"fabricd_api_close", reinterpret_cast<void **>(&s.fabricd_api_close)},
  };
  for (const slot &e : slots) {
    *e.fn = dlsym(lib, e.name);
    if (*e.fn == nullptr) {
      *missing = e.name;
      // The name is a string literal, so *missing stays valid after slots is gone.
      return 222;
    }
  }
  return 0;
}
