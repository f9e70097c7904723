// The daemon's start block reader jobd_parse_start_block, with the TASKS and
// TASK_ENV records it hands to the fan-out reader.  Input: byte 0 gives the
// daemon's own task id (bits 0-2) and the address family of the job (bit 3
// IPv6); the rest is the block's payload.
//
// MP_JOBD_SLEEP in the job's environment makes the daemon wait that many
// seconds for a debugger: blocks that name it are skipped.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_jobd_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_jobd_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  size_t len = size - 1;
  if (memmem(data + 1, len, "JOBD_SLEEP", 10) != nullptr) return 0;
  fuzz_jobd_reset(data[0] & 7, (data[0] & 8) ? AF_INET6 : AF_INET);
  char *payload = static_cast<char *>(malloc(len + 1));
  memcpy(payload, data + 1, len);
  int rc = jobd_parse_start_block(payload, static_cast<int>(len));
  free(payload);
  // Served tasks are tasks of the job, named once.
  if (rc == 0) {
    if (num_tasks < 0 || num_tasks > nprocs) abort();
    for (int k = 0; k < num_tasks; k++)
      if (task_info[k].taskid < 0 || task_info[k].taskid >= nprocs) abort();
  }
  fuzz_jobd_reset(0, AF_INET);
  return 0;
}
