// The network pair records a restarted daemon asks the network services
// for: which windows each of its tasks has on the new nodes.
#include <cstdint>

#include "pm_jobd.h"
#include "pm_jobd_ckpt.h"
#include "pm_jobd_fabricd.h"

namespace {

// The three calls as this code makes them.
typedef int open_fn(int *handle, int flags);
typedef int pair_info_fn(int handle, unsigned short job_key, int ntasks, const unsigned short *tasks, void *pairs);
typedef int close_fn(int handle);

bool loaded = false;

// The library's entry point as the call type above (the binding's table
// keeps it under its own declaration).
template <typename Fn, typename Slot>
Fn *as(Slot slot) {
  return reinterpret_cast<Fn *>(reinterpret_cast<void *>(slot));
}

void load() {
  if (loaded) return;
  const char *missing = nullptr;
  int msg = get_fabricd_dlsyms(&missing);
  if (msg == 222) jobd_error_report(222, missing != nullptr ? missing : "");
  if (msg == 223) jobd_error_report(223, "libfabricd.so");
  if (msg != 0) jobd_exit(1);
  loaded = true;
}

}  // namespace

void jobd_ckpt_pair_info(uint16_t key, int n, uint16_t *tasks, unsigned char *records) {
  load();
  auto *open = as<open_fn>(fabricd_dlsyms.fabricd_api_open);
  auto *pairs = as<pair_info_fn>(fabricd_dlsyms.fabricd_api_get_pair_info);
  auto *close = as<close_fn>(fabricd_dlsyms.fabricd_api_close);
  int handle = -1;
  int rc = fabricd_retry([&] { return open(&handle, 0); });
  if (rc != 0) {
    jobd_error_report(220, "fabricd_api_open", rc);
    jobd_exit(1);
  }
  rc = fabricd_retry([&] { return pairs(handle, key, n, tasks, records); });
  if (rc != 0) {
    jobd_error_report(220, "fabricd_api_get_pair_info", rc);
    jobd_exit(1);
  }
  close(handle);
}
