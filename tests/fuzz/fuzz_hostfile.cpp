// The host list reader pm_read_hostfile.  Input: byte 0 gives the task count
// (1 + byte % 16); byte 1 bit 0 hands the list over to the scheduler (names
// kept unresolved), bit 1 names a scheduler file, bits 2-3 the adapter and
// CPU use; the rest is the host list file.
//
// Host names are looked up in /etc/hosts only, never through the network:
// numeric forms and local names resolve at once, anything else fails.
#include <nss.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_alloc.h"
#include "pm_common_options.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (__nss_configure_lookup("hosts", "files") != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 || size > 65536) return 0;
  int nprocs = 1 + data[0] % 16;
  unsigned mode = data[1];
  alloc_mode = (mode & 1) ? PM_ALLOC_HANDED_OVER : PM_ALLOC_HOSTLIST;
  static char dkfile[] = "dk.list";
  mp_dkfile = (mode & 2) ? dkfile : nullptr;
  mp_adapter_use = (mode & 4) ? PM_ADAPTER_DEDICATED : 0;
  mp_cpu_use = (mode & 8) ? PM_CPU_UNIQUE : 0;
  mp_procs = nprocs;
  pm_reset_procs();

  size_t n = size - 2;
  char *text = static_cast<char *>(malloc(n));
  memcpy(text, data + 2, n);
  FILE *fp = fmemopen(text, n, "r");
  if (fp == nullptr) abort();
  int got = pm_read_hostfile(fp, nprocs);
  fclose(fp);
  free(text);
  if (got > nprocs) abort();
  for (int t = 0; t < got && t < nprocs; t++) {
    // Filled entries hold terminated texts.
    if (!memchr(nodes[t].name, '\0', sizeof nodes[t].name) ||
        !memchr(nodes[t].addr, '\0', sizeof nodes[t].addr) ||
        !memchr(nodes[t].pool, '\0', sizeof nodes[t].pool))
      abort();
  }
  mp_dkfile = nullptr;
  return 0;
}
