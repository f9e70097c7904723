// The network pair records a restarted daemon asks the network services
// for: which windows each of its tasks has on the new nodes.
#include <cstdint>

#include "pm_jobd.h"
#include "pm_jobd_ckpt.h"
#include "pm_jobd_fabricd.h"

namespace {

// The library, unless the window set-up of the step has loaded it.
void load() {
  if (fabricd_dlsyms.fabricd_api_get_pair_info != nullptr) return;
  const char *missing = nullptr;
  int msg = get_fabricd_dlsyms(&missing);
  if (msg == 222) jobd_error_report(222, missing != nullptr ? missing : "");
  if (msg == 223) jobd_error_report(223, "libfabricd.so");
  if (msg != 0) jobd_exit(1);
}

}  // namespace

void jobd_ckpt_pair_info(uint16_t key, int n, uint16_t *tasks, unsigned char *records) {
  load();
  int handle = -1;
  int rc = fabricd_retry([&] { return fabricd_dlsyms.fabricd_api_open(&handle, 0); });
  if (rc != 0) {
    jobd_error_report(220, "fabricd_api_open", rc);
    jobd_exit(1);
  }
  rc = fabricd_retry([&] { return fabricd_dlsyms.fabricd_api_get_pair_info(handle, key, n, tasks, records); });
  if (rc != 0) {
    jobd_error_report(220, "fabricd_api_get_pair_info", rc);
    jobd_exit(1);
  }
  fabricd_dlsyms.fabricd_api_close(handle);
}
